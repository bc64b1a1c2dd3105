/*
 * Keeps each folder's secrets in the keychain or in a sealed file, with an index file naming the
 * keys the keychain holds. The public operations take the store lock, then call begin_operation,
 * which picks the backend and moves sealed entries into the keychain if that is still due;
 * set_provider_secret reaches this through put. Reads follow the index to the keychain and
 * otherwise look in the sealed file. Writes load both files first, change the keychain next and
 * save the files last, so an unreadable file stops a write before anything changes. The free
 * functions at the end run the same operations on one store shared by the process.
 */
#include "secrets/secret_store.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "secrets/sealed_file.h"
#include "secrets/secrets_internal.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxKeyBytes = 128;
// Tighter than the key limit: an id of 100 bytes is refused by set_provider_secret, though put
// would accept it as a key.
constexpr size_t kMaxProviderBytes = 64;

// The dot is part of the prefix and case counts, so "oauth" and "OAuth.x" are not reserved.
bool is_reserved_key(std::string_view key) { return key.starts_with("oauth.") || key.starts_with("forge."); }

// The migration of one folder's sealed file into the keychain. Entries go in ascending key order; a locked
// keychain stops the loop and leaves the rest in the file, any other failure ends it before either file changes.
std::expected<size_t, std::string> migrate_file_secrets(CredentialStore& keychain, const fs::path& folder) {
  struct stat st {};
  // Without a sealed file there is nothing to move, and the keychain is not touched.
  if (::stat((folder / kSecretsFileName).c_str(), &st) != 0) return 0;
  auto map = read_secrets_file(folder);
  if (!map) return std::unexpected(map.error());
  auto index = read_secrets_index(folder);
  if (!index) return std::unexpected(index.error());

  size_t moved = 0;
  // The loop runs over a copy because it erases from map, which would invalidate the iterator in
  // use.
  const SecretsMap entries = *map;
  for (const auto& [key, value] : entries) {
    auto stored = keychain_set(keychain, key, value);
    if (!stored) {
      // What was moved so far is still recorded below. With a, b and c in the file and the
      // keychain locking at b, the index gains a and the file keeps b and c.
      if (stored.error().kind == KeychainErrorKind::kUnavailable) break;
      return std::unexpected(stored.error().text);
    }
    map->erase(key);
    index->insert(key);
    ++moved;
  }
  if (moved == 0) return 0;
  // The index is written before the file shrinks. A stop between the two leaves the moved keys in
  // both places, where get finds them; the other order could leave them in neither.
  if (auto written = write_secrets_index(folder, *index); !written) return std::unexpected(written.error());
  if (auto written = write_secrets_file(folder, *map); !written) return std::unexpected(written.error());
  log("q7: moved {} secret(s) from {} into the keychain", moved, (folder / kSecretsFileName).string());
  return moved;
}

}  // namespace

SecretBackend secrets_backend() {
  const char* value = std::getenv("Q7_SECRETS_BACKEND");
  // Null is tested first because a string_view cannot be built from it. An empty value or "File"
  // selects the keychain.
  return value != nullptr && std::string_view(value) == "file" ? SecretBackend::kFile : SecretBackend::kKeychain;
}

std::expected<std::set<std::string>, std::string> read_secrets_index(const fs::path& folder) {
  const fs::path path = folder / kSecretsIndexName;
  auto bytes = read_file(path);
  if (!bytes) {
    // Only a missing file counts as an empty index. Other read errors are passed on, or a later
    // write would replace the unread list with a shorter one.
    if (bytes.error().sys_errno == ENOENT) return std::set<std::string>{};
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), bytes.error().message));
  }
  auto value = parse_json(*bytes);
  if (!value) return std::unexpected("secrets-index.json is corrupt: " + value.error().message);
  auto keys = json_member_as<std::vector<std::string>>(*value);
  // Catches valid JSON of the wrong shape, such as an object or a list of numbers.
  if (!keys) {
    return std::unexpected(
        fmt::format("secrets-index.json is corrupt: invalid type: {}, expected a list of strings", value->type_name()));
  }
  return std::set<std::string>(keys->begin(), keys->end());
}

