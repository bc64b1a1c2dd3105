#include "platform/file_manager.h"

#include <gio/gio.h>

namespace q7::platform {

Result<void> show_in_file_manager(const std::filesystem::path& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  auto failure = [&error](std::string_view fallback) {
    std::string why(fallback);
    if (error != nullptr) {
      g_dbus_error_strip_remote_error(error);
      why = error->message;
      g_error_free(error);
    }
    return std::unexpected(Error{ErrorCode::kUnavailable, why});
  };
  if (bus == nullptr) return failure("no session bus");
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  const char* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (reply == nullptr) return failure("the file manager did not answer");
  g_variant_unref(reply);
  return {};
}

}  // namespace q7::platform
