// The keychain through the Secret Service (libsecret). Only this file sees libsecret and GLib.
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "secrets/keychain.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/owned.h"

namespace q7 {
namespace {

// This name is the schema name, the "service" attribute and the end of each label. Searches match
// on the first two, so changing it would leave entries stored earlier unfound.
constexpr const char* kServiceName = "com.q7.desktop";

// The schema is static because its address is handed to libsecret on each search and each create.
// SECRET_SCHEMA_NONE makes the schema's name part of the match, and the null entry ends the
// attribute list.
const SecretSchema* q7_schema() {
  static const SecretSchema schema = {kServiceName,
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Drops the reference held on each item, then frees the list nodes. It exists because Owned takes
// a deleter with one argument.
void free_item_list(GList* items) { g_list_free_full(items, g_object_unref); }

using ErrorPtr = Owned<GError, g_error_free>;
template <class T>
using ObjectPtr = Owned<T, g_object_unref>;
using AttributesPtr = Owned<GHashTable, g_hash_table_unref>;
using ValuePtr = Owned<SecretValue, secret_value_unref>;
using ItemListPtr = Owned<GList, free_item_list>;

KeychainError unavailable(std::string description) { return KeychainError::unavailable(std::move(description)); }

// Failures of reaching the service, and the service's own refusals while locked, are kUnavailable; everything
// else (bad arguments, unexpected replies) is kOther.
KeychainError map_error(const GError* error) {
  // The message is copied here because callers pass an error that is freed at the end of their own
  // statement.
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error == nullptr) return KeychainError::other(text);
  // The domain is compared before the code, since the same number means different things in
  // different domains.
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return unavailable(text);
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_HOST_NOT_FOUND:
      // Cancellation comes from Deadline. When it fired, bounded replaces this answer with the
      // silence note anyway.
      case G_IO_ERROR_CANCELLED:
        return unavailable(text);
      default:
        break;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        // The kind decides what SecretStore does next: kUnavailable lets a put fall back to the
        // sealed file, while kOther fails the operation. Moving a code between the lists changes
        // where secrets end up.
        return unavailable(text);
      default:
        break;
    }
  }
  return KeychainError::other(text);
}

// Cancels an operation's calls once `wait` has passed: a keyring that is installed but never answers (activated
// on the session bus at the first request, then waiting for a login that does not come) held every call for the
// bus's own 25 s, and the views that read a token with it.
class Deadline {
 public:
  // The thread starts while the object is still being constructed, which works because the members
  // its lambda uses are declared, and so initialized, before watch_.
  explicit Deadline(std::chrono::milliseconds wait)
      : cancellable_(g_cancellable_new()), watch_([this, wait](const std::stop_token& stop) {
          std::unique_lock lock(mutex_);
          // The predicate is always false, so the wait ends by timeout or by a stop request, never
          // by a spurious wakeup. The return value is false in both cases, which is why the stop
          // token is asked too: a stop means the call finished in time.
          if (woken_.wait_for(lock, stop, wait, [] { return false; }) || stop.stop_requested()) return;
          // Set before cancelling, so a call that returns because of the cancellation is sure to
          // find expired() true.
          expired_ = true;
          g_cancellable_cancel(cancellable_.get());
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() const { return expired_; }

 private:
  ObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable_any woken_;
  // Atomic because the watching thread writes it and the calling thread reads it without taking
  // mutex_, which serves only the wait.
  std::atomic<bool> expired_ = false;
  std::jthread watch_;  // last: stopped and joined before the members it uses go
};

class SecretServiceStore final : public CredentialStore {
 public:
  KeychainResult<std::optional<std::string>> get(std::string_view entry) override {
    // Capturing by reference works because bounded runs the call on this thread before it returns.
    return bounded([&](GCancellable* cancel) { return get_entry(entry, cancel); });
  }
  KeychainResult<void> set(std::string_view entry, std::string_view text) override {
    return bounded([&](GCancellable* cancel) { return set_entry(entry, text, cancel); });
  }
  KeychainResult<void> remove(std::string_view entry) override {
    return bounded([&](GCancellable* cancel) { return remove_entry(entry, cancel); });
  }
  // Looks only at the flag, not at quiet_until_, so the note stays after the 30 seconds have
  // passed, until some call finishes in time.
  std::optional<std::string> silence() const override {
    MutexLock lock(mutex_);
    return silent_ ? std::optional<std::string>(kSilenceNote) : std::nullopt;
  }

 private:
  // One budget for a whole operation, connecting and searching included, not for each request.
  // kSilenceNote spells out the 3 seconds and has to change with it.
  static constexpr auto kWait = std::chrono::seconds(3);
  // After a call that ran out of time the keyring is not asked again for a while: each secret a view reads would
  // wait the whole time again.
  static constexpr auto kQuietAfterSilence = std::chrono::seconds(30);
  static constexpr std::string_view kSilenceNote =
      "The desktop's keyring did not answer within 3 seconds, so q7 keeps its secrets in its encrypted secrets "
      "file for now; they move into the keyring once it answers.";

  // Runs one operation under the deadline; one that runs out answers kUnavailable, as a locked keyring does.
  template <class Call>
  auto bounded(const Call& call) -> decltype(call(nullptr)) {
    {
      // The lock is held only for this check and for recording the result, never during the call,
      // so silence() does not wait up to 3 seconds. Example: a call that starts at 0 s and times
      // out at 3 s makes calls until 33 s fail at once; the next one asks the keyring again.
      MutexLock lock(mutex_);
      if (silent_ && std::chrono::steady_clock::now() < quiet_until_) {
        return std::unexpected(unavailable(std::string(kSilenceNote)));
      }
    }
    Deadline deadline(kWait);
    // Leaving this function destroys the deadline, which stops and joins its thread at once, so a
    // fast call does not wait out the 3 seconds.
    auto answer = call(deadline.cancellable());
    MutexLock lock(mutex_);
    // An expired deadline wins over whatever the call returned. The log line is written only on
    // the change to silent, so repeated timeouts do not fill the log.
    if (deadline.expired()) {
      if (!silent_)
        log("q7: the keyring did not answer within {} s; secrets stay in q7's encrypted file", kWait.count());
      silent_ = true;
      quiet_until_ = std::chrono::steady_clock::now() + kQuietAfterSilence;
      return std::unexpected(unavailable(std::string(kSilenceNote)));
    }
    // An error that came in time also ends the silence, because only running out of time counts as
    // silence.
    silent_ = false;
    return answer;
  }

  static KeychainResult<std::optional<std::string>> get_entry(std::string_view entry, GCancellable* cancel) {
    auto service = connect(cancel);
    if (!service) return std::unexpected(service.error());
    // All matches are requested, as the first one may lie in a locked collection. No unlock flag
    // is passed, so the search itself does not ask the user to unlock anything.
    auto items = search(service->get(), entry, SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS, cancel);
    if (!items) return std::unexpected(items.error());
    bool saw_locked = false;
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      // A locked match is passed over in favour of a later unlocked one. With a locked item first
      // and an open one second, the second one's secret is returned.
      if (secret_item_get_locked(item)) {
        saw_locked = true;
        continue;
      }
      ValuePtr value(secret_item_get_secret(item));
      // The search normally loads the secrets already; an item that came without one is loaded
      // here and asked again.
      if (!value) {
        GError* raw = nullptr;
        if (!secret_item_load_secret_sync(item, cancel, &raw)) return std::unexpected(map_error(ErrorPtr(raw).get()));
        value.reset(secret_item_get_secret(item));
      }
      if (!value) return std::unexpected(KeychainError::other("the entry has no secret"));
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      // Built from pointer and length, so zero bytes survive, and copied before the value that
      // owns the bytes is released.
      return std::optional<std::string>(std::string(bytes, length));
    }
    // Reached only when no unlocked item matched: locked matches give kUnavailable, no match at
    // all gives an empty optional.
    if (saw_locked) return std::unexpected(unavailable("the keyring is locked"));
    return std::optional<std::string>();
  }

  static KeychainResult<void> set_entry(std::string_view entry, std::string_view text, GCancellable* cancel) {
    auto service = connect(cancel);
    if (!service) return std::unexpected(service.error());
    GError* raw = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(service->get(), SECRET_COLLECTION_DEFAULT,
                                                                            SECRET_COLLECTION_NONE, cancel, &raw));
    if (raw != nullptr) return std::unexpected(map_error(ErrorPtr(raw).get()));
    // No collection and no error means that the default alias points to nothing.
    if (!collection) return std::unexpected(unavailable("there is no default keyring"));
    // Checked before creating the item, so a locked keyring gives kUnavailable and the caller can
    // use its file instead.
    if (secret_collection_get_locked(collection.get())) return std::unexpected(unavailable("the keyring is locked"));

    AttributesPtr attributes = attributes_for(entry);
    // The length is passed because a string_view need not end in a zero byte.
    ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    std::string label = std::string(entry) + "." + kServiceName;
    // Replacing makes a second set of the same entry overwrite the item with equal attributes
    // instead of adding another. raw is still null here, as GLib requires, since any earlier error
    // has returned.
    ObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), q7_schema(), attributes.get(), label.c_str(),
                                                       value.get(), SECRET_ITEM_CREATE_REPLACE, cancel, &raw));
    if (raw != nullptr) return std::unexpected(map_error(ErrorPtr(raw).get()));
    if (!item) return std::unexpected(KeychainError::other("the keyring did not store the entry"));
    return {};
  }

  // Deletes every match and succeeds when there is none. A locked item stops the loop, and items
  // deleted before it stay deleted.
  static KeychainResult<void> remove_entry(std::string_view entry, GCancellable* cancel) {
    auto service = connect(cancel);
    if (!service) return std::unexpected(service.error());
    auto items = search(service->get(), entry, SECRET_SEARCH_ALL, cancel);
    if (!items) return std::unexpected(items.error());
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) return std::unexpected(unavailable("the keyring is locked"));
      GError* raw = nullptr;
      if (!secret_item_delete_sync(item, cancel, &raw)) {
        ErrorPtr error(raw);
        // The item vanished between the search and the delete, which is the wanted result.
        if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) continue;
        return std::unexpected(map_error(error.get()));
      }
    }
    return {};
  }

  // Any failure to reach the service at all means it is unavailable.
  static KeychainResult<ObjectPtr<SecretService>> connect(GCancellable* cancel) {
    GError* raw = nullptr;
    ObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &raw));
    if (raw != nullptr || !service) {
      ErrorPtr error(raw);
      // Does not go through map_error, which would class unlisted codes as kOther and so block the
      // fallback to the file.
      return std::unexpected(unavailable(error ? error->message : "no Secret Service"));
    }
    return service;
  }

  // Writing and searching both build their attributes here, so what is stored can be found again.
  // The table frees its keys and values with g_free, hence the copies even of literals.
  static AttributesPtr attributes_for(std::string_view entry) {
    AttributesPtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(kServiceName));
    g_hash_table_insert(attributes.get(), g_strdup("account"), g_strndup(entry.data(), entry.size()));
    return attributes;
  }

  static KeychainResult<ItemListPtr> search(SecretService* service, std::string_view entry, int flags,
                                            GCancellable* cancel) {
    AttributesPtr attributes = attributes_for(entry);
    GError* raw = nullptr;
    ItemListPtr items(secret_service_search_sync(service, q7_schema(), attributes.get(),
                                                 static_cast<SecretSearchFlags>(flags), cancel, &raw));
    // Only raw tells of failure: a null list without an error is an empty result, and the callers'
    // loops then do nothing.
    if (raw != nullptr) return std::unexpected(map_error(ErrorPtr(raw).get()));
    return items;
  }

  mutable Mutex mutex_;
  bool silent_ Q7_GUARDED_BY(mutex_) = false;  // the last call ran out of time
  // Has meaning only while silent_ is true. The steady clock keeps the pause correct when the
  // system time is changed.
  std::chrono::steady_clock::time_point quiet_until_ Q7_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace q7