std::expected<void, std::string> write_secrets_index(const fs::path& folder, const std::set<std::string>& keys) {
  const fs::path path = folder / kSecretsIndexName;
  // An empty index is stored as no file at all, and a file that is already gone counts as success.
  if (keys.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fmt::format("cannot remove {}: {}", path.string(), system_message(errno)));
    }
    return {};
  }
  Json array = Json::array();
  for (const auto& key : keys) array.push_back(key);
  if (auto made = make_directories(folder, 0700); !made) {
    return std::unexpected("cannot save secrets: " + made.error().message);
  }
  auto written = atomic_write_file(path, to_pretty(array), {.new_file_mode = 0600, .force_mode = 0600});
  if (!written) return std::unexpected("cannot save secrets: " + written.error().message);
  return {};
}

SecretStore::SecretStore(std::shared_ptr<CredentialStore> keychain) : keychain_(std::move(keychain)) {}

// The first step of each operation, called with lock_ held. The caller uses the returned backend
// to its end, so a change of the environment variable cannot mix backends within one operation.
SecretBackend SecretStore::begin_operation(const fs::path& folder) {
  const SecretBackend backend = secrets_backend();
  MutexLock guard(migrated_lock_);
  if (!migrated_.contains(folder)) {
    if (backend == SecretBackend::kFile) {
      migrated_.insert(folder);
    } else if (auto migrated = migrate_file_secrets(*keychain_, folder); migrated) {
      migrated_.insert(folder);
    } else {
      // Tried again by the next operation; the secrets stay readable from the file meanwhile.
      log("q7: cannot move secrets into the keychain yet: {}", migrated.error());
    }
  }
  return backend;
}

std::expected<std::optional<std::string>, std::string> SecretStore::get(const fs::path& folder, std::string_view key) {
  std::lock_guard guard(lock_);
  const SecretBackend backend = begin_operation(folder);
  if (backend == SecretBackend::kKeychain) {
    auto index = read_secrets_index(folder);
    if (!index) return std::unexpected(index.error());
    // The keychain is asked only for keys in the index, so other lookups cost no keychain request.
    if (index->contains(std::string(key))) {
      auto value = keychain_get(*keychain_, key);
      if (value && *value) return std::move(*value);
      // Only kOther ends the lookup. An unavailable keychain, or one that has no value for the
      // listed key, leads on to the sealed file.
      if (!value && value.error().kind == KeychainErrorKind::kOther) return std::unexpected(value.error().text);
    }
  }
  auto map = read_secrets_file(folder);
  if (!map) return std::unexpected(map.error());
  auto found = map->find(std::string(key));
  if (found == map->end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(found->second));
}

std::expected<PutOutcome, std::string> SecretStore::put(const fs::path& folder, std::string_view key,
                                                        std::optional<std::string_view> value) {
  std::lock_guard guard(lock_);
  const SecretBackend backend = begin_operation(folder);
  if (!is_valid_secret_key(key, kMaxKeyBytes)) return std::unexpected(fmt::format("invalid secret key: {}", key));
  if (value && !is_valid_utf8(*value)) return std::unexpected("invalid secret value: not valid UTF-8");
  // Absent and blank values both become an empty view, which put_locked takes as a deletion. " abc
  // " is stored as "abc", and three spaces delete the key.
  return put_locked(backend, folder, key, value ? trim_unicode_space(*value) : std::string_view());
}

