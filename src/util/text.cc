#include "util/text.h"

#include <charconv>

#include "util/utf8.h"

namespace q7 {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += texts[i];
  }
  return joined;
}

namespace {

template <class T>
std::optional<T> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint32_t> read_u32(std::string_view text) { return read_unsigned<uint32_t>(text); }

std::optional<uint64_t> read_u64(std::string_view text) { return read_unsigned<uint64_t>(text); }

std::optional<uint32_t> hex_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}
namespace {

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t text_decode(std::string_view text, size_t at, size_t length) {
  auto lead = static_cast<unsigned char>(text[at]);
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) code = code << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return code;
}

// The length of the white-space character at `at`, or 0 when none starts there.
size_t space_length_at(std::string_view text, size_t at) {
  size_t length = utf8_sequence_length(text, at);
  return length != 0 && is_unicode_space(text_decode(text, at, length)) ? length : 0;
}

template <typename IsTrimmed>
std::string_view trim_both_ends(std::string_view text, IsTrimmed trimmed) {
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim_ascii_space(std::string_view text) { return trim_both_ends(text, is_ascii_space); }

std::string_view trim_blanks(std::string_view text) {
  return trim_both_ends(text, [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trim_line_blanks(std::string_view text) {
  text = trim_blanks(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  return trim_both_ends(text, [chars](char c) { return chars.find(c) != std::string_view::npos; });
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    size_t length = space_length_at(text, 0);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  return trim_end_unicode_space(text);
}

std::string_view trim_end_unicode_space(std::string_view text) {
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (space_length_at(text, start) != text.size() - start) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool has_unicode_space(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (space_length_at(text, at) != 0) return true;
    size_t length = utf8_sequence_length(text, at);
    at += length == 0 ? 1 : length;
  }
  return false;
}

}  // namespace q7
