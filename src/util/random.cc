#include "util/random.h"

#include <sodium.h>

#include <cstdlib>

namespace q7 {

std::string random_hex(size_t bytes) {
  if (sodium_init() < 0) std::abort();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  sodium_memzero(raw.data(), raw.size());
  return out;
}

uint64_t random_u64() {
  if (sodium_init() < 0) std::abort();
  uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return value;
}

}  // namespace q7
