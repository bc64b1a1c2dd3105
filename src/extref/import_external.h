// Copying a file or folder from outside every project into a project folder: which sources are refused, how
// big a copy may be, the question asked before copying, and the copy itself.
//
// Threads: every function touches the file system and belongs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace q7 {

namespace fs = std::filesystem;

/// Refuses a canonical source that is too broad ("<name> is too broad to copy into a project"), lies in a
/// hidden or system folder of `home` ("<name> is in a hidden or system folder"; the application's own log,
/// cache and support folders excepted from both), is or holds a secret store, or holds `target`
/// ("cannot copy <source> into itself").
std::expected<void, std::string> check_copy_source(const fs::path& source, const fs::path& target,
                                                   const std::optional<fs::path>& home);

struct CopySize {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

/// The source's file count and bytes, or "<name> has too many files to copy (more than 20000)",
/// "<name> is too large to copy (more than 2.1 GB)", or the walk's own error text.
std::expected<CopySize, std::string> check_copy_limits(const fs::path& source);

/// What `fs_import_external` asks: its project's canonical root, the folder `dir` in it, the outside path
/// `abs`, whether an agent asks (then without the dialog), the home folder, and how to ask the user.
struct ImportRequest {
  fs::path root;
  std::string dir;
  std::string abs;
  bool agent = false;
  std::optional<fs::path> home;
};
using AskUser = std::function<bool(std::string_view title, std::string_view message, std::string_view confirm)>;

/// The copy's path relative to the root ("/"-separated), or none when the user declined. Every check runs
/// before the question and again after the answer; a source that changed meanwhile is refused with
/// "<name> changed while the dialog was open — nothing was done". Copies never replace an entry.
std::expected<std::optional<std::string>, std::string> import_external(const ImportRequest& request,
                                                                       const AskUser& ask);

}  // namespace q7
