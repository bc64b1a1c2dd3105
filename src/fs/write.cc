#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "fs/file_ops.h"
#include "fs/fs_internal.h"
#include "project/beneath.h"
#include "project/paths.h"
#include "util/files.h"

namespace q7 {

using namespace fs_detail;

namespace {

// Opens (creating what is missing) the folder `dir` below `root`, one name at a time, never through a link.
std::expected<UniqueFd, std::string> make_dirs_beneath(const fs::path& root, const fs::path& dir, std::string_view verb,
                                                       std::string_view path) {
  auto root_fd = open_root_dir(root);
  if (!root_fd) return std::unexpected(fs_error_text(verb, path, root_fd.error()));
  auto folder = open_folders_beneath(root_fd->get(), root, dir, true);
  if (!folder) {
    if (is_outside_error(folder.error())) return std::unexpected(std::string(kPathOutsideProject));
    return std::unexpected(fs_error_text(verb, path, folder.error()));
  }
  return std::move(*folder);
}

std::expected<fs::path, std::string> resolve_non_root_path(const fs::path& root, std::string_view path) {
  auto resolved = resolve_project_path(root, path);
  if (!resolved) return resolved;
  if (paths_equal(*resolved, root)) return std::unexpected("operation not allowed on the project root");
  return resolved;
}

// True when the folder lists an entry of exactly that name (a case-insensitive look-up finds entries the
// listing spells otherwise).
bool has_entry_named(int dir_fd, const std::string& name) {
  int listed = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
  if (!dir) {
    ::close(listed);
    return false;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    if (name == entry->d_name) return true;
  }
  return false;
}

}  // namespace

std::expected<fs::path, std::string> write_project_file(const fs::path& root, std::string_view path,
                                                        std::string_view content) {
  auto resolved = resolve_project_target(root, path);
  if (!resolved) return resolved;
  if (paths_equal(*resolved, root)) return std::unexpected("cannot write to the project root");
  // Every check and the write itself act on the folder handle; a missing folder means a missing file, so
  // creating the folders first changes none of the answers below.
  auto dir = make_dirs_beneath(root, resolved->parent_path(), "cannot write", path);
  if (!dir) return std::unexpected(dir.error());
  const std::string name = resolved->filename().native();
  struct stat st;
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(path) + " is a directory");
    if ((st.st_mode & 0222) == 0)
      return std::unexpected("cannot write " + std::string(path) + ": the file is read-only");
  }
  // The temporary files that killed writes left in the folder, an hour old or more, go first.
  sweep_stale_temp_files_at(dir->get());
  auto written = atomic_write_at(dir->get(), name, content);
  if (!written) return std::unexpected(fs_errno_text("cannot write", path, written.error().sys_errno));
  return resolved;
}

std::expected<fs::path, std::string> create_project_file(const fs::path& root, std::string_view path,
                                                         std::string_view content) {
  auto resolved = resolve_project_path(root, path);
  if (!resolved) return resolved;
  if (paths_equal(*resolved, root) || path.find_first_not_of('/') == std::string_view::npos) {
    return std::unexpected("cannot write to the project root");
  }
  // An existing entry (also a link, even a dangling one) makes the exclusive creation below fail; an
  // existing entry also means existing folders, so none is created for it.
  auto dir = make_dirs_beneath(root, resolved->parent_path(), "cannot create the folder of", path);
  if (!dir) return std::unexpected(dir.error());
  const std::string name = resolved->filename().native();
  int raw = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) {
    if (errno == EEXIST) return std::unexpected(std::string(path) + " already exists");
    return std::unexpected(fs_errno_text("cannot create", path, errno));
  }
  UniqueFd fd(raw);
  if (write_fully(fd.get(), content) != 0 || ::fsync(fd.get()) != 0) {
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
  auto parent = make_dirs_beneath(root, resolved->parent_path(), "cannot create directory", path);
  if (!parent) return std::unexpected(parent.error());
  const std::string name = resolved->filename().native();
  if (::mkdirat(parent->get(), name.c_str(), 0777) == 0) return {};
  int err = errno;
  struct stat st;
  if (err == EEXIST && ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (!S_ISLNK(st.st_mode)) return std::unexpected(fs_errno_text("cannot create directory", path, ENOTDIR));
    // A link the guard let through: fine when it leads to a folder that opens beneath the root.
    auto target = resolve_project_target(root, path);
    if (!target) return std::unexpected(target.error());
    auto root_fd = open_root_dir(root);
    if (root_fd && open_folders_beneath(root_fd->get(), root, *target, false)) return {};
    return std::unexpected(std::string(kPathOutsideProject));
  }
  return std::unexpected(fs_errno_text("cannot create directory", path, err));
}

std::expected<void, std::string> rename_project_path(const fs::path& root, std::string_view from, std::string_view to) {
  auto source = resolve_non_root_path(root, from);
  if (!source) return std::unexpected(source.error());
  auto target = resolve_non_root_path(root, to);
  if (!target) return std::unexpected(target.error());
  auto from_dir = open_guarded_parent(root, *source, "cannot rename", from);
  if (!from_dir) return std::unexpected(from_dir.error());
  struct stat from_st;
  if (::fstatat(from_dir->dir.get(), from_dir->name.c_str(), &from_st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(fs_errno_text("cannot rename", from, errno));
  }
  if (paths_equal(*source, *target)) return {};
  // On a case-insensitive file system "Readme.md" -> "README.md" finds the same entry under the new name;
  // only then may the rename go ahead over an existing name. Two distinct entries always stay, hard links to
  // one file included: the system's rename between them succeeds and changes nothing.
  bool same_entry = false;
  if (auto to_parent = open_guarded_parent(root, *target, "cannot rename", to)) {
    struct stat to_st;
    if (::fstatat(to_parent->dir.get(), to_parent->name.c_str(), &to_st, AT_SYMLINK_NOFOLLOW) == 0) {
      same_entry = to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino &&
                   lower_case_text(source->string()) == lower_case_text(target->string()) &&
                   !has_entry_named(to_parent->dir.get(), to_parent->name);
      if (!same_entry) return std::unexpected(std::string(to) + " already exists");
    }
  } else if (to_parent.error() == kPathOutsideProject) {
    return std::unexpected(to_parent.error());
  }
  if (path_inside(*target, *source)) return std::unexpected("cannot move a directory into itself");
  auto to_dir = make_dirs_beneath(root, target->parent_path(), "cannot rename", to);
  if (!to_dir) return std::unexpected(to_dir.error());
  unsigned flags = same_entry ? 0 : RENAME_NOREPLACE;
  if (::renameat2(from_dir->dir.get(), from_dir->name.c_str(), to_dir->get(), target->filename().c_str(), flags) != 0) {
    if (errno == EEXIST) return std::unexpected(std::string(to) + " already exists");
    return std::unexpected(fs_errno_text("cannot rename", from, errno));
  }
  return {};
}

std::expected<bool, std::string> project_path_exists(const fs::path& root, std::string_view path) {
  auto resolved = resolve_project_path(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  if (paths_equal(*resolved, root)) return true;
  // Asked of the folder handle only: the answer is about the project's own entry, never about what a link
  // swapped in would lead to.
  auto parent = open_guarded_parent(root, *resolved, "cannot read", path);
  if (!parent) {
    if (parent.error() == kPathOutsideProject) return std::unexpected(parent.error());
    return false;
  }
  struct stat st;
  return ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace q7
