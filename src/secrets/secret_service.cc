// The keychain through the Secret Service (libsecret). Only this file sees libsecret and GLib.
#include <libsecret/secret.h>

#include <memory>

#include "secrets/keychain.h"
#include "util/owned.h"

namespace q7 {
namespace {

constexpr const char* kServiceName = "com.q7.desktop";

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
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error == nullptr) return KeychainError::other(text);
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
        return unavailable(text);
      default:
        break;
    }
  }
  return KeychainError::other(text);
}

class SecretServiceStore final : public CredentialStore {
 public:
  KeychainResult<std::optional<std::string>> get(std::string_view entry) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto items = search(service->get(), entry, SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return std::unexpected(items.error());
    bool saw_locked = false;
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) {
        saw_locked = true;
        continue;
      }
      ValuePtr value(secret_item_get_secret(item));
      if (!value) {
        GError* raw = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &raw)) return std::unexpected(map_error(ErrorPtr(raw).get()));
        value.reset(secret_item_get_secret(item));
      }
      if (!value) return std::unexpected(KeychainError::other("the entry has no secret"));
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      return std::optional<std::string>(std::string(bytes, length));
    }
    if (saw_locked) return std::unexpected(unavailable("the keyring is locked"));
    return std::optional<std::string>();
  }

  KeychainResult<void> set(std::string_view entry, std::string_view text) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    GError* raw = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(service->get(), SECRET_COLLECTION_DEFAULT,
                                                                            SECRET_COLLECTION_NONE, nullptr, &raw));
    if (raw != nullptr) return std::unexpected(map_error(ErrorPtr(raw).get()));
    if (!collection) return std::unexpected(unavailable("there is no default keyring"));
    if (secret_collection_get_locked(collection.get())) return std::unexpected(unavailable("the keyring is locked"));

    AttributesPtr attributes = attributes_for(entry);
    ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    std::string label = std::string(entry) + "." + kServiceName;
    ObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), q7_schema(), attributes.get(), label.c_str(),
                                                       value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
    if (raw != nullptr) return std::unexpected(map_error(ErrorPtr(raw).get()));
    if (!item) return std::unexpected(KeychainError::other("the keyring did not store the entry"));
    return {};
  }

  KeychainResult<void> remove(std::string_view entry) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto items = search(service->get(), entry, SECRET_SEARCH_ALL);
    if (!items) return std::unexpected(items.error());
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) return std::unexpected(unavailable("the keyring is locked"));
      GError* raw = nullptr;
      if (!secret_item_delete_sync(item, nullptr, &raw)) {
        ErrorPtr error(raw);
        if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) continue;
        return std::unexpected(map_error(error.get()));
      }
    }
    return {};
  }

 private:
  // Any failure to reach the service at all means it is unavailable.
  static KeychainResult<ObjectPtr<SecretService>> connect() {
    GError* raw = nullptr;
    ObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    if (raw != nullptr || !service) {
      ErrorPtr error(raw);
      return std::unexpected(unavailable(error ? error->message : "no Secret Service"));
    }
    return service;
  }

  static AttributesPtr attributes_for(std::string_view entry) {
    AttributesPtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(kServiceName));
    g_hash_table_insert(attributes.get(), g_strdup("account"), g_strndup(entry.data(), entry.size()));
    return attributes;
  }

  static KeychainResult<ItemListPtr> search(SecretService* service, std::string_view entry, int flags) {
    AttributesPtr attributes = attributes_for(entry);
    GError* raw = nullptr;
    ItemListPtr items(secret_service_search_sync(service, q7_schema(), attributes.get(),
                                                 static_cast<SecretSearchFlags>(flags), nullptr, &raw));
    if (raw != nullptr) return std::unexpected(map_error(ErrorPtr(raw).get()));
    return items;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace q7
