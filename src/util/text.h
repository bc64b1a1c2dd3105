// Case and white-space rules for texts. The ASCII rules are for protocol words, names and file formats, where
// a byte above 0x7F is never a letter or a space; the Unicode rule is for what people type. Each trim keeps the
// middle of the text as it is and answers a view into it. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

/// 'A'..'Z' become 'a'..'z'; every other byte stays.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

/// The value of a hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
/// An unsigned decimal number that fits 32 (64) bits, one leading "+" allowed; none for anything else.
std::optional<uint32_t> read_u32(std::string_view text);
std::optional<uint64_t> read_u64(std::string_view text);
/// `digits` read as a hexadecimal number: one to eight digits of either case and nothing else; none otherwise.
std::optional<uint32_t> hex_number(std::string_view digits);

/// Every `from` in `text` replaced by `to`, left to right; a `to` that holds `from` is not looked into again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

/// The texts with `separator` between each two.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

/// Space, tab, line feed, vertical tab, form feed and carriage return (the C locale's white space).
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
/// ASCII white space (`is_ascii_space`) at both ends removed.
std::string_view trim_ascii_space(std::string_view text);
/// Spaces and tabs at both ends removed (the optional white space around HTTP and MIME header values).
std::string_view trim_blanks(std::string_view text);
/// Spaces and tabs at both ends and carriage returns at the end removed: a line of a text whose lines may end in
/// CRLF, split at the LF.
std::string_view trim_line_blanks(std::string_view text);
/// The bytes of `chars` at both ends removed.
std::string_view trim_chars(std::string_view text, std::string_view chars);

/// The Unicode White_Space property.
constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
/// Unicode white space at both ends removed. An ill-formed UTF-8 sequence is never white space.
std::string_view trim_unicode_space(std::string_view text);
/// Unicode white space at the end removed.
std::string_view trim_end_unicode_space(std::string_view text);
/// True when a Unicode white-space character stands anywhere in the text.
bool has_unicode_space(std::string_view text);

}  // namespace q7
