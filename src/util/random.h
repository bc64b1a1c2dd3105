// Random names and secrets from the system's random source (libsodium's generator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace q7 {

/// `bytes` random bytes as lower-case hexadecimal (twice as many characters). Aborts when the system has no random
/// source at all: nothing made from it could be told apart.
std::string random_hex(size_t bytes);

/// A random 64-bit number from the same source. Callers keep no generator of their own: a thread-local engine
/// weighs on every thread the process starts, whether or not it ever draws.
uint64_t random_u64();

}  // namespace q7
