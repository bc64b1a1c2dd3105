#include "util/quote.h"

#include <fmt/format.h>

#include "util/json_chars.h"

namespace q7 {

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // JSON's short escapes but for backspace and form feed, which a message shows by number.
    if (auto escape = json_short_escape(c); !escape.empty() && c != '\b' && c != '\f') {
      out += escape;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "unit value";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float: {
      std::string text = fmt::format("{}", value.get<double>());
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Json::value_t::string:
      return "string " + quote_for_message(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace q7
