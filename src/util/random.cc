#include "util/random.h"

#include <sodium.h>

#include <cstdlib>

#include "util/base64.h"

namespace q7 {

std::string random_hex(size_t bytes) {
  if (sodium_init() < 0) std::abort();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string out = hex_encode(raw);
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
