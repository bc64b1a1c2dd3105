// Names and text rules shared by the secret store's modules; not for other areas.
#pragma once

#include <string>
#include <string_view>

namespace q7 {

inline constexpr std::string_view kSecretsFileName = "secrets.json";
inline constexpr std::string_view kSecretsKeyName = "secrets.key";
inline constexpr std::string_view kSecretsIndexName = "secrets-index.json";

/// Number of Unicode scalar values in valid UTF-8.
size_t count_scalars(std::string_view text);

/// The byte offset `count` scalar values after the scalar that starts at `from` (or the end), in valid UTF-8.
size_t advance_scalars(std::string_view text, size_t from, size_t count);

/// 1 to `max_bytes` bytes, each A-Z, a-z, 0-9, "-", "." or "_".
bool is_valid_secret_key(std::string_view key, size_t max_bytes);

}  // namespace q7
