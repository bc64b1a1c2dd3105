// Unicode lower-casing for programs that do not link ICU (the command-line client): ICU's case tables are loaded
// the first time a text holds more than ASCII. Threads: any.
#pragma once

#include <string>
#include <string_view>

namespace q7 {

/// `text` lower-cased by Unicode's full case mapping in the root locale, ill-formed UTF-8 read as U+FFFD (the same
/// bytes as ICU's UnicodeString::toLower(Locale::getRoot())). ASCII text never loads ICU; when ICU cannot be
/// loaded, only ASCII letters are lowered.
std::string unicode_lowercase(std::string_view text);

}  // namespace q7
