/*
 * Works on text byte by byte: lengths and offsets come from telling UTF-8 lead bytes from
 * continuation bytes, and secret names are held to a fixed ASCII set.
 */
#include <cstdint>

#include "secrets/secrets_internal.h"

namespace q7 {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

size_t count_scalars(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return count;
}

// On "é!" from 0 with `count` 1, the outer step reaches 1, the inner loop passes the continuation
// byte, and 2 is returned.
size_t advance_scalars(std::string_view text, size_t from, size_t count) {
  size_t at = from;
  for (size_t seen = 0; seen < count && at < text.size(); ++seen) {
    ++at;
    while (at < text.size() && is_continuation(static_cast<unsigned char>(text[at]))) ++at;
  }
  return at;
}

bool is_valid_secret_key(std::string_view key, size_t max_bytes) {
  if (key.empty() || key.size() > max_bytes) return false;
  for (char c : key) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace q7
