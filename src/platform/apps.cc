#include "platform/apps.h"

#include <gio/gio.h>

namespace q7::platform {

std::optional<std::string> default_app_for_scheme(std::string_view scheme) {
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(std::string(scheme).c_str());
  if (app == nullptr) return std::nullopt;
  const char* name = g_app_info_get_display_name(app);
  std::string out = name != nullptr ? name : "";
  g_object_unref(app);
  return out;
}

}  // namespace q7::platform
