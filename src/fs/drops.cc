/*
 * Backs the commands on dropped files: it remembers which window received which path, checks the
 * paths a command names against that record, and creates stash folders and files. A drop enters
 * through `record_dropped_paths`; later `check_dropped_paths` accepts a path by an allowed root or
 * by a grant. For a new project file, `prepare_target_folder` opens the folder beneath the root,
 * and `write_fresh_file_at` tries the names of `NameCandidates` on that handle until an exclusive
 * create succeeds. Working on the open handle keeps the steps in the same folder even if its path
 * is swapped meanwhile. The grants are the one shared state, under their own lock.
 */
#include "fs/drops.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "fs/drops_internal.h"
#include "fs/file_ops.h"
#include "project/beneath.h"
#include "project/paths.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/files.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7 {

// ---- grants ----

void DropGrants::add(std::string_view window, fs::path path, Clock::time_point at) {
  MutexLock lock(mutex_);
  auto it = grants_.find(window);
  if (it == grants_.end()) it = grants_.emplace(std::string(window), std::vector<Grant>{}).first;
  // Dropping a path again adds a second grant instead of changing the first; the later time then
  // keeps the path covered for longer.
  it->second.push_back(Grant{std::move(path), at});
}

bool DropGrants::covers(std::string_view window, const fs::path& path, Clock::time_point now) const {
  MutexLock lock(mutex_);
  auto it = grants_.find(window);
  if (it == grants_.end()) return false;
  return std::ranges::any_of(it->second, [&](const Grant& grant) {
    // The limit is exclusive: a drop at second 100 still covers at 699 and no longer at 700. A
    // grant stamped after `now` counts as fresh.
    bool fresh = grant.dropped_at > now || now - grant.dropped_at < kDropGrantLifetime;
    return fresh && path_inside(path, grant.path);
  });
}

void DropGrants::revoke_window_grants(std::string_view window) {
  MutexLock lock(mutex_);
  if (auto it = grants_.find(window); it != grants_.end()) grants_.erase(it);
}

void record_dropped_paths(DropGrants& grants, std::string_view window, const std::vector<std::string>& paths) {
  auto now = steady_now();
  for (const auto& text : paths) {
    fs::path path(text);
    // A relative path would be resolved against the process's working directory, which says
    // nothing about what the user dropped.
    if (!path.is_absolute()) continue;
    auto canonical = canonical_form(path);
    grants.add(window, canonical ? *canonical : path.lexically_normal(), now);
  }
}

std::expected<std::vector<fs::path>, std::string> check_dropped_paths(const std::vector<std::string>& paths,
                                                                      const std::vector<fs::path>& roots,
                                                                      const DropGrants& grants, std::string_view window,
                                                                      bool keep_final_link) {
  std::vector<fs::path> accepted;
  accepted.reserve(paths.size());
  for (const auto& text : paths) {
    const fs::path given(text);
    // The last name is kept only when it is a real name. A trailing slash, "." or ".." stands for
    // some other folder, so such a path is made canonical as a whole, even with `keep_final_link`.
    const bool named = keep_final_link && given.has_filename() && given.has_parent_path() && given.filename() != "." &&
                       given.filename() != "..";
    auto canonical = canonical_form(named ? given.parent_path() : given);
    if (canonical && named) *canonical /= given.filename();
    if (!canonical) return std::unexpected("cannot read " + text + ": " + canonical.error().message);
    bool inside = std::ranges::any_of(roots, [&](const fs::path& root) { return path_inside(*canonical, root); });
    // Grants are asked only for paths outside the roots. The clock is read for each path, so a
    // grant can run out between two paths of one call.
    if (!inside && !grants.covers(window, *canonical, steady_now())) {
      return std::unexpected(text + " was not dropped onto this window");
    }
    accepted.push_back(std::move(*canonical));
  }
  return accepted;
}

// ---- names ----

namespace {

// The code points of valid UTF-8 text.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of bytes that follow, which is right only for valid UTF-8, so
    // the caller repairs the text first. For C3 A9, `extra` is 1 and the value is (3 << 6) | 0x29
    // = 0xE9.
    int extra = byte < 0x80 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? byte : extra == 1 ? (byte & 0x1F) : extra == 2 ? (byte & 0x0F) : (byte & 0x07);
    for (int k = 1; k <= extra && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += 1 + extra;
  }
  return out;
}

void trim_white_space(std::u32string& text) {
  while (!text.empty() && is_unicode_space(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && is_unicode_space(text[start])) ++start;
  text.erase(0, start);
}

}  // namespace