// REQUIRES: lock_ held, key checked and value trimmed. It reads, changes and rewrites whole files,
// so two runs at once could lose each other's changes.
std::expected<PutOutcome, std::string> SecretStore::put_locked(SecretBackend backend, const fs::path& folder,
                                                               std::string_view key, std::string_view value) {
  auto map = read_secrets_file(folder);
  if (!map) return std::unexpected(map.error());
  // The key leaves the map only in memory here; the flag tells the later steps whether the file
  // has to be rewritten.
  const bool file_had_key = map->erase(std::string(key)) > 0;
  auto index = read_secrets_index(folder);
  if (!index) return std::unexpected(index.error());

  if (value.empty()) {
    if (backend == SecretBackend::kKeychain) {
      auto deleted = keychain_delete(*keychain_, key);
      if (!deleted && deleted.error().kind == KeychainErrorKind::kOther) return std::unexpected(deleted.error().text);
      // Reporting a deletion here would be wrong, as the keychain still holds the value. For a key
      // that is not in the index the deletion goes on, so a sealed copy can be removed while the
      // keychain is locked.
      if (!deleted && index->contains(std::string(key))) {
        return std::unexpected(
            "the keychain is locked or unavailable, so the key was not removed — unlock it and try again");
      }
    }
    if (index->erase(std::string(key)) > 0) {
      if (auto written = write_secrets_index(folder, *index); !written) return std::unexpected(written.error());
    }
    if (file_had_key) {
      if (auto written = write_secrets_file(folder, *map); !written) return std::unexpected(written.error());
    }
    // Deleting a key that was not stored also gives this answer, with neither file written.
    return PutOutcome::kDeleted;
  }

  if (backend == SecretBackend::kFile) {
    (*map)[std::string(key)] = std::string(value);
    if (auto written = write_secrets_file(folder, *map); !written) return std::unexpected(written.error());
    return PutOutcome::kStored;
  }

  auto stored = keychain_set(*keychain_, key, value);
  if (stored) {
    // insert reports whether the key is new, so replacing a value already in the keychain leaves
    // the index file alone.
    if (index->insert(std::string(key)).second) {
      if (auto written = write_secrets_index(folder, *index); !written) return std::unexpected(written.error());
    }
    // The old sealed copy has to go: the next run's migration would otherwise put it over the
    // newer keychain value.
    if (file_had_key) {
      if (auto written = write_secrets_file(folder, *map); !written) return std::unexpected(written.error());
    }
    return PutOutcome::kStored;
  }
  // Other failures are returned before either file changes and are not diverted to the sealed
  // file.
  if (stored.error().kind == KeychainErrorKind::kOther) return std::unexpected(stored.error().text);

  // The keychain is locked or missing: keep the value in the sealed file and say so, to the caller and the log.
  if (index->erase(std::string(key)) > 0) {
    // While the index lists the key, get prefers the keychain, so an older value there would hide
    // the new sealed one after unlocking.
    if (auto written = write_secrets_index(folder, *index); !written) return std::unexpected(written.error());
  }
  (*map)[std::string(key)] = std::string(value);
  if (auto written = write_secrets_file(folder, *map); !written) return std::unexpected(written.error());
  log("q7: the keychain is locked or unavailable, so secret {} was saved in {}", key,
      (folder / kSecretsFileName).string());
  return PutOutcome::kStoredInFile;
}

std::expected<PutOutcome, std::string> SecretStore::set_provider_secret(const fs::path& folder,
                                                                        std::string_view provider,
                                                                        std::optional<std::string_view> value) {
  if (!is_valid_secret_key(provider, kMaxProviderBytes) || is_reserved_key(provider)) {
    return std::unexpected(fmt::format("invalid provider id: {}", provider));
  }
  // lock_ is not recursive and put takes it, so this method must not hold it.
  return put(folder, provider, value);
}

std::expected<SecretHolder, std::string> SecretStore::holder(const fs::path& folder, std::string_view key) {
  std::lock_guard guard(lock_);
  const SecretBackend backend = begin_operation(folder);
  if (backend == SecretBackend::kKeychain) {
    auto index = read_secrets_index(folder);
    if (!index) return std::unexpected(index.error());
    // The index alone decides, without asking the keychain for the value. With the file backend it
    // is not read, so a key held only by the keychain gives kNone.
    if (index->contains(std::string(key))) return SecretHolder::kKeychain;
  }
  auto map = read_secrets_file(folder);
  if (!map) return std::unexpected(map.error());
  return map->contains(std::string(key)) ? SecretHolder::kSealedFile : SecretHolder::kNone;
}

