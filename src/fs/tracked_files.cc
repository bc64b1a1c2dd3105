/*
 * Reads a Git index straight from its bytes and answers which paths it tracks, either all of them
 * or only those with a bulky folder name among their components. `read` finds the index through an
 * open folder and hands its bytes to `parse`, which rebuilds each path and stores those under
 * `below` relative to it. The stored list is sorted, and both lookups need that order for their
 * binary search. An index that cannot be read or parsed gives an empty list, so "not tracked" can
 * also mean "not known".
 */
#include "fs/tracked_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "fs/fs_internal.h"
#include "fs/ignore_rules.h"
#include "project/beneath.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

// An index of 200 MB is over a million files; one larger is not read.
constexpr uint64_t kIndexLimit = 512ull * 1048576;
constexpr size_t kEntryFixed = 62;  // times, ids, mode, sizes, a SHA-1 object name, flags
constexpr uint16_t kExtendedFlag = 0x4000;
constexpr uint16_t kNameMask = 0x0fff;

uint32_t big_endian_32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

uint16_t big_endian_16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                               static_cast<unsigned char>(bytes[at + 1]));
}

// Git's variable-length number of version 4 (each continuation adds one before shifting).
std::optional<uint64_t> index_varint(std::string_view bytes, size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  auto c = static_cast<unsigned char>(bytes[at++]);
  uint64_t value = c & 0x7f;
  while ((c & 0x80) != 0) {
    if (at >= bytes.size() || value > (UINT64_MAX >> 8)) return std::nullopt;
    c = static_cast<unsigned char>(bytes[at++]);
    // The added one gives each length its own range: 0x7f is 127, and 0x80 0x00 is ((0 + 1) << 7)
    // | 0 = 128.
    value = ((value + 1) << 7) | (c & 0x7f);
  }
  return value;
}

bool in_bulky_folder(std::string_view path) {
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    if (is_bulky_folder_name(path.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  // The last component counts too, so an entry that itself bears a bulky name is kept.
  return is_bulky_folder_name(path.substr(start));
}

// The index's file: ".git/index" below the root, or "index" in the folder a ".git" file names.
std::optional<std::string> read_index(int root_fd) {
  auto read_all = [](int fd) -> std::optional<std::string> {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kIndexLimit) {
      return std::nullopt;
    }
    auto bytes = fs_detail::read_up_to(fd, kIndexLimit, static_cast<uint64_t>(st.st_size));
    return bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
  };
  if (auto index = open_relative_beneath(root_fd, ".git/index", O_RDONLY | O_NOFOLLOW)) return read_all(index->get());
  auto link = open_relative_beneath(root_fd, ".git", O_RDONLY | O_NOFOLLOW);
  if (!link) return std::nullopt;
  auto text = read_all(link->get());
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  // Skips the 8 characters of "gitdir: " and stops at the line end; without one, `substr` clamps
  // the huge count to the end of the text.
  std::string folder = text->substr(8, text->find_first_of("\r\n") - 8);
  if (folder.empty()) return std::nullopt;
  std::filesystem::path index = std::filesystem::path(folder) / "index";
  if (index.is_relative()) {
    // A relative folder is meant from the root, not from the process's working directory, so it is
    // resolved through the open descriptor.
    index = std::filesystem::path("/proc/self/fd") / std::to_string(root_fd) / index;
  }
  // Non-blocking, so that opening a pipe does not wait for a writer; `read_all` then refuses what
  // is not a regular file.
  UniqueFd fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return fd ? read_all(fd.get()) : std::nullopt;
}

}  // namespace

BulkyTracked BulkyTracked::parse(std::string_view index, std::string_view below, bool all) {
  BulkyTracked out;
  const std::string prefix = below.empty() ? std::string() : std::string(below) + "/";
  if (index.size() < 12 || index.substr(0, 4) != "DIRC") return out;
  const uint32_t version = big_endian_32(index, 4);
  const uint32_t count = big_endian_32(index, 8);
  if (version < 2 || version > 4) return out;
  std::string path;
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    // Entries have no marker to resume from, so damage anywhere drops the whole list instead of
    // returning part of it.
    if (at + kEntryFixed > index.size()) return {};
    const uint16_t flags = big_endian_16(index, at + kEntryFixed - 2);
    const size_t fixed = kEntryFixed + (version >= 3 && (flags & kExtendedFlag) != 0 ? 2 : 0);
    size_t name = at + fixed;
    if (version == 4) {
      auto removed = index_varint(index, name);
      if (!removed || *removed > path.size()) return {};
      // Version 4 stores a path as a cut from the previous one plus a suffix: after "src/a.cc",
      // removing 4 and appending "b.cc" gives "src/b.cc".
      path.resize(path.size() - *removed);
    } else {
      path.clear();
    }
    const size_t end = index.find('\0', name);
    if (end == std::string_view::npos) return {};
    path.append(index.substr(name, end - name));
    if (version == 4) {
      at = end + 1;
    } else {
      // The flags hold the name's length in 12 bits; 0xfff stands for that length or more, so only
      // smaller values can be checked against the NUL found.
      if ((flags & kNameMask) != kNameMask && (flags & kNameMask) != end - name) return {};
      // With 62 fixed bytes, a 9-byte name gives 79, rounded down to 72 (one NUL), and a 10-byte
      // name gives 80 (eight).
      at += (fixed + (end - name) + 8) & ~size_t{7};  // the entry padded with one to eight NULs
    }
    // Filtered only after `path` is rebuilt, since the next version 4 entry builds on it even when
    // this one is skipped.
    if (!path.starts_with(prefix)) continue;
    std::string_view inner = std::string_view(path).substr(prefix.size());
    if (all || in_bulky_folder(inner)) out.paths_.emplace_back(inner);
  }
  std::sort(out.paths_.begin(), out.paths_.end());
  out.paths_.erase(std::unique(out.paths_.begin(), out.paths_.end()), out.paths_.end());  // merge stages
  return out;
}

BulkyTracked BulkyTracked::read(int repo_fd, std::string_view below, bool all) {
  auto index = read_index(repo_fd);
  return index ? parse(*index, below, all) : BulkyTracked{};
}

std::optional<std::filesystem::path> BulkyTracked::repository_top(const std::filesystem::path& folder) {
  for (std::filesystem::path at = folder; at.is_absolute(); at = at.parent_path()) {
    struct stat st;
    if (::lstat((at / ".git").c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return at;
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

bool BulkyTracked::tracks(std::string_view path) const {
  return std::binary_search(paths_.begin(), paths_.end(), path, std::less<>{});
}

bool BulkyTracked::tracks_below(std::string_view folder) const {
  // The slash keeps siblings out: for "dist", the search passes "dist-old/x", which sorts before
  // "dist/", and lands on "dist/a.js" if that is tracked.
  std::string prefix = std::string(folder) + "/";
  auto it = std::lower_bound(paths_.begin(), paths_.end(), prefix, std::less<>{});
  return it != paths_.end() && it->starts_with(prefix);
}

}  // namespace q7
