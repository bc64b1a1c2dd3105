#include "platform/default_browser.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <array>
#include <memory>

#include "platform/glib_error.h"
#include "util/owned.h"

namespace q7::platform {
namespace {

constexpr std::array<const char*, 3> kBrowserTypes = {"x-scheme-handler/http", "x-scheme-handler/https", "text/html"};

using AppInfoPtr = Owned<GAppInfo, g_object_unref>;

AppInfoPtr installed_entry(std::string_view entry) {
  return AppInfoPtr(G_APP_INFO(g_desktop_app_info_new(std::string(entry).c_str())));
}

std::string missing_entry_reason(std::string_view entry) {
  return "Setting q7 as the default browser needs its desktop entry " + std::string(entry) +
         ", which is not installed.";
}

}  // namespace

DefaultBrowserStatus default_browser_status(std::string_view entry) {
  DefaultBrowserStatus status;
  if (auto https = AppInfoPtr(g_app_info_get_default_for_type("x-scheme-handler/https", FALSE))) {
    status.current = g_app_info_get_name(https.get());
  }
  if (!installed_entry(entry)) {
    status.reason = missing_entry_reason(entry);
    return status;
  }
  status.supported = true;
  status.is_default = true;
  for (const char* type : kBrowserTypes) {
    auto handler = AppInfoPtr(g_app_info_get_default_for_type(type, FALSE));
    const char* id = handler ? g_app_info_get_id(handler.get()) : nullptr;
    if (id == nullptr || entry != id) status.is_default = false;
  }
  return status;
}

std::expected<void, std::string> make_default_browser(std::string_view entry) {
  auto app = installed_entry(entry);
  if (!app) return std::unexpected(missing_entry_reason(entry));
  for (const char* type : kBrowserTypes) {
    GError* error = nullptr;
    if (!g_app_info_set_as_default_for_type(app.get(), type, &error)) {
      std::string reason = take_gerror_text(error, "the desktop refused");
      return std::unexpected("q7 could not become the default browser: " + reason);
    }
  }
  return {};
}

}  // namespace q7::platform
