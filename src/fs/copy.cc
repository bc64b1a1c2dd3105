#include "fs/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "fs/drops.h"
#include "fs/drops_internal.h"
#include "project/beneath.h"
#include "project/paths.h"
#include "util/error.h"
#include "util/files.h"
#include "util/owned.h"
#include "util/unique_fd.h"

namespace q7 {

using namespace drops_detail;

namespace {

constexpr size_t kCopyChunk = 256 * 1024;

std::string cannot_read(const fs::path& path, int err) {
  return "cannot read " + path_text(path) + ": " + system_message(err);
}

using DirHandle = Owned<DIR, ::closedir>;

// Lists the names of a folder handle (without "." and ".."); answers the errno of a failed listing.
std::expected<std::vector<std::string>, int> list_names(int dir_fd) {
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  DirHandle dir(::fdopendir(copy));
  if (!dir) {
    int err = errno;
    ::close(copy);
    return std::unexpected(err);
  }
  // The copy shares its position with `dir_fd`, which may have been listed before (measured, then copied).
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

std::expected<void, std::string> count_entry(CopyTally& tally) {
  if (++tally.entries > kCopyMaxEntries) {
    return std::unexpected("too many files (more than " + std::to_string(kCopyMaxEntries) + ")");
  }
  return {};
}

std::expected<void, std::string> add_bytes(CopyTally& tally, uint64_t size) {
  tally.bytes += size;
  if (tally.bytes > kCopyMaxBytes) return std::unexpected("too large to copy (more than 2 GB)");
  return {};
}

// Measures the folder open as `dir_fd` (named `path` in messages), each sub-folder opened beneath it.
std::expected<void, std::string> measure_folder(int dir_fd, const fs::path& path, CopyTally& tally) {
  auto names = list_names(dir_fd);
  if (!names) return std::unexpected(system_message(names.error()));
  for (const auto& name : *names) {
    fs::path child = path / name;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (auto counted = count_entry(tally); !counted) return counted;
      return std::unexpected(cannot_read(child, err));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links and special files are not copied
    if (auto counted = count_entry(tally); !counted) return counted;
    if (S_ISREG(st.st_mode)) {
      if (auto added = add_bytes(tally, static_cast<uint64_t>(st.st_size)); !added) return added;
      continue;
    }
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(cannot_read(child, errno));
    UniqueFd sub(fd);
    if (auto measured = measure_folder(sub.get(), child, tally); !measured) return measured;
  }
  return {};
}

// A source of a copy, opened once: what is measured is what is copied.
struct Source {
  fs::path path;
  OpenedEntry entry;
};

// Opens a canonical source path with no link anywhere on the way, so that a folder swapped for a link after
// the source was checked cannot lead the copy elsewhere. Only a regular file or a folder opens.
std::expected<Source, int> open_source(const fs::path& source) {
  Source out{source, {}};
  if (!source.has_filename()) {
    auto folder = open_canonical(source, O_RDONLY | O_DIRECTORY);
    if (!folder) return std::unexpected(folder.error().sys_errno);
    if (::fstat(folder->get(), &out.entry.st) != 0) return std::unexpected(errno);
    out.entry.fd = std::move(*folder);
    return out;
  }
  auto parent = open_canonical(source.parent_path(), O_PATH | O_DIRECTORY);
  if (!parent) return std::unexpected(parent.error().sys_errno);
  auto entry = open_entry_at(parent->get(), source.filename().native());
  if (!entry) return std::unexpected(entry.error().sys_errno);
  out.entry = std::move(*entry);
  return out;
}

std::expected<void, std::string> measure_source(const Source& source, CopyTally& tally) {
  if (auto counted = count_entry(tally); !counted) return counted;
  if (source.entry.is_dir()) return measure_folder(source.entry.fd.get(), source.path, tally);
  if (!source.entry.is_file()) return std::unexpected(path_text(source.path) + " is not a regular file");
  return add_bytes(tally, static_cast<uint64_t>(source.entry.st.st_size));
}

// Opens and measures every source of a call.
std::expected<std::vector<Source>, std::string> open_and_measure(const std::vector<fs::path>& paths) {
  CopyTally tally;
  std::vector<Source> sources;
  for (const auto& path : paths) {
    auto source = open_source(path);
    if (!source) return std::unexpected(cannot_read(path, source.error()));
    if (auto measured = measure_source(*source, tally); !measured) return std::unexpected(measured.error());
    sources.push_back(std::move(*source));
  }
  return sources;
}

// Streams the open file `from` into the new file `to` and gives it `mode`'s permission bits. The copies are
// flushed to the disk together once the whole call has copied (one file-system flush, not one per file).
int stream_file(int from, int to, mode_t mode) {
  // In-kernel copying first; file systems that cannot do it fall back to the read-write loop.
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunk * 16, 0);
    if (n > 0) continue;
    if (n == 0) {
      (void)::fchmod(to, mode & 0777);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;
  }
  auto buffer = std::make_unique<char[]>(kCopyChunk);
  for (;;) {
    ssize_t n = ::read(from, buffer.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (int err = write_fully(to, std::string_view(buffer.get(), static_cast<size_t>(n))); err != 0) return err;
  }
  (void)::fchmod(to, mode & 0777);  // the attributes are a courtesy: failing to set them fails nothing
  return 0;
}

// Opens a regular file for copying without following a link; other kinds answer EINVAL.
std::expected<UniqueFd, int> open_source_file(int dir_fd, const char* name) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  return file;
}

int copy_new_file(int src_fd, int dst_dir, const std::string& name, mode_t mode) {
  auto target = create_new_file(dst_dir, name, 0600);
  if (!target) return target.error();
  int err = stream_file(src_fd, target->get(), mode);
  if (err == 0 && ::close(target->release()) != 0) err = errno;
  return err;
}

// Copies the content of the folder `src` into the new, empty folder `dst`.
int copy_tree(int src, int dst) {
  auto names = list_names(src);
  if (!names) return names.error();
  for (const auto& name : *names) {
    struct stat st;
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
      int from = ::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (from < 0) return errno;
      UniqueFd from_dir(from);
      if (::mkdirat(dst, name.c_str(), 0777) != 0) return errno;
      int to = ::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (to < 0) return errno;
      UniqueFd to_dir(to);
      if (int err = copy_tree(from_dir.get(), to_dir.get()); err != 0) return err;
    } else if (S_ISREG(st.st_mode)) {
      auto file = open_source_file(src, name.c_str());
      if (!file) return file.error();
      if (int err = copy_new_file(file->get(), dst, name, st.st_mode); err != 0) return err;
    }
    // Links and special files are skipped.
  }
  return 0;
}

// Removes the entry `name` of the folder `dir_fd` with everything in it, one level beneath the other and never
// through a link, so that a folder swapped for a link meanwhile cannot lead the removal elsewhere.
void remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    UniqueFd sub(fd);
    if (auto names = list_names(sub.get())) {
      for (const auto& child : *names) remove_tree_at(sub.get(), child);
    }
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    return;
  }
  ::unlinkat(dir_fd, name.c_str(), 0);
}