std::string clean_drop_name(std::string_view name) {
  // Works on code points, not bytes, so that the cut at 200 cannot split a character.
  std::u32string chars = decode_utf8(to_valid_utf8(name));
  for (auto& c : chars) {
    if (c == '/' || c == ':' || c == '\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = '-';
  }
  trim_white_space(chars);
  size_t dots = 0;
  while (dots < chars.size() && chars[dots] == '.') ++dots;
  chars.erase(0, dots);
  // Removing full stops can uncover white space: ".. notes" becomes " notes" and only then
  // "notes".
  trim_white_space(chars);
  if (chars.empty()) return "Dropped file";
  if (chars.size() > 200) chars.resize(200);
  std::string out;
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

NameCandidates::NameCandidates(fs::path folder, std::string_view name) : folder_(std::move(folder)), name_(name) {
  size_t dot = name.rfind('.');
  std::string_view stem = name;
  // A full stop at the start does not begin an extension: ".env" is all stem. Only the last one
  // counts, so "a.tar.gz" continues as "a.tar 2.gz".
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension_ = std::string(name.substr(dot));
  }
  base_ = std::string(stem);
  size_t space = stem.rfind(' ');
  if (space != std::string_view::npos && space != 0) {
    auto number = read_u32(stem.substr(space + 1));
    // "photo 3" gives the base "photo" and starts at 4. A number below 2 belongs to the name, so
    // "photo 1.png" continues with "photo 1 2.png".
    if (number && *number >= 2) {
      base_ = std::string(stem.substr(0, space));
      // Widened before the addition, so the largest 32-bit number does not wrap to 0.
      start_ = uint64_t{*number} + 1;
    }
  }
}

std::optional<fs::path> NameCandidates::at(size_t index) const {
  if (index >= kMaxNameCandidates) return std::nullopt;
  if (index == 0) return folder_ / name_;
  // Index 1 yields `start_` itself. From the usual start of 2, the last index, 9999, gives the
  // number 10000.
  return folder_ / fmt::format("{} {}{}", base_, start_ + index - 1, extension_);
}

// ---- base64 ----

std::optional<std::string> decode_base64_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int count = 0;
  // Four characters of 6 bits fill 24 bits, which are written as 3 bytes; `bits` and `count` then
  // start again, so after the loop they hold just the unfinished group.
  for (char c : text) {
    if (c == '=') break;
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    int value = base64_digit(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  // A final group of 2 or 3 characters holds 1 or 2 whole bytes; the remaining bits are dropped.
  int whole = count * 6 / 8;
  // For "TWE=" `count` is 3, so 18 bits hold 2 whole bytes; the shifts 10 and 2 pick out "M" and
  // "a". A single leftover character has 6 bits and yields nothing.
  for (int k = 0; k < whole; ++k) out.push_back(static_cast<char>((bits >> (count * 6 - 8 * (k + 1))) & 0xFF));
  return out;
}

// ---- creating files and folders ----

namespace drops_detail {

// An empty `root` means there is no project to stay inside: the folder is then opened by its plain
// path, as `write_fresh_file` does.
std::expected<UniqueFd, std::string> open_target_folder(const fs::path& root, const fs::path& folder) {
  if (!root.empty()) {
    auto root_fd = open_root_dir(root);
    if (!root_fd) return std::unexpected(root_fd.error().message);
    auto fd = open_beneath(root_fd->get(), root, folder, O_RDONLY | O_DIRECTORY);
    if (!fd)
      return std::unexpected(is_outside_error(fd.error()) ? std::string(kPathOutsideProject) : fd.error().message);
    return std::move(*fd);
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_message(errno));
  return UniqueFd(fd);
}

std::expected<UniqueFd, int> create_new_file(int dir_fd, const std::string& name, mode_t mode) {
  int fd;
  do {
    // O_EXCL makes the check for a free name and the creation one step, so two writers cannot both
    // get the same name. An interrupted call is simply repeated.
    fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

}  // namespace drops_detail

namespace {

using namespace drops_detail;

// write_fresh_file on an open folder handle; `folder` names it in the answer.
std::expected<fs::path, std::string> write_fresh_file_at(int dir_fd, const fs::path& folder, std::string_view name,
                                                         std::string_view bytes) {
  NameCandidates candidates(folder, name);
  for (size_t i = 0;; ++i) {
    auto candidate = candidates.at(i);
    if (!candidate) return std::unexpected("no free name");
    std::string leaf = candidate->filename().string();
    auto file = create_new_file(dir_fd, leaf);
    if (!file) {
      // Only a taken name moves on to the next candidate; any other error, such as a full disk or
      // missing permission, is reported at once.
      if (file.error() == EEXIST) continue;
      return std::unexpected(system_message(file.error()));
    }
    int err = write_fully(file->get(), bytes);
    if (err == 0 && ::fsync(file->get()) != 0) err = errno;
    // `release` gives up ownership before the close, so the handle is not closed twice, and the
    // result of `close` is checked because some file systems report a failed write only there.
    if (err == 0 && ::close(file->release()) != 0) err = errno;
    if (err != 0) {
      // The partial file is removed through the folder handle, so the name is looked up in the
      // folder where the file was created. The error kept in `err` is the first one.
      file->reset();
      ::unlinkat(dir_fd, leaf.c_str(), 0);
      return std::unexpected(system_message(err));
    }
    return *candidate;
  }
}

}  // namespace

std::expected<fs::path, std::string> write_fresh_file(const fs::path& folder, std::string_view name,
                                                      std::string_view bytes) {
  auto dir = open_target_folder({}, folder);
  if (!dir) return std::unexpected(dir.error());
  return write_fresh_file_at(dir->get(), folder, name, bytes);
}

std::expected<fs::path, std::string> new_drop_stash_dir_in(const fs::path& drops_folder,
                                                           std::chrono::system_clock::time_point now) {
  std::error_code ec;
  // A missing drops folder, as on first use, makes the iterator fail and skips the clean-up; an
  // error halfway just ends it.
  for (fs::directory_iterator it(drops_folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // An entry dated after `now` is kept, since its age cannot be told.
    if (modified > now) continue;
    // Age is cut to whole seconds: 604800.9 s counts as 604800 and stays, 604801 s goes.
    if (std::chrono::floor<std::chrono::seconds>(now - modified) > kStashKeep) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  fs::path folder = drops_folder / fmt::format("{:x}", unique_name_token());
  // The clean-up may have left an error behind, which would otherwise be reported as a failure to
  // create the folder.
  ec.clear();
  fs::create_directories(drops_folder, ec);
  // Dropped content may be private: only the user may look into the stash.
  if (!ec) (void)::chmod(drops_folder.c_str(), 0700);
  // Unlike `create_directories`, `mkdir` fails when the folder already exists, so two drops cannot
  // end up sharing one stash folder.
  if (!ec && ::mkdir(folder.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) return std::unexpected("cannot create " + path_text(folder) + ": " + system_message(ec.value()));
  return folder;
}

std::expected<fs::path, std::string> new_drop_stash_dir() {
  auto cache = app_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return new_drop_stash_dir_in(*cache / "drops", system_now());
}

namespace drops_detail {

std::expected<TargetFolder, std::string> prepare_target_folder(const fs::path& root, std::string_view dir) {
  auto resolved = resolve_project_path(root, dir);
  if (!resolved) return std::unexpected(resolved.error());
  auto root_fd = open_root_dir(root);
  if (!root_fd) return std::unexpected("cannot open " + std::string(dir) + ": " + root_fd.error().message);
  // The root has no parent to look in beneath itself, and it is already known to be a folder, so
  // the check is left out for it.
  if (!paths_equal(*resolved, root)) {
    // An entry in the way that is no folder (a link included) is refused before anything is created.
    auto parent = open_parent_beneath(root_fd->get(), root, *resolved);
    struct stat st;
    if (parent && ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      return std::unexpected(std::string(dir) + " is not a folder");
    }
    // Other failures to open the parent are passed over here: it may just be missing, and the next
    // step creates folders on the way.
    if (!parent && is_outside_error(parent.error())) return std::unexpected(std::string(kPathOutsideProject));
  }
  auto folder = open_folders_beneath(root_fd->get(), root, *resolved, true);
  if (!folder) {
    if (is_outside_error(folder.error())) return std::unexpected(std::string(kPathOutsideProject));
    return std::unexpected("cannot create " + std::string(dir) + ": " + folder.error().message);
  }
  return TargetFolder{*resolved, std::move(*folder)};
}

}  // namespace drops_detail

std::expected<std::string, std::string> write_new_project_file(const fs::path& root, std::string_view dir,
                                                               std::string_view name, std::string_view bytes) {
  // Checked before the folder is prepared, so a refused file leaves no new folders behind.
  if (bytes.size() > kDropBytesLimit) return std::unexpected(std::string(kDropTooLarge));
  auto folder = prepare_target_folder(root, dir);
  if (!folder) return std::unexpected(folder.error());
  auto written = write_fresh_file_at(folder->fd.get(), folder->path, clean_drop_name(name), bytes);
  if (!written) return std::unexpected("cannot write " + std::string(name) + ": " + written.error());
  auto relative = project_relative_text(root, *written);
  if (!relative) return std::unexpected("written outside the project");
  return *relative;
}

std::expected<std::string, std::string> replace_project_file(const fs::path& root, std::string_view dir,
                                                             std::string_view name, std::string_view bytes) {
  if (bytes.size() > kDropBytesLimit) return std::unexpected(std::string(kDropTooLarge));
  // The name is refused rather than cleaned: a cleaned name could replace a different file from
  // the one the caller meant.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected("not a file name: " + std::string(name));
  }
  while (dir.starts_with('/')) dir.remove_prefix(1);
  while (dir.ends_with('/')) dir.remove_suffix(1);
  // With the outer slashes gone, "/docs/" and "a.txt" join as "docs/a.txt", while "" or "/" gives
  // just "a.txt". The caller gets this text back.
  std::string relative = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
  auto written = write_project_file(root, relative, bytes);
  if (!written) return std::unexpected(written.error());
  return relative;
}

}  // namespace q7
