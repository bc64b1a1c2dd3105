// Opening files beneath a project root so that no link swapped in after the path guard's check can lead out.
//
// The path guard (project/paths.h) answers a path whose existing part is already free of links (except,
// for `resolve_project_path`, a final one). These helpers open that path again relative to a handle on the
// root with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): if a folder on the way has been replaced by a link
// since the check, the open fails and the caller answers "path outside project".
//
// Threads: any; blocking.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <string>

#include "util/error.h"
#include "util/unique_fd.h"

namespace q7 {

/// A handle on the root folder (O_PATH | O_DIRECTORY).
Result<UniqueFd> open_root_dir(const std::filesystem::path& root);

/// Opens `path` (absolute, inside `root`) beneath `root_fd` with `flags` (O_CLOEXEC is added) and `mode` for
/// O_CREAT. A link anywhere on the way, or a path not inside the root, fails with ErrorCode::kInvalidInput
/// and the message "path outside project"; other failures are kIo errors carrying errno.
Result<UniqueFd> open_beneath(int root_fd, const std::filesystem::path& root, const std::filesystem::path& path,
                              int flags, mode_t mode = 0);

/// Opens the folder that holds `path` beneath the root (O_PATH | O_DIRECTORY) and answers it with the last
/// name, so that the entry itself (a link, say) can be changed with the *at() calls.
struct ParentHandle {
  UniqueFd dir;
  std::string name;
};
Result<ParentHandle> open_parent_beneath(int root_fd, const std::filesystem::path& root,
                                         const std::filesystem::path& path);

/// True for an error of `open_beneath` that means the path leads out of the project.
bool is_outside_error(const Error& error);

}  // namespace q7
