// Showing a file or folder selected in the user's file manager (org.freedesktop.FileManager1 on the session
// bus). Threads: any; blocks for the file manager's answer (a few seconds at most).
#pragma once

#include <filesystem>

#include "util/error.h"

namespace q7::platform {

/// Asks the file manager to show `path` selected in its folder. Failure: the bus's or the file manager's
/// reason (no file manager answers on the bus, say); the caller may then open the parent folder instead.
Result<void> show_in_file_manager(const std::filesystem::path& path);

}  // namespace q7::platform