// Removes what a failed call had copied into the folder `dir_fd`.
void remove_copies(int dir_fd, const std::vector<fs::path>& copies) {
  for (const auto& copy : copies) remove_tree_at(dir_fd, copy.filename().native());
}

// Copies one source into the folder handle under its first free name; answers the copy's path or an error
// text without the "cannot copy <name>: " prefix. Leaves nothing behind on failure.
std::expected<fs::path, std::string> copy_one(int dir_fd, const fs::path& folder, const Source& source,
                                              const std::string& name) {
  const bool is_folder = source.entry.is_dir();
  if (!is_folder && !source.entry.is_file()) return std::unexpected(system_message(EINVAL));
  const int from = source.entry.fd.get();
  NameCandidates candidates(folder, name);
  for (size_t i = 0;; ++i) {
    auto candidate = candidates.at(i);
    if (!candidate) return std::unexpected("no free name");
    std::string leaf = candidate->filename().string();
    struct stat taken;
    if (::fstatat(dir_fd, leaf.c_str(), &taken, 0) == 0) continue;  // a shortcut; creation decides
    int err = 0;
    if (is_folder) {
      if (::mkdirat(dir_fd, leaf.c_str(), 0777) != 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(system_message(errno));
      }
      int to = ::openat(dir_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (to < 0) {
        err = errno;
      } else {
        UniqueFd to_dir(to);
        err = copy_tree(from, to_dir.get());
      }
    } else {
      err = copy_new_file(from, dir_fd, leaf, source.entry.st.st_mode);
      if (err == EEXIST) continue;
    }
    if (err != 0) {
      remove_copies(dir_fd, {*candidate});
      return std::unexpected(system_message(err));
    }
    return *candidate;
  }
}

// Copies every source into the folder open as `dir_fd` (named `folder`); all or nothing.
std::expected<std::vector<fs::path>, std::string> copy_sources(int dir_fd, const fs::path& folder,
                                                               const std::vector<Source>& sources) {
  std::vector<fs::path> copies;
  for (const auto& source : sources) {
    std::string name = source.path.filename().string();
    auto copy = copy_one(dir_fd, folder, source, name);
    if (!copy) {
      remove_copies(dir_fd, copies);
      return std::unexpected("cannot copy " + path_text(fs::path(name)) + ": " + copy.error());
    }
    copies.push_back(std::move(*copy));
  }
  if (!copies.empty() && ::syncfs(dir_fd) != 0) {
    int err = errno;
    remove_copies(dir_fd, copies);
    return std::unexpected("cannot copy " + path_text(sources.back().path.filename()) + ": " + system_message(err));
  }
  return copies;
}

// A source without a final name (the file-system root) cannot be copied under one.
std::expected<void, std::string> check_source_name(const fs::path& source) {
  std::string name = source.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected("cannot copy " + path_text(source));
  return {};
}

}  // namespace

