// file: URIs as the desktop hands them over (drops, launches with %U) and the local paths they name.
// Threads: any.
#pragma once

#include <optional>
#include <string>

namespace q7::platform {

/// The local path of a file: URI ("file:///tmp/a%20b" -> "/tmp/a b"); none for other URIs and for files named
/// on another host (only an empty host, "localhost" or this machine's name are local).
std::optional<std::string> local_path_of_file_uri(const std::string& uri);

}  // namespace q7::platform
