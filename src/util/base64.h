#pragma once
// Standard base64 (RFC 4648 alphabet, with padding), as pictures, uploads and Basic credentials need it.
#include <string>
#include <string_view>

namespace q7 {

std::string base64_encode(std::string_view bytes);

}  // namespace q7
