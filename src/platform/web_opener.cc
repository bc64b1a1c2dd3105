/*
 * Hands a URL to GIO's launcher for the scheme's default handler and copies any error text before
 * the `GError` is freed.
 */
#include "platform/web_opener.h"

#include <gio/gio.h>

namespace q7::platform {

std::expected<void, std::string> open_in_default_browser(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string reason = error ? error->message : "no program opens web addresses";
  if (error) g_error_free(error);
  return std::unexpected(reason);
}

}  // namespace q7::platform
