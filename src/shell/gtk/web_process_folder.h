// Where the web processes of q7's views load q7's extension from.
// Threads: any.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace q7 {

/// The folder holding libq7_web_process.so for the program at `program`: `web-process` beside it (a build
/// folder), else the install layout's folder relative to it (<prefix>/bin -> <prefix>/lib/q7/web-process).
/// None when neither holds the extension.
std::optional<std::string> web_process_folder(const std::filesystem::path& program);

/// The same for the running program (/proc/self/exe).
std::optional<std::string> web_process_folder();

}  // namespace q7
