// Files an agent hands to a page (upload into a file input, drop onto an element): the checks on the paths and
// the records the page turns into File objects. Threads: reads the file system; run off the main thread.
#pragma once

#include <string>
#include <vector>

#include "util/json.h"

namespace q7::browser {

/// At most this many bytes of files in one action.
inline constexpr uint64_t kUploadLimit = 52428800;

/// The first refusal among the paths: none given, one not absolute ("/…"), one that cannot be read, one that
/// is or holds a secret store (q7's own secrets, SSH keys and other credentials), one that is neither a folder
/// nor a plain file ("<path> is not a regular file": devices, pipes, sockets and the kernel's files such as
/// /proc/self/environ).
std::expected<void, std::string> check_upload_paths(const std::vector<std::string>& paths);

/// One record per path: {name, type, modified (ms), b64}; folders, files that are not plain files and more than
/// 50 MB together are refused. Files are read with a cap, and the limit holds for the bytes read, whatever size
/// a file reports.
std::expected<Json, std::string> upload_file_records(const std::vector<std::string>& paths);

/// The MIME type of a file name by its extension, or "".
std::string upload_mime_type(std::string_view name);

}  // namespace q7::browser