SecretHolderText secret_holder_text(SecretHolder holder, const fs::path& folder) {
  switch (holder) {
    case SecretHolder::kKeychain:
      return {"keychain", "Kept in your desktop's keyring, which unlocks with your login."};
    case SecretHolder::kSealedFile:
      // The backend is read again to tell a chosen sealed file from one used because no keyring
      // answered; each gets its own explanation.
      if (secrets_backend() == SecretBackend::kFile) {
        return {"file", fmt::format("Kept in q7's encrypted file {} with its key beside it in {}, as "
                                    "Q7_SECRETS_BACKEND=file asks: anyone who can read your files can read it.",
                                    (folder / kSecretsFileName).string(), (folder / kSecretsKeyName).string())};
      }
      return {"file",
              fmt::format("No keyring answered on this desktop, so it is kept in q7's encrypted file {} with its key "
                          "beside it in {}: anyone who can read your files can read it. Start a keyring (for "
                          "example GNOME Keyring) and q7 moves it there.",
                          (folder / kSecretsFileName).string(), (folder / kSecretsKeyName).string())};
    case SecretHolder::kNone:
      break;
  }
  return {std::nullopt, "Not stored."};
}

std::expected<std::vector<std::string>, std::string> SecretStore::list_keys(const fs::path& folder) {
  std::set<std::string> keys;
  {
    std::lock_guard guard(lock_);
    const SecretBackend backend = begin_operation(folder);
    if (backend == SecretBackend::kKeychain) {
      auto index = read_secrets_index(folder);
      if (!index) return std::unexpected(index.error());
      keys = std::move(*index);
    }
    auto map = read_secrets_file(folder);
    if (!map) return std::unexpected(map.error());
    // The set merges both sources. With "openai" in the index and "openai", "oauth.x" and
    // "voice.y" in the file, the result is "openai", "voice.y".
    for (auto& [key, value] : *map) keys.insert(key);
  }
  std::vector<std::string> listed;
  std::ranges::copy_if(keys, std::back_inserter(listed), [](const std::string& key) { return !is_reserved_key(key); });
  return listed;
}

SecretStore& process_secret_store() {
  // A local static is made once even when threads race for it. Sharing it matters because the lock
  // and the list of migrated folders belong to the store object, so a second store would not wait
  // for this one.
  static SecretStore store(make_secret_service_store());
  return store;
}

std::expected<std::optional<std::string>, std::string> secret_store_get(const fs::path& folder, std::string_view key) {
  return process_secret_store().get(folder, key);
}

std::expected<PutOutcome, std::string> secret_store_put(const fs::path& folder, std::string_view key,
                                                        std::optional<std::string_view> value) {
  return process_secret_store().put(folder, key, value);
}

std::expected<PutOutcome, std::string> set_provider_secret(const fs::path& folder, std::string_view provider,
                                                           std::optional<std::string_view> value) {
  return process_secret_store().set_provider_secret(folder, provider, value);
}

std::expected<std::optional<std::string>, std::string> voice_api_key_lookup(const fs::path& folder,
                                                                            std::string_view provider) {
  return voice_api_key_lookup(process_secret_store(), folder, provider);
}

std::expected<std::optional<std::string>, std::string> voice_api_key_lookup(SecretStore& store, const fs::path& folder,
                                                                            std::string_view provider) {
  auto value = store.get(folder, "voice." + std::string(provider));
  // Returns an error as it is, a value once found, and none for providers other than "openai".
  // *value tests whether a secret is present, not what it contains. An error under "voice.openai"
  // therefore never leads to the older key.
  if (!value || *value || provider != "openai") return value;
  return store.get(folder, "openai");
}

}  // namespace q7