std::expected<void, std::string> measure_copy(const fs::path& source, CopyTally& tally) {
  auto opened = open_source(source);
  if (!opened) {
    if (auto counted = count_entry(tally); !counted) return counted;
    return std::unexpected(cannot_read(source, opened.error()));
  }
  return measure_source(*opened, tally);
}

std::expected<std::vector<fs::path>, std::string> copy_into_folder(const fs::path& folder,
                                                                   const std::vector<fs::path>& sources,
                                                                   const fs::path& root) {
  if (sources.empty()) return std::vector<fs::path>{};
  auto dir = open_target_folder(root, folder);
  std::vector<Source> opened;
  for (const auto& source : sources) {
    if (auto named = check_source_name(source); !named) return std::unexpected(named.error());
    auto handle = open_source(source);
    std::string failure = !dir ? dir.error() : !handle ? system_message(handle.error()) : std::string();
    if (!failure.empty()) return std::unexpected("cannot copy " + path_text(source.filename()) + ": " + failure);
    opened.push_back(std::move(*handle));
  }
  return copy_sources(dir->get(), folder, opened);
}

std::expected<std::vector<std::string>, std::string> import_into_project(const fs::path& root, std::string_view dir,
                                                                         const std::vector<fs::path>& sources) {
  auto folder = prepare_target_folder(root, dir);
  if (!folder) return std::unexpected(folder.error());
  for (const auto& source : sources) {
    if (path_inside(folder->path, source)) return std::unexpected("cannot copy " + path_text(source) + " into itself");
  }
  auto opened = open_and_measure(sources);
  if (!opened) return std::unexpected(opened.error());
  for (const auto& source : sources) {
    if (auto named = check_source_name(source); !named) return std::unexpected(named.error());
  }
  auto copies = copy_sources(folder->fd.get(), folder->path, *opened);
  if (!copies) return std::unexpected(copies.error());
  std::vector<std::string> relative;
  for (const auto& copy : *copies) {
    auto text = project_relative_bytes(root, copy);
    if (!text) return std::unexpected("copied outside the project");
    relative.push_back(std::move(*text));
  }
  return relative;
}

std::expected<std::string, std::string> import_single_into_project(const fs::path& root, std::string_view dir,
                                                                   const fs::path& source) {
  auto copied = import_into_project(root, dir, {source});
  if (!copied) return std::unexpected(copied.error());
  if (copied->empty()) return std::unexpected("nothing was copied");
  return copied->front();
}

std::expected<std::vector<fs::path>, std::string> stash_dropped_paths(const fs::path& stash,
                                                                      const std::vector<fs::path>& sources) {
  auto opened = open_and_measure(sources);
  if (!opened) return std::unexpected(opened.error());
  if (sources.empty()) return std::vector<fs::path>{};
  for (const auto& source : sources) {
    if (auto named = check_source_name(source); !named) return std::unexpected(named.error());
  }
  auto dir = open_target_folder({}, stash);
  if (!dir) return std::unexpected("cannot copy " + path_text(sources.front().filename()) + ": " + dir.error());
  return copy_sources(dir->get(), stash, *opened);
}

}  // namespace q7
