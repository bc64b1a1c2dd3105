// The secret store: named secrets (provider API keys, code-host credentials) of one application folder.
//
// Backends, chosen afresh by every operation from Q7_SECRETS_BACKEND: exactly "file" keeps every secret in the
// sealed file (secrets.json + secrets.key, see sealed_file.h); anything else uses the keychain (keychain.h),
// with `secrets-index.json` listing the keys held there. With the keychain backend the sealed file still takes
// values while the keychain is locked or unavailable, and its entries move into the keychain on the first
// operation on a folder in each run.
//
// Keys: put accepts 1 to 128 bytes of A-Z a-z 0-9 - . _; get applies no rule. Values are trimmed of Unicode
// white space; an absent or blank value deletes. Keys beginning with "oauth." or "forge." belong to the
// application's own sign-ins: listing never shows them and provider secrets may not use them.
//
// Threads: every operation blocks on files and on the keychain; run them on the blocking pool. One lock per
// SecretStore covers each whole operation; the process uses one store (`process_secret_store`).
// Errors and log lines name keys and files, never values.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/keychain.h"
#include "util/mutex.h"

namespace q7 {

enum class SecretBackend { kFile, kKeychain };

/// kFile when Q7_SECRETS_BACKEND is exactly "file", else kKeychain.
SecretBackend secrets_backend();

/// Where a put left the secret.
enum class PutOutcome {
  kStored,        // in the chosen backend
  kDeleted,       // the value was blank or absent and the key is gone
  kStoredInFile,  // the keychain was locked or unavailable, so the value went into secrets.json instead
};

/// The text the interface shows when a value had to go into the sealed file instead of the keychain.
inline constexpr std::string_view kStoredInFileNotice =
    "the keychain is locked or unavailable, so the key was saved in q7's encrypted secrets file instead; "
    "it moves into the keychain once the keychain is available";

/// Which store holds a key's value now.
enum class SecretHolder {
  kNone,        // no value under the key
  kKeychain,    // the desktop's keychain
  kSealedFile,  // secrets.json, sealed under secrets.key in the same folder
};

/// What the person reads about where a secret is kept: "keychain", "file" or none, and what that means.
struct SecretHolderText {
  std::optional<std::string> store;
  std::string note;
};

SecretHolderText secret_holder_text(SecretHolder holder, const std::filesystem::path& folder);

class SecretStore {
 public:
  /// `keychain` is the keychain backend; it must outlive nothing but the store.
  explicit SecretStore(std::shared_ptr<CredentialStore> keychain);
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  /// The value of `key`, or none. Failures: the files' texts, "keychain: <description>",
  /// "secret <key>: part <i> of <N> is missing".
  std::expected<std::optional<std::string>, std::string> get(const std::filesystem::path& folder, std::string_view key);

  /// Stores `value` (trimmed) under `key`, or deletes the key when `value` is absent or blank. Failures:
  /// "invalid secret key: <key>", "the keychain is locked or unavailable, so the key was not removed — unlock it
  /// and try again", "keychain: <description>", and the files' texts. A value that is not UTF-8 is refused with
  /// "invalid secret value: not valid UTF-8".
  std::expected<PutOutcome, std::string> put(const std::filesystem::path& folder, std::string_view key,
                                             std::optional<std::string_view> value);

  /// `put` for a provider id (1 to 64 bytes, not beginning with "oauth." or "forge."); a bad id answers
  /// "invalid provider id: <id>" before anything else.
  std::expected<PutOutcome, std::string> set_provider_secret(const std::filesystem::path& folder,
                                                             std::string_view provider,
                                                             std::optional<std::string_view> value);

  /// Which store holds `key` now; reads the index and the sealed file, never the keychain.
  std::expected<SecretHolder, std::string> holder(const std::filesystem::path& folder, std::string_view key);

  /// Every stored key in ascending byte order, without the "oauth." and "forge." keys.
  std::expected<std::vector<std::string>, std::string> list_keys(const std::filesystem::path& folder);

  /// What the person reads while the keychain does not answer in time; none while it answers.
  std::optional<std::string> keychain_silence() const { return keychain_->silence(); }

 private:
  struct Index;
  SecretBackend begin_operation(const std::filesystem::path& folder);
  std::expected<PutOutcome, std::string> put_locked(SecretBackend backend, const std::filesystem::path& folder,
                                                    std::string_view key, std::string_view value);

  std::shared_ptr<CredentialStore> keychain_;
  std::mutex lock_;  // the store lock: held for each whole operation
  Mutex migrated_lock_;
  std::set<std::filesystem::path> migrated_
      Q7_GUARDED_BY(migrated_lock_);  // folders whose secrets.json was migrated in this run
};

/// The process's store, on the Secret Service. Made on first use.
SecretStore& process_secret_store();

// The process store's operations, for areas that keep credentials (code-host accounts, voice, agents).
// `folder` is the application folder the secrets belong to (the interface's commands use `app_config_dir`).

std::expected<std::optional<std::string>, std::string> secret_store_get(const std::filesystem::path& folder,
                                                                        std::string_view key);
std::expected<PutOutcome, std::string> secret_store_put(const std::filesystem::path& folder, std::string_view key,
                                                        std::optional<std::string_view> value);
std::expected<PutOutcome, std::string> set_provider_secret(const std::filesystem::path& folder,
                                                           std::string_view provider,
                                                           std::optional<std::string_view> value);

/// The voice area's key for `provider`: the secret "voice.<provider>", and for "openai" the older key "openai"
/// when the first is absent.
std::expected<std::optional<std::string>, std::string> voice_api_key_lookup(SecretStore& store,
                                                                            const std::filesystem::path& folder,
                                                                            std::string_view provider);
/// The same on the process's store.
std::expected<std::optional<std::string>, std::string> voice_api_key_lookup(const std::filesystem::path& folder,
                                                                            std::string_view provider);

// Index file helpers, for tests and tools.

/// The keys in `secrets-index.json`; empty when the file is absent. Failures: "cannot read <path>: <error>",
/// "secrets-index.json is corrupt: <JSON error>".
std::expected<std::set<std::string>, std::string> read_secrets_index(const std::filesystem::path& folder);
/// Writes the pretty array, or removes the file for an empty set. Failures: "cannot save secrets: <error>",
/// "cannot remove <path>: <error>".
std::expected<void, std::string> write_secrets_index(const std::filesystem::path& folder,
                                                     const std::set<std::string>& keys);

}  // namespace q7
