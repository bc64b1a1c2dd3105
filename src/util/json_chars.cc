/*
 * Escapes text in one pass, copying runs of plain bytes whole and replacing only quotes,
 * backslashes and control characters; input that may be ill-formed UTF-8 is repaired first.
 */
#include "util/json_chars.h"

#include "util/utf8.h"

namespace q7 {

std::string_view json_short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return {};
  }
}

void append_json_chars(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the run not yet copied; the last run is appended after the loop.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a byte from 0x80 up would be negative and pass for a control character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (auto escape = json_short_escape(c); !escape.empty()) {
      out += escape;
    } else {
      out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

void append_json_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) return append_json_chars(out, text);
  append_json_chars(out, to_valid_utf8(text));
}

}  // namespace q7
