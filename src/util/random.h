// Random names and secrets from the system's random source (libsodium's generator).
#pragma once

#include <cstddef>
#include <string>

namespace q7 {

/// `bytes` random bytes as lower-case hexadecimal (twice as many characters). Aborts when the system has no random
/// source at all: nothing made from it could be told apart.
std::string random_hex(size_t bytes);

}  // namespace q7
