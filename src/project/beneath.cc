#include "project/beneath.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "project/paths.h"

namespace q7 {
namespace {

Error outside_error(const std::filesystem::path& path) {
  Error error = Error::invalid_input(std::string(kPathOutsideProject));
  error.path = path.native();
  return error;
}

long sys_openat2(int dirfd, const char* path, open_how* how) {
  return ::syscall(SYS_openat2, dirfd, path, how, sizeof(*how));
}

}  // namespace

Result<UniqueFd> open_root_dir(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno_error(root.native()));
  return UniqueFd(fd);
}

Result<UniqueFd> open_beneath(int root_fd, const std::filesystem::path& root, const std::filesystem::path& path,
                              int flags, mode_t mode) {
  auto relative = project_relative_text(root, path);
  if (!relative) return std::unexpected(outside_error(path));
  const char* rel = relative->empty() ? "." : relative->c_str();
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = sys_openat2(root_fd, rel, &how);
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  if (fd < 0) {
    // ELOOP: a link on the way (or the final one with O_NOFOLLOW semantics); EXDEV: an escape attempt.
    if (errno == ELOOP || errno == EXDEV) return std::unexpected(outside_error(path));
    return std::unexpected(last_errno_error(path.native()));
  }
  return UniqueFd(static_cast<int>(fd));
}

Result<ParentHandle> open_parent_beneath(int root_fd, const std::filesystem::path& root,
                                         const std::filesystem::path& path) {
  if (!path.has_filename() || paths_equal(path, root) || !path_inside(path, root)) {
    return std::unexpected(outside_error(path));
  }
  auto dir = open_beneath(root_fd, root, path.parent_path(), O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return ParentHandle{std::move(*dir), path.filename().native()};
}

bool is_outside_error(const Error& error) {
  return error.code == ErrorCode::kInvalidInput && error.message == kPathOutsideProject;
}

}  // namespace q7
