#pragma once
// Bytes as text: standard base64 (RFC 4648 alphabet, with padding), as pictures, uploads and Basic credentials
// need it, and lower-case hex, as keys, tokens and digests are written.
#include <optional>
#include <string>
#include <string_view>

namespace q7 {

std::string base64_encode(std::string_view bytes);
/// Two lower-case hex digits a byte.
std::string hex_encode(std::string_view bytes);
/// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
/// The bytes of standard padded base64 that may be broken into lines (CR and LF are skipped); none for anything
/// else.
std::optional<std::string> base64_decode_lines(std::string_view text);

/// The value (0 to 63) of a character of the standard alphabet; -1 for any other.
constexpr int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace q7
