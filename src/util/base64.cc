#include "util/base64.h"

#include <sodium.h>

namespace q7 {

std::string base64_encode(std::string_view bytes) {
  // The encoded length counts libsodium's closing NUL; drop it after writing.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  ::sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

}  // namespace q7
