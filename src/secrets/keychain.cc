/*
 * Stores values too long for one keychain entry as numbered parts and joins them again on reading.
 * The main entry decides everything: reading, counting and deleting all start by asking
 * `parse_chunk_marker` whether it is a marker. No state is kept here between calls.
 */
#include "secrets/keychain.h"

#include <fmt/format.h>

#include <charconv>

#include "secrets/secrets_internal.h"

namespace q7 {
namespace {

constexpr std::string_view kMarkerPrefix = "q7chunks:";

std::string part_name(std::string_view key, uint64_t index) { return fmt::format("{}#{}", key, index); }

}  // namespace

std::optional<uint64_t> parse_chunk_marker(std::string_view text) {
  if (!text.starts_with(kMarkerPrefix)) return std::nullopt;
  text.remove_prefix(kMarkerPrefix.size());
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // An overflowing number sets `error`, and trailing text as in "q7chunks:3x" leaves `end` short.
  // Both make the text a plain value, not a failure.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

KeychainResult<std::optional<std::string>> keychain_get(CredentialStore& store, std::string_view key) {
  auto main = store.get(key);
  if (!main) return std::unexpected(main.error());
  if (!*main) return std::optional<std::string>();
  auto count = parse_chunk_marker(**main);
  if (!count) return main;
  std::string value;
  for (uint64_t i = 1; i <= *count; ++i) {
    auto part = store.get(part_name(key, i));
    if (!part) return std::unexpected(part.error());
    if (!*part) {
      return std::unexpected(
          KeychainError{KeychainErrorKind::kOther, fmt::format("secret {}: part {} of {} is missing", key, i, *count)});
    }
    value += **part;
  }
  return std::optional<std::string>(std::move(value));
}

KeychainResult<uint64_t> keychain_part_count(CredentialStore& store, std::string_view key) {
  auto main = store.get(key);
  if (!main) return std::unexpected(main.error());
  if (!*main) return 0;
  return parse_chunk_marker(**main).value_or(0);
}

KeychainResult<void> keychain_set(CredentialStore& store, std::string_view key, std::string_view value) {
  // Read before anything is written, because the new main entry replaces the marker that tells how
  // many old parts exist.
  auto earlier = keychain_part_count(store, key);
  if (!earlier) return std::unexpected(earlier.error());

  const size_t characters = count_scalars(value);
  // A short value that reads like a marker goes into one part as well, so it reads back as itself.
  const bool as_parts = characters > kKeychainPartSize || parse_chunk_marker(value).has_value();
  uint64_t parts = 0;
  if (as_parts) {
    // Rounds up: 2500 characters give (2500 + 999) / 1000 = 3 parts, of 1000, 1000 and 500.
    parts = (characters + kKeychainPartSize - 1) / kKeychainPartSize;
    size_t begin = 0;
    for (uint64_t i = 1; i <= parts; ++i) {
      // Counts characters but yields a byte offset, so no multi-byte character is split between
      // parts.
      size_t end = advance_scalars(value, begin, kKeychainPartSize);
      if (auto written = store.set(part_name(key, i), value.substr(begin, end - begin)); !written) return written;
      begin = end;
    }
    // Written after its parts; written first, a failure midway could leave it naming parts that do
    // not exist.
    if (auto written = store.set(key, fmt::format("{}{}", kMarkerPrefix, parts)); !written) return written;
  } else {
    if (auto written = store.set(key, value); !written) return written;
  }
  // Going from 5 parts to 3 removes #4 and #5; a plain value has `parts` 0, so all old parts go.
  for (uint64_t i = parts + 1; i <= *earlier; ++i) {
    if (auto removed = store.remove(part_name(key, i)); !removed) return removed;
  }
  return {};
}

KeychainResult<void> keychain_delete(CredentialStore& store, std::string_view key) {
  auto parts = keychain_part_count(store, key);
  if (!parts) return std::unexpected(parts.error());
  for (uint64_t i = 1; i <= *parts; ++i) {
    if (auto removed = store.remove(part_name(key, i)); !removed) return removed;
  }
  // The main entry goes last: if removing a part fails, the marker still tells a repeated delete
  // how many parts to remove.
  return store.remove(key);
}

}  // namespace q7
