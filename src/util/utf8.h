// UTF-8 checks and repair for text that comes from the system (paths, environment, process output).
#pragma once

#include <string>
#include <string_view>

namespace q7 {

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// The length of the well-formed sequence starting at `at` (< text.size()), or 0 when it is ill-formed there.
size_t utf8_sequence_length(std::string_view text, size_t at);

/// Appends the UTF-8 form of the code point `c` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

/// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

/// `to_valid_utf8` for a string the caller gives up: well-formed text comes back without a copy.
std::string make_valid_utf8(std::string text);

}  // namespace q7
