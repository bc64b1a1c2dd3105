/*
 * Small text helpers: splitting, UTF-8 decoding, lenient number reading and JSON output appended
 * to a caller's string. The splitters return views into their argument, which must outlive them.
 * The number readers answer 0 for text they cannot read, so callers cannot tell that from a real
 * 0.
 */
#include "git/text_internal.h"

#include <charconv>

#include "util/json_chars.h"

namespace q7::git {
namespace {

// Decodes the code point at `text[i]`, advancing `i`; an invalid sequence is one U+FFFD for one byte.
char32_t decode_at(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // Covers a byte that cannot start a sequence and a sequence cut off by the end of the text, so
  // the reads below stay in bounds.
  if (length == 0 || i + length > text.size()) {
    ++i;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (int k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Moves on by one byte only, so the bytes after a bad lead are decoded again: E2 41 42 gives
      // U+FFFD, "A", "B".
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 gives 3 * 64 + 41 = 233, U+00E9.
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return value;
}

}  // namespace

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  // An upper bound, as each code point uses at least one byte.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out.push_back(decode_at(text, i));
  return out;
}

// The last piece keeps any further separators: "a b c d" with 3 fields gives "a", "b", "c d".
// There is always at least one piece, even for empty text.
std::vector<std::string_view> split_n(std::string_view text, char separator, size_t max_fields) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (pieces.size() + 1 < max_fields) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) break;
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// A final newline adds no empty line: "a\r\n\nb\n" gives "a", "", "b". Empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

uint32_t read_u32_or_zero(std::string_view text) { return read_u32(text).value_or(0); }

int64_t read_i64_or_zero(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // `from_chars` takes a minus but no plus, so without this test "+-5" would read as -5.
    if (text.starts_with('-') || text.starts_with('+')) return 0;
  }
  if (text.empty() || text == "-") return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters and values out of range both give 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_chars(out, text);
  out += '"';
}

void append_json_string_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_json_count(std::string& out, const std::optional<uint32_t>& count) {
  if (!count) {
    out += "null";
    return;
  }
  // The largest value, 4294967295, has ten digits, so the conversion always fits.
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, *count).ptr);
}

}  // namespace q7::git
