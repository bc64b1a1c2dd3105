// Minisign signatures (Ed25519, plain or BLAKE2b-prehashed) over libsodium.
//
// Public key: a two-line file, "untrusted comment: ..." then base64 of "Ed" + 8-byte key id + 32-byte key;
// also accepted as that file base64-encoded once more (the form the configuration carries) or as the key
// line alone. Signature: four lines: untrusted comment, base64 of algorithm ("Ed" or "ED") + key id +
// 64-byte signature, "trusted comment: <text>", base64 of the 64-byte signature over signature + text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace q7::updates {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

/// Parses a public key in any of the forms above.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

/// Verifies `signature_text` (the signature file, or that file base64-encoded once more) over the whole content
/// of the open file `fd` and answers the trusted comment; failures name what is wrong ("signature was made with
/// another key", ...). The file is read a MiB at a time: a prehashed signature ("ED")
/// streams; a plain one ("Ed") is over the whole message, which is then held in memory up to `plain_limit` bytes
/// (a larger file is refused, never read whole).
std::expected<std::string, std::string> verify_minisign_file(const MinisignPublicKey& key, int fd,
                                                             std::string_view signature_text,
                                                             uint64_t plain_limit = uint64_t{64} << 20);

/// Standard base64 without line breaks; none for invalid input.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace q7::updates
