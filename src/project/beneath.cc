/*
 * Opens files and folders by letting the kernel's `openat2` confine the lookup to a directory
 * handle while it resolves the path. The handle from `open_root_dir` serves as the anchor for the
 * lookups below a root; those given a full path first make it relative. `beneath_answer` turns
 * link and escape refusals into one recognisable error and passes other failures on as system
 * errors. `open_entry_at` instead works on one name in a folder already open.
 */
#include "project/beneath.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "project/paths.h"

namespace q7 {
namespace {

constexpr uint64_t kNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// `is_outside_error` recognises this error by its code and message together, so the two functions
// must change in step.
Error outside_error(const std::filesystem::path& path) {
  Error error = Error::invalid_input(std::string(kPathOutsideProject));
  error.path = path.native();
  return error;
}

// openat2 with retries on EINTR and on EAGAIN (the kernel's answer to a rename racing the lookup).
long openat2_retrying(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  return fd;
}

// ELOOP: a link on the way (or a final one); EXDEV: an escape attempt.
Result<UniqueFd> beneath_answer(long fd, const std::filesystem::path& path) {
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno == ELOOP || errno == EXDEV) return std::unexpected(outside_error(path));
  return std::unexpected(last_errno_error(path.native()));
}

}  // namespace

Result<UniqueFd> open_root_dir(const std::filesystem::path& root) {
  // Links in the root path itself are followed; the ban on links starts below this handle. An
  // `O_PATH` handle can anchor lookups but cannot be read.
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno_error(root.native()));
  return UniqueFd(fd);
}

Result<UniqueFd> open_beneath(int root_fd, const std::filesystem::path& root, const std::filesystem::path& path,
                              int flags, mode_t mode) {
  auto relative = project_relative_bytes(root, path);  // a name that is not UTF-8 keeps its bytes
  if (!relative) return std::unexpected(outside_error(path));
  // With root "/p", "/p/a/b.txt" gives "a/b.txt"; the root itself gives an empty string, which the
  // kernel would refuse, hence ".".
  const char* rel = relative->empty() ? "." : relative->c_str();
  return beneath_answer(openat2_retrying(root_fd, rel, flags, mode, kNoLinks), path);
}

Result<UniqueFd> open_relative_beneath(int root_fd, std::string_view relative, int flags) {
  std::string rel = relative.empty() ? std::string(".") : std::string(relative);
  return beneath_answer(openat2_retrying(root_fd, rel.c_str(), flags, 0, kNoLinks), rel);
}

Result<ParentHandle> open_parent_beneath(int root_fd, const std::filesystem::path& root,
                                         const std::filesystem::path& path) {
  // The root is refused because its parent lies outside, and "/p/a/" because it has no last name.
  // The last name is returned unopened, so it may be missing or a link.
  if (!path.has_filename() || paths_equal(path, root) || !path_inside(path, root)) {
    return std::unexpected(outside_error(path));
  }
  auto dir = open_beneath(root_fd, root, path.parent_path(), O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return ParentHandle{std::move(*dir), path.filename().native()};
}

Result<UniqueFd> open_folders_beneath(int root_fd, const std::filesystem::path& root, const std::filesystem::path& dir,
                                      bool create) {
  auto relative = project_relative_bytes(root, dir);
  if (!relative) return std::unexpected(outside_error(dir));
  if (relative->empty())
    return beneath_answer(openat2_retrying(root_fd, ".", O_RDONLY | O_DIRECTORY, 0, kNoLinks), dir);
  UniqueFd current;
  size_t pos = 0;
  while (pos < relative->size()) {
    size_t end = relative->find('/', pos);
    if (end == std::string::npos) end = relative->size();
    const std::string name = relative->substr(pos, end - pos);
    // For "a/bc", `pos` goes 0, 2, 5: at 2 a name remains, at 5 the size 4 is passed, which marks
    // "bc" as the last.
    pos = end + 1;
    const int at = current ? current.get() : root_fd;
    // An existing name is accepted whatever its kind; the open below then refuses a file or a
    // link. Folders already created stay when a later step fails.
    if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(last_errno_error(dir.native()));
    }
    // Folders on the way only need to be passed through; the last one is opened for listing and flushing.
    const int flags = pos >= relative->size() ? O_RDONLY | O_DIRECTORY : O_PATH | O_DIRECTORY;
    auto next = beneath_answer(openat2_retrying(at, name.c_str(), flags, 0, kNoLinks), dir);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

// Unlike `open_beneath`, follows symbolic links as long as the lookup stays beneath `root_fd`; an
// absolute link counts as an escape.
Result<UniqueFd> open_inside(int root_fd, std::string_view relative, int flags) {
  std::string rel = relative.empty() ? std::string(".") : std::string(relative);
  return beneath_answer(openat2_retrying(root_fd, rel.c_str(), flags, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), rel);
}

Result<UniqueFd> open_canonical(const std::filesystem::path& path, int flags) {
  long fd = openat2_retrying(AT_FDCWD, path.c_str(), flags, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) return std::unexpected(last_errno_error(path.native()));
  return UniqueFd(static_cast<int>(fd));
}

Result<OpenedEntry> open_entry_at(int dir_fd, const std::string& name, bool folders) {
  OpenedEntry entry;
  if (::fstatat(dir_fd, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_errno_error(name));
  }
  const bool is_dir = S_ISDIR(entry.st.st_mode);
  // Kinds that are not opened still succeed, with `st` filled and no handle: links, sockets, and
  // folders when `folders` is false.
  if (is_dir ? !folders : !S_ISREG(entry.st.st_mode)) return entry;
  // The name may be swapped after the first look: `O_NONBLOCK` keeps a FIFO from hanging the open,
  // and `O_NOFOLLOW` refuses a link.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0);
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno != ELOOP) return std::unexpected(last_errno_error(name));
    entry.st.st_mode = S_IFLNK | (entry.st.st_mode & 07777);  // replaced by a link since
    return entry;
  }
  UniqueFd opened(fd);
  // Read again from the handle, so that `st` describes the object opened and not the one seen
  // first.
  if (::fstat(opened.get(), &entry.st) != 0) return std::unexpected(last_errno_error(name));
  if (S_ISREG(entry.st.st_mode) || S_ISDIR(entry.st.st_mode)) entry.fd = std::move(opened);
  return entry;
}

bool is_outside_error(const Error& error) {
  return error.code == ErrorCode::kInvalidInput && error.message == kPathOutsideProject;
}

}  // namespace q7
