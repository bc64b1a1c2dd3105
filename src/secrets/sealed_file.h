// The sealed secrets file: all secrets of one folder in `secrets.json`, sealed with ChaCha20-Poly1305 under the
// 32-byte key in `secrets.key` beside it.
//
//   secrets.json   {"data": base64(ciphertext + 16-byte tag), "nonce": base64(12 bytes), "q7enc": 1}, pretty,
//                  no final line break; absent while the map is empty
//   secrets.key    exactly 32 raw bytes, made on the first write of a non-empty map and never replaced
//
// Both files are written atomically with mode 0600 in a folder of mode 0700. The plaintext is the map as a
// compact JSON object in ascending key order.
//
// Threads: none of these functions takes a lock; the secret store calls them under its own lock, which
// serialises every read-modify-write of the files within the process. Errors never contain key bytes or values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace q7 {

/// Key to value, both UTF-8, in ascending byte order of the keys.
using SecretsMap = std::map<std::string, std::string>;

/// The 32-byte ChaCha20-Poly1305 key; wiped when it goes.
class SecretsFileKey {
 public:
  SecretsFileKey() = default;
  ~SecretsFileKey();
  SecretsFileKey(const SecretsFileKey&) = delete;
  SecretsFileKey& operator=(const SecretsFileKey&) = delete;
  SecretsFileKey(SecretsFileKey&& other) noexcept;
  SecretsFileKey& operator=(SecretsFileKey&&) = delete;

  std::array<uint8_t, 32>& bytes() { return bytes_; }
  const std::array<uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<uint8_t, 32> bytes_{};
};

/// The folder's map: empty when `secrets.json` does not exist (no key file is made). Accepts the sealed form,
/// a plain object of strings and `null`. Failures: "cannot read <path>: <error>", "secrets.json is corrupt:
/// <JSON error>", "secrets.json is corrupt (nonce)", "secrets.json is corrupt (data)", "secrets.json cannot be
/// decrypted with secrets.key", and the key loader's texts.
std::expected<SecretsMap, std::string> read_secrets_file(const std::filesystem::path& folder);

/// Replaces `secrets.json` with the sealed map under a fresh nonce, or removes it for an empty map (the key file
/// stays). A failed write leaves the old file. Failures: "cannot remove <path>: <error>", "no randomness",
/// "cannot encrypt secrets", "cannot save secrets: <error>", and the key loader's texts.
std::expected<void, std::string> write_secrets_file(const std::filesystem::path& folder, const SecretsMap& map);

/// The folder's key; with `create` a missing key file is made from 32 random bytes. A key file of another
/// length is never replaced. Failures: "secrets.key is corrupt", "cannot read secrets.key: <error>",
/// "no randomness", "cannot save secrets.key: <error>".
std::expected<SecretsFileKey, std::string> load_secrets_key(const std::filesystem::path& folder, bool create);

/// Opens one sealed value in place: `sealed` is the ciphertext followed by the 16-byte tag, decrypted under
/// the associated data "secrets.json". On success answers the plaintext's length (the first size - 16 bytes
/// of `sealed`); on a short input or a tag mismatch answers none and leaves the plaintext part zeroed.
std::optional<size_t> open_secret_blob(const SecretsFileKey& key, std::span<const uint8_t, 12> nonce,
                                       std::span<uint8_t> sealed);

/// Fills `out` from the system's cryptographic random source; false when it fails.
bool fill_secure_random(std::span<uint8_t> out);

}  // namespace q7
