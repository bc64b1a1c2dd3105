#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fs/file_ops.h"
#include "fs/fs_internal.h"
#include "project/beneath.h"
#include "project/paths.h"
#include "util/files.h"

namespace q7 {

using namespace fs_detail;

namespace {

// A failure of the folder walk: the errno, or a link met on the way (which leads out of the project).
struct WalkError {
  int err = 0;
  bool outside = false;
};

// Opens one name inside `dir` as a folder, refusing links.
std::expected<UniqueFd, WalkError> open_child_dir(int dir, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return std::unexpected(WalkError{errno, errno == ELOOP || errno == EXDEV});
  return UniqueFd(static_cast<int>(fd));
}

// Opens (creating what is missing) the folder `dir` below `root`, one name at a time, never through a link.
std::expected<UniqueFd, WalkError> make_dirs_beneath(const fs::path& root, const fs::path& dir) {
  auto relative = project_relative_text(root, dir);
  if (!relative) return std::unexpected(WalkError{EXDEV, true});
  int fd0 = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd0 < 0) return std::unexpected(WalkError{errno, false});
  UniqueFd current(fd0);
  size_t pos = 0;
  while (pos < relative->size()) {
    size_t end = relative->find('/', pos);
    if (end == std::string::npos) end = relative->size();
    std::string name = relative->substr(pos, end - pos);
    pos = end + 1;
    if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(WalkError{errno, false});
    }
    auto next = open_child_dir(current.get(), name);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

std::string walk_error_text(const WalkError& error, std::string_view verb, std::string_view path) {
  if (error.outside) return std::string(kPathOutsideProject);
  return fs_errno_text(verb, path, error.err);
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Replaces `name` in the open folder `dir` with `content` through a temporary file and one rename. A replaced
// file keeps its permission bits. Answers the errno of the failed step; the temporary file never stays.
std::expected<void, int> atomic_write_at(int dir, const std::string& name, std::string_view content) {
  mode_t mode = 0666;
  struct stat existing;
  bool replaces = ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode);
  std::string temp = fmt::format(".{}.q7tmp-{:016x}", name, unique_name_token());
  int raw = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return std::unexpected(errno);
  UniqueFd fd(raw);
  auto fail = [&](int err) {
    fd.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(err);
  };
  if (replaces && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail(errno);
  if (!write_all(fd.get(), content) || ::fsync(fd.get()) != 0) return fail(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail(errno);
  fd.reset();
  ::fsync(dir);
  return {};
}

std::expected<fs::path, std::string> resolve_non_root_path(const fs::path& root, std::string_view path) {
  auto resolved = resolve_project_path(root, path);
  if (!resolved) return resolved;
  if (paths_equal(*resolved, root)) return std::unexpected("operation not allowed on the project root");
  return resolved;
}

}  // namespace

std::expected<fs::path, std::string> write_project_file(const fs::path& root, std::string_view path,
                                                        std::string_view content) {
  auto resolved = resolve_project_target(root, path);
  if (!resolved) return resolved;
  if (paths_equal(*resolved, root)) return std::unexpected("cannot write to the project root");
  struct stat st;
  if (::stat(resolved->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(path) + " is a directory");
    if ((st.st_mode & 0222) == 0) return std::unexpected("cannot write " + std::string(path) + ": the file is read-only");
  }
  auto dir = make_dirs_beneath(root, resolved->parent_path());
  if (!dir) return std::unexpected(walk_error_text(dir.error(), "cannot write", path));
  auto written = atomic_write_at(dir->get(), resolved->filename().native(), content);
  if (!written) return std::unexpected(fs_errno_text("cannot write", path, written.error()));
  return resolved;
}

std::expected<fs::path, std::string> create_project_file(const fs::path& root, std::string_view path,
                                                         std::string_view content) {
  auto resolved = resolve_project_path(root, path);
  if (!resolved) return resolved;
  if (paths_equal(*resolved, root) || path.find_first_not_of('/') == std::string_view::npos) {
    return std::unexpected("cannot write to the project root");
  }
  struct stat st;
  if (::lstat(resolved->c_str(), &st) == 0) return std::unexpected(std::string(path) + " already exists");
  auto dir = make_dirs_beneath(root, resolved->parent_path());
  if (!dir) return std::unexpected(walk_error_text(dir.error(), "cannot create the folder of", path));
  const std::string name = resolved->filename().native();
  int raw = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) {
    if (errno == EEXIST) return std::unexpected(std::string(path) + " already exists");
    return std::unexpected(fs_errno_text("cannot create", path, errno));
  }
  UniqueFd fd(raw);
  if (!write_all(fd.get(), content) || ::fsync(fd.get()) != 0) {
    int err = errno;
    fd.reset();
    ::unlinkat(dir->get(), name.c_str(), 0);
    return std::unexpected(fs_errno_text("cannot write", path, err));
  }
  return resolved;
}

std::expected<void, std::string> create_project_folder(const fs::path& root, std::string_view path) {
  auto resolved = resolve_non_root_path(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  struct stat st;
  if (::stat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  auto dir = make_dirs_beneath(root, *resolved);
  if (!dir) return std::unexpected(walk_error_text(dir.error(), "cannot create directory", path));
  return {};
}

std::expected<void, std::string> rename_project_path(const fs::path& root, std::string_view from,
                                                     std::string_view to) {
  auto source = resolve_non_root_path(root, from);
  if (!source) return std::unexpected(source.error());
  auto target = resolve_non_root_path(root, to);
  if (!target) return std::unexpected(target.error());
  struct stat from_st;
  if (::lstat(source->c_str(), &from_st) != 0) return std::unexpected(fs_errno_text("cannot rename", from, errno));
  if (paths_equal(*source, *target)) return {};
  // On a case-insensitive file system "Readme.md" -> "README.md" finds the same entry under the new name;
  // only then may the rename go ahead over an existing name. Two distinct entries always stay.
  bool same_entry = false;
  struct stat to_st;
  if (::lstat(target->c_str(), &to_st) == 0) {
    same_entry = to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino;
    if (!same_entry) return std::unexpected(std::string(to) + " already exists");
  }
  if (path_inside(*target, *source)) return std::unexpected("cannot move a directory into itself");
  auto to_dir = make_dirs_beneath(root, target->parent_path());
  if (!to_dir) return std::unexpected(walk_error_text(to_dir.error(), "cannot rename", to));
  auto from_dir = make_dirs_beneath(root, source->parent_path());
  if (!from_dir) return std::unexpected(walk_error_text(from_dir.error(), "cannot rename", from));
  unsigned flags = same_entry ? 0 : RENAME_NOREPLACE;
  if (::renameat2(from_dir->get(), source->filename().c_str(), to_dir->get(), target->filename().c_str(), flags) != 0) {
    if (errno == EEXIST) return std::unexpected(std::string(to) + " already exists");
    return std::unexpected(fs_errno_text("cannot rename", from, errno));
  }
  return {};
}

std::expected<bool, std::string> project_path_exists(const fs::path& root, std::string_view path) {
  auto resolved = resolve_project_path(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  struct stat st;
  return ::lstat(resolved->c_str(), &st) == 0;
}

}  // namespace q7
