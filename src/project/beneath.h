// Opening files beneath a project root so that no link swapped in after the path guard's check can lead out.
//
// The path guard (project/paths.h) answers a path whose existing part is already free of links (except,
// for `resolve_project_path`, a final one). These helpers open that path again relative to a handle on the
// root with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): if a folder on the way has been replaced by a link
// since the check, the open fails and the caller answers "path outside project". Every later step (reading
// attributes, reading, renaming, listing) then works on the handle, never on the path again.
//
// Threads: any; blocking.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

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

/// The same for a root-relative text ("/"-separated names, "" for the root) that is known to be clean.
Result<UniqueFd> open_relative_beneath(int root_fd, std::string_view relative, int flags);

/// Opens the folder that holds `path` beneath the root (O_PATH | O_DIRECTORY) and answers it with the last
/// name, so that the entry itself (a link, say) can be changed with the *at() calls. The root itself has no
/// parent inside the project: "path outside project".
struct ParentHandle {
  UniqueFd dir;
  std::string name;
};
Result<ParentHandle> open_parent_beneath(int root_fd, const std::filesystem::path& root,
                                         const std::filesystem::path& path);

/// Opens the folder `dir` (absolute, inside `root`) one name at a time beneath `root_fd`, creating missing
/// folders (mode 0777 before the umask) when `create`; never through a link. Answers an O_RDONLY |
/// O_DIRECTORY handle. Errors as `open_beneath`.
Result<UniqueFd> open_folders_beneath(int root_fd, const std::filesystem::path& root, const std::filesystem::path& dir,
                                      bool create);

/// Opens `relative` ("/"-separated, below the root) beneath `root_fd` following only links that stay inside
/// the root (RESOLVE_BENEATH). For rule files such as ".gitignore", which may be links within the project.
Result<UniqueFd> open_inside(int root_fd, std::string_view relative, int flags);

/// Opens an absolute path that was put in canonical form earlier (so holds no link) with no link allowed
/// anywhere on the way (RESOLVE_NO_SYMLINKS): a folder swapped for a link since then fails with ELOOP.
Result<UniqueFd> open_canonical(const std::filesystem::path& path, int flags);

/// An entry opened for reading. `fd` is set for a regular file (O_RDONLY) and a folder (O_RDONLY |
/// O_DIRECTORY) only; `st` always describes the entry (from the descriptor once it is open).
struct OpenedEntry {
  UniqueFd fd;
  struct stat st {};
  bool is_file() const { return fd && S_ISREG(st.st_mode); }
  bool is_dir() const { return fd && S_ISDIR(st.st_mode); }
};

/// Opens `name` in the folder `dir_fd` without following a final link and without blocking: its attributes
/// are read first and only a regular file or (with `folders`) a folder is opened (never a pipe, socket,
/// device or link, so no open can wait for a writer); the answer's attributes are then read from the
/// descriptor itself, so an entry swapped in between shows as what was opened. Errors are kIo errors with
/// errno.
Result<OpenedEntry> open_entry_at(int dir_fd, const std::string& name, bool folders = true);

/// True for an error of `open_beneath` that means the path leads out of the project.
bool is_outside_error(const Error& error);

}  // namespace q7
