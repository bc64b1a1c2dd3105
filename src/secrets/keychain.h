// The credential-store backend of the secret store: named entries in the user's keychain, and the split of long
// values into parts.
//
// One secret uses these entries (entry names as given to `CredentialStore`):
//   <key>        the value when it has at most 1000 characters, else the marker "q7chunks:<N>"
//   <key>#<i>    part i (1..N) of a longer value: characters 1000*(i-1) up to 1000*i, the last part shorter
// Characters are Unicode scalar values. On reading, a main entry is a marker only when it is "q7chunks:" and an
// unsigned decimal that fits in 64 bits, with at most one leading "+"; anything else is a plain value.
//
// Threads: a CredentialStore may be called from any thread; the secret store serialises its calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7 {

/// Characters per keychain entry.
inline constexpr size_t kKeychainPartSize = 1000;

enum class KeychainErrorKind {
  kUnavailable,  // the keychain is locked, missing, or failed on its own side
  kOther,        // any other failure
};

struct KeychainError {
  KeychainErrorKind kind = KeychainErrorKind::kOther;
  /// What callers see: "keychain: <the keychain's description>" for kOther failures of the keychain itself,
  /// the bare description for kUnavailable. Never holds a secret value.
  std::string text;

  static KeychainError unavailable(std::string description) {
    return {KeychainErrorKind::kUnavailable, std::move(description)};
  }
  static KeychainError other(std::string_view description) {
    return {KeychainErrorKind::kOther, "keychain: " + std::string(description)};
  }
};

template <class T>
using KeychainResult = std::expected<T, KeychainError>;

/// One entry per name, holding text. Absence is no error.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  /// The entry's text, or none when there is no entry of that name.
  virtual KeychainResult<std::optional<std::string>> get(std::string_view entry) = 0;
  /// Creates or replaces the entry.
  virtual KeychainResult<void> set(std::string_view entry, std::string_view text) = 0;
  /// Removes the entry; an absent entry counts as removed.
  virtual KeychainResult<void> remove(std::string_view entry) = 0;
  /// What the person reads while the store does not answer in time (its calls then answer kUnavailable at
  /// once for a while); none while it answers.
  virtual std::optional<std::string> silence() const { return std::nullopt; }
};

/// The user's keychain through the Secret Service on the session bus (GNOME Keyring, KWallet, KeePassXC...).
/// Entries live in the default collection with the attributes service "com.q7.desktop" and account <entry>,
/// labelled "<entry>.com.q7.desktop". No bus, no service, no default collection, or a locked collection or item
/// is kUnavailable; the store never shows an unlock prompt. An operation gets 3 seconds: one that runs out is
/// kUnavailable, and the next 30 seconds' operations answer kUnavailable at once (`silence`).
std::shared_ptr<CredentialStore> make_secret_service_store();

/// The number N of a marker text, or none for a plain value.
std::optional<uint64_t> parse_chunk_marker(std::string_view text);

/// The whole value of `key`, joined from its parts when the main entry is a marker.
/// kOther "secret <key>: part <i> of <N> is missing" when a part is absent.
KeychainResult<std::optional<std::string>> keychain_get(CredentialStore& store, std::string_view key);

/// The number of parts the stored entry names: 0 when absent or plain.
KeychainResult<uint64_t> keychain_part_count(CredentialStore& store, std::string_view key);

/// Stores `value` (valid UTF-8) as the main entry or as parts and a marker, then removes parts left over from
/// a longer earlier value. The first failure is answered; parts written before it stay.
KeychainResult<void> keychain_set(CredentialStore& store, std::string_view key, std::string_view value);

/// Removes the parts and then the main entry; absent entries count as removed.
KeychainResult<void> keychain_delete(CredentialStore& store, std::string_view key);

}  // namespace q7
