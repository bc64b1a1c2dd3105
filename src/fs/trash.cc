// Moving project entries to the freedesktop trash (Trash specification 1.0), from where the file manager can
// restore them.
//
// The entry is moved with one renameat2 from the handle of its folder, opened beneath the project root, so
// the entry that moves is the one the path guard checked even while a folder on the way is swapped for a
// link. The trash is the user's home trash when the entry lies on its file system, otherwise the trash at
// the top of the entry's own file system ($top/.Trash/$uid or $top/.Trash-$uid). Nothing is ever copied: an
// entry that cannot be renamed into a trash stays where it is.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string_view>

#include "fs/file_ops.h"
#include "fs/fs_internal.h"
#include "platform/dirs.h"
#include "project/paths.h"
#include "util/files.h"

namespace q7 {

using namespace fs_detail;

namespace {

// A trash folder's two halves, and what its info files' Path= is relative to (empty: absolute paths).
struct TrashDir {
  UniqueFd files;
  UniqueFd info;
  fs::path top;
};

// Opens `name` in `parent` as a folder of our own that is no link, creating it (0700) when `create`.
std::expected<UniqueFd, int> open_own_folder(int parent, const char* name, bool create) {
  if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd folder(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (st.st_uid != ::geteuid()) return std::unexpected(EPERM);
  return folder;
}

// The "files" and "info" folders of the trash folder `trash`, which must lie on the device `dev`.
std::expected<TrashDir, int> open_trash_halves(UniqueFd trash, dev_t dev, fs::path top) {
  struct stat st;
  if (::fstat(trash.get(), &st) != 0) return std::unexpected(errno);
  if (st.st_dev != dev) return std::unexpected(EXDEV);
  auto files = open_own_folder(trash.get(), "files", true);
  if (!files) return std::unexpected(files.error());
  auto info = open_own_folder(trash.get(), "info", true);
  if (!info) return std::unexpected(info.error());
  return TrashDir{std::move(*files), std::move(*info), std::move(top)};
}

std::expected<TrashDir, int> home_trash(dev_t dev) {
  auto data = platform::data_home();
  if (!data) return std::unexpected(data.error().sys_errno ? data.error().sys_errno : ENOENT);
  std::error_code ec;
  fs::create_directories(*data, ec);
  int data_fd = ::open(data->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (data_fd < 0) return std::unexpected(errno);
  UniqueFd data_dir(data_fd);
  auto trash = open_own_folder(data_dir.get(), "Trash", true);
  if (!trash) return std::unexpected(trash.error());
  return open_trash_halves(std::move(*trash), dev, {});
}

// The top of the file system that holds `folder`: its highest ancestor on the same device.
fs::path mount_top(fs::path folder, dev_t dev) {
  while (folder.has_parent_path() && folder.parent_path() != folder) {
    struct stat st;
    if (::stat(folder.parent_path().c_str(), &st) != 0 || st.st_dev != dev) break;
    folder = folder.parent_path();
  }
  return folder;
}

std::expected<TrashDir, int> top_trash(const fs::path& folder, dev_t dev) {
  fs::path top = mount_top(folder, dev);
  int top_fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return std::unexpected(errno);
  UniqueFd top_dir(top_fd);
  const std::string uid = std::to_string(::geteuid());
  // $top/.Trash shared by the users when an administrator made it a sticky folder; no link.
  struct stat shared;
  if (::fstatat(top_dir.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX)) {
    int fd = ::openat(top_dir.get(), ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      UniqueFd shared_dir(fd);
      if (auto mine = open_own_folder(shared_dir.get(), uid.c_str(), true)) {
        if (auto halves = open_trash_halves(std::move(*mine), dev, top)) return halves;
      }
    }
  }
  auto own = open_own_folder(top_dir.get(), (".Trash-" + uid).c_str(), true);
  if (!own) return std::unexpected(own.error());
  return open_trash_halves(std::move(*own), dev, top);
}

// Bytes of the path as a URL escapes them (RFC 2396): unreserved characters and "/" stay.
std::string escape_trash_path(std::string_view path) {
  static constexpr std::string_view kKeep = "-_.!~*'()/:@&=+$,";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kKeep.find(static_cast<char>(c)) != std::string_view::npos;
    out += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

std::string deletion_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return buffer;
}

constexpr std::string_view kInfoSuffix = ".trashinfo";
// The longest name in the trash whose info file's name (it and ".trashinfo") a file system still takes.
constexpr size_t kTrashNameMost = NAME_MAX - kInfoSuffix.size();
constexpr size_t kKeptExtensionMost = 16;

// Candidate names in the trash: the name itself, then "stem.2.rest", "stem.3.rest", ... A name too long for its
// info file is cut instead, at a character, to its start, "~n" and its last extension: "long…name~1.txt", one
// name for the entry and its info file. The info file's Path keeps the whole name, which a restore puts back.
std::string trash_name(const std::string& name, int n) {
  std::string candidate;
  if (n == 1) {
    candidate = name;
  } else if (size_t dot = name.find('.', 1); dot == std::string::npos) {
    candidate = fmt::format("{}.{}", name, n);
  } else {
    candidate = fmt::format("{}.{}{}", name.substr(0, dot), n, name.substr(dot));
  }
  if (candidate.size() <= kTrashNameMost) return candidate;
  const size_t last = name.rfind('.');
  const std::string extension =
      last != std::string::npos && last > 0 && name.size() - last <= kKeptExtensionMost ? name.substr(last) : "";
  const std::string mark = fmt::format("~{}", n);
  size_t keep = kTrashNameMost - mark.size() - extension.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // not inside a character
  return name.substr(0, keep) + mark + extension;
}

// Writes the info file under a free name, then renames the entry to that name; answers 0 or the errno, and the
// name in `taken`.
int move_into_trash(int from_dir, const std::string& name, const fs::path& original, const TrashDir& trash,
                    std::string& taken) {
  std::string recorded = trash.top.empty() ? original.native() : original.lexically_relative(trash.top).native();
  std::string info = "[Trash Info]\nPath=" + escape_trash_path(recorded) + "\nDeletionDate=" + deletion_date() + "\n";
  for (int n = 1; n < 10000; ++n) {
    const std::string candidate = trash_name(name, n);
    const std::string info_name = candidate + std::string(kInfoSuffix);
    int fd = ::openat(trash.info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    UniqueFd info_file(fd);
    int err = write_fully(fd, info);
    if (err == 0 && ::close(info_file.release()) != 0) err = errno;
    if (err == 0 && ::renameat2(from_dir, name.c_str(), trash.files.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
      taken = candidate;
      return 0;
    }
    if (err == 0) err = errno;
    ::unlinkat(trash.info.get(), info_name.c_str(), 0);
    if (err != EEXIST) return err;  // a stray entry in "files" takes the name: try the next one
  }
  return EEXIST;
}

}  // namespace

std::expected<TrashedEntry, std::string> trash_project_path(const fs::path& root, std::string_view path) {
  auto resolved = resolve_project_path(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  if (paths_equal(*resolved, root)) return std::unexpected("operation not allowed on the project root");
  auto parent = open_guarded_parent(root, *resolved, "cannot trash", path);
  if (!parent) return std::unexpected(parent.error());
  struct stat st;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(fs_errno_text("cannot trash", path, errno));
  }
  auto trash = home_trash(st.st_dev);
  if (!trash) trash = top_trash(resolved->parent_path(), st.st_dev);
  if (!trash) return std::unexpected(fs_errno_text("cannot trash", path, trash.error()));
  std::string taken;
  if (int err = move_into_trash(parent->dir.get(), parent->name, *resolved, *trash, taken); err != 0) {
    return std::unexpected(fs_errno_text("cannot trash", path, err));
  }
  return TrashedEntry{root,
                      std::string(path),
                      *resolved,
                      std::make_shared<const UniqueFd>(std::move(trash->files)),
                      std::make_shared<const UniqueFd>(std::move(trash->info)),
                      std::move(taken)};
}

std::expected<void, std::string> restore_trashed_entry(const TrashedEntry& entry) {
  // The guard runs again: the folders on the way may have changed since the entry left.
  auto resolved = resolve_project_path(entry.root, entry.path);
  if (!resolved) return std::unexpected(resolved.error());
  auto parent = open_guarded_parent(entry.root, *resolved, "cannot restore", entry.path);
  if (!parent) return std::unexpected(parent.error());
  if (::renameat2(entry.files->get(), entry.name.c_str(), parent->dir.get(), parent->name.c_str(), RENAME_NOREPLACE) !=
      0) {
    if (errno == EEXIST) {
      return std::unexpected(fmt::format("cannot restore {}: a file of that name exists again", entry.path));
    }
    if (errno == ENOENT)
      return std::unexpected(fmt::format("cannot restore {}: it is no longer in the trash", entry.path));
    return std::unexpected(fs_errno_text("cannot restore", entry.path, errno));
  }
  ::unlinkat(entry.info->get(), (entry.name + std::string(kInfoSuffix)).c_str(), 0);
  return {};
}

}  // namespace q7
