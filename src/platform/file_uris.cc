#include "platform/file_uris.h"

#include <glib.h>

#include <string_view>

namespace q7::platform {

std::optional<std::string> local_path_of_file_uri(const std::string& uri) {
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);  // NULL for URIs that are not file: ones
  std::string_view host_name = host != nullptr ? host : "";
  // A path named on another machine is not a path here.
  bool local = host_name.empty() || host_name == "localhost" || host_name == g_get_host_name();
  std::optional<std::string> found;
  if (path != nullptr && local) found = path;
  g_free(path);
  g_free(host);
  return found;
}

}  // namespace q7::platform
