// Quoting a value for an error message.
#pragma once

#include <string>
#include <string_view>

namespace q7 {

/// `text` in double quotes as error messages show it: quote, backslash, \n, \r and \t escaped, other control bytes
/// as \u{hex}; everything else (UTF-8 included) as it is.
std::string quote_for_message(std::string_view text);

}  // namespace q7
