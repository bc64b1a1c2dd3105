#include "util/utf8.h"

#include <cstdint>
#include <cstring>

#include "util/text.h"

namespace q7 {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed. `prefix` gets the length
// of the longest start of a well-formed sequence there (at least 1), which is replaced as one unit.
size_t sequence_length(std::string_view s, size_t i, size_t* prefix = nullptr) {
  if (prefix != nullptr) *prefix = 1;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    bool fits = i + k < s.size() && (k == 1 ? (byte(i + k) >= lo && byte(i + k) <= hi) : (byte(i + k) & 0xC0) == 0x80);
    if (!fits) {
      if (prefix != nullptr) *prefix = k;
      return 0;
    }
  }
  return n;
}

// The offset of the first ill-formed sequence at or after `from`, or npos. Process output and paths are mostly
// ASCII: eight bytes at a time while none has its high bit set.
size_t first_ill_formed(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

// Appends `text` to `out` with each ill-formed sequence replaced by U+FFFD; the first one is at `bad_at`.
void append_repaired(std::string& out, std::string_view text, size_t bad_at) {
  size_t done = 0;
  while (bad_at != std::string_view::npos) {
    out.append(text.substr(done, bad_at - done));
    size_t bad = 1;
    sequence_length(text, bad_at, &bad);
    out += "\xEF\xBF\xBD";
    done = bad_at + bad;
    bad_at = first_ill_formed(text, done);
  }
  out.append(text.substr(done));
}

}  // namespace

size_t utf8_sequence_length(std::string_view text, size_t at) { return sequence_length(text, at); }

bool is_valid_utf8(std::string_view text) { return first_ill_formed(text, 0) == std::string_view::npos; }

std::string to_valid_utf8(std::string_view text) {
  size_t bad_at = first_ill_formed(text, 0);
  if (bad_at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  append_repaired(out, text, bad_at);
  return out;
}

std::string make_valid_utf8(std::string text) {
  size_t bad_at = first_ill_formed(text, 0);
  if (bad_at == std::string_view::npos) return text;
  std::string out;
  out.reserve(text.size() + 2);
  append_repaired(out, text, bad_at);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string escape_raw_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() + 8);
  auto escape = [&](unsigned char b) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '%') {
      escape('%');
      ++i;
      continue;
    }
    size_t length = sequence_length(bytes, i);
    if (length == 0) {
      escape(static_cast<unsigned char>(bytes[i++]));
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::optional<std::string> unescape_raw_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (text.size() - i < 3) return std::nullopt;
    int high = hex_digit_value(text[i + 1]), low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace q7
