// Quoting and naming values for error messages.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace q7 {

/// `text` in double quotes as error messages show it: quote, backslash, \n, \r and \t escaped, other control bytes
/// as \u{hex}; everything else (UTF-8 included) as it is.
std::string quote_for_message(std::string_view text);

/// How a JSON value is named in type errors: "unit value", "integer `5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

}  // namespace q7
