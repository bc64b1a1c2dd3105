/*
 * Reads project files by path, whole, by range, or as base64, and turns each failure into a
 * message that can be shown. A path is first resolved against the project root, then opened by way
 * of folder handles below that root; type and size come from the stat taken with the open, and the
 * bytes from the same descriptor. Whole-file reads test the size twice, before reading and after,
 * because a file can grow in between. Prototype assets and model parts enter by a stricter walk
 * that refuses dot names and symlinks, then join the common capped read.
 */
#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs/file_ops.h"
#include "fs/fs_internal.h"
#include "project/beneath.h"
#include "project/paths.h"
#include "util/base64.h"
#include "util/text_pieces.h"
#include "util/utf8.h"

namespace q7 {

namespace fs_detail {

std::string fs_error_text(std::string_view verb, std::string_view path, const Error& error) {
  return std::string(verb) + " " + std::string(path) + ": " + error.message;
}

std::string fs_errno_text(std::string_view verb, std::string_view path, int err) {
  return std::string(verb) + " " + std::string(path) + ": " + system_message(err);
}

std::expected<ParentHandle, std::string> open_guarded_parent(const fs::path& root, const fs::path& resolved,
                                                             std::string_view verb, std::string_view path) {
  auto root_fd = open_root_dir(root);
  if (!root_fd) return std::unexpected(fs_error_text(verb, path, root_fd.error()));
  auto parent = open_parent_beneath(root_fd->get(), root, resolved);
  if (!parent) {
    // A path that leads outside the root gets one fixed message, without the verb, the path or the
    // system's own error.
    if (is_outside_error(parent.error())) return std::unexpected(std::string(kPathOutsideProject));
    return std::unexpected(fs_error_text(verb, path, parent.error()));
  }
  return std::move(*parent);
}

std::expected<OpenedEntry, std::string> open_guarded_entry(const fs::path& root, const fs::path& resolved,
                                                           std::string_view verb, std::string_view path, bool folders) {
  // The root has no parent below itself to open it from, so it is handled apart. Without `folders`
  // the entry carries only its stat and no descriptor is put in it, so a caller must look at the
  // type before using `fd`.
  if (paths_equal(resolved, root)) {
    auto root_fd = open_root_dir(root);
    if (!root_fd) return std::unexpected(fs_error_text(verb, path, root_fd.error()));
    OpenedEntry entry;
    if (::fstat(root_fd->get(), &entry.st) != 0) return std::unexpected(fs_errno_text(verb, path, errno));
    if (!folders) return entry;
    auto folder = open_folders_beneath(root_fd->get(), root, root, false);
    if (!folder) return std::unexpected(fs_error_text(verb, path, folder.error()));
    entry.fd = std::move(*folder);
    return entry;
  }
  auto parent = open_guarded_parent(root, resolved, verb, path);
  if (!parent) return std::unexpected(parent.error());
  auto entry = open_entry_at(parent->dir.get(), parent->name, folders);
  if (!entry) return std::unexpected(fs_error_text(verb, path, entry.error()));
  return std::move(*entry);
}

std::expected<OpenedEntry, std::string> open_guarded_file(const fs::path& root, const fs::path& resolved,
                                                          std::string_view path) {
  auto entry = open_guarded_entry(root, resolved, "cannot read", path);
  if (!entry) return entry;
  // This must come before any use of the descriptor: the project root itself arrives here with a
  // stat only. Testing for a folder first also gives it a clearer message than the general one
  // below.
  if (S_ISDIR(entry->st.st_mode)) return std::unexpected(std::string(path) + " is a directory");
  if (!entry->is_file()) return std::unexpected(std::string(path) + " is not a regular file");
  return entry;
}

// Line ends 16 bytes at a time: each compare adds one to its byte's lane, and the lanes are summed every 255
// rounds, before one can overflow. Plain SSE2, so it needs no instruction a processor may lack.
uint64_t count_line_ends(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  uint64_t total = 0;
  const __m128i line_end = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (left >= 16) {
    // For 5000 bytes the first pass takes 255 rounds (4080 bytes), the second 57 (912 bytes), and
    // the last 8 bytes are left to the loop at the end.
    const size_t rounds = std::min<size_t>(left / 16, 255);
    __m128i lanes = zero;
    for (size_t r = 0; r < rounds; ++r, p += 16) {
      // A matching byte compares to 0xFF, which is -1, so subtracting the result adds one to that
      // lane.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), line_end));
    }
    // Summing against zero gives one total for each half of eight lanes. A total is at most 8 *
    // 255 = 2040, so the low 16 bits of each half hold all of it: word 0 and word 4.
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    total += static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) + static_cast<uint64_t>(_mm_extract_epi16(sums, 4));
    left -= rounds * 16;
  }
  for (; left > 0; --left, ++p) total += *p == '\n' ? 1 : 0;
  return total;
}

// Returns what was read when `limit` bytes are in or the file ends, whichever is first; the error
// is the errno value. Reaching the limit is not an error here, so callers that must notice a
// longer file ask for one byte more than they allow. `reserve` only sizes the first allocation and
// does not bound the read.
std::expected<std::string, int> read_up_to(int fd, uint64_t limit, uint64_t reserve) {
  std::string out;
  out.reserve(std::min(reserve, limit));
  char buffer[65536];
  while (out.size() < limit) {
    size_t want = std::min<uint64_t>(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      // A signal came before any byte was read, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Only zero means the end of the file; a read shorter than `want` just leads to another round.
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace fs_detail

using namespace fs_detail;

namespace {

std::string too_large(std::string_view path, std::string_view detail) {
  return std::string(path) + " is too large" + std::string(detail);
}

// Reads the whole opened file under `limit` and reports a file that grew past it.
FsResult read_all_capped(const OpenedEntry& file, std::string_view path, uint64_t limit, std::string_view detail) {
  // The extra byte tells a file of exactly `limit` bytes from a longer one. With a limit of 100, a
  // file that grew from 90 to 150 yields 101 bytes and is refused, while one of 100 yields 100 and
  // passes.
  auto bytes = read_up_to(file.fd.get(), limit + 1, static_cast<uint64_t>(file.st.st_size));
  if (!bytes) return std::unexpected(fs_errno_text("cannot read", path, bytes.error()));
  if (bytes->size() > limit) return std::unexpected(too_large(path, detail));
  return std::move(*bytes);
}

// Opens the guard's answer for `path`, a final link replaced by its target.
std::expected<OpenedEntry, std::string> open_target_file(const fs::path& root, std::string_view path) {
  auto resolved = resolve_project_target(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  return open_guarded_file(root, *resolved, path);
}

}  // namespace

std::expected<ProjectFile, std::string> open_project_file(const fs::path& root, std::string_view path) {
  auto resolved = resolve_project_target(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  auto file = open_guarded_file(root, *resolved, path);
  if (!file) return std::unexpected(file.error());
  // The length is the size at the time of opening; the file may have another by the time it is
  // read. The descriptor moves to the caller.
  return ProjectFile{*resolved, std::move(file->fd), static_cast<uint64_t>(file->st.st_size)};
}

std::expected<fs::path, std::string> resolve_prototype_asset(const fs::path& root, std::string_view path) {
  // Walked one name at a time on folder handles, so the attributes read are always those of the project's
  // own entries, even while a folder is being swapped for a link.
  auto root_fd = open_root_dir(root);
  if (!root_fd) return std::unexpected(fs_error_text("cannot read", path, root_fd.error()));
  UniqueFd folder;
  fs::path built = root;
  bool appended = false;
  for (std::string_view segment : path_names(path, "/")) {
    if (segment.starts_with('.') || segment.find('\\') != std::string_view::npos) {
      return std::unexpected(std::string(path) + ": not a prototype asset");
    }
    const std::string name(segment);
    const int at = folder ? folder.get() : root_fd->get();
    // For "a/b/c.png" the rounds are: stat `a` in the root; open `a`, stat `b` in it; open `b`,
    // stat `c.png` in it. The last name is never opened here, so it need not be a folder.
    if (appended) {
      // The previous name is a folder on the way: step into it.
      const std::string previous = built.filename().native();
      // O_NOFOLLOW with O_DIRECTORY makes this fail if the name has become a link or a file since
      // its stat in the round before.
      int next = ::openat(at, previous.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return std::unexpected(fs_errno_text("cannot read", path, errno));
      // From here on `at` may be the handle just replaced, which is why the stat below asks
      // `folder` again.
      folder.reset(next);
    }
    built /= name;
    appended = true;
    struct stat st;
    // Without AT_SYMLINK_NOFOLLOW the stat would describe the link's target, and the link test
    // below could never be true.
    if (::fstatat(folder ? folder.get() : root_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(fs_errno_text("cannot read", path, errno));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(path) + ": symlinks are not read for prototypes");
  }
  if (!appended) return std::unexpected(std::string(path) + ": not a file");
  // The guard only has a say here: its own path is dropped and the one built name by name is
  // returned.
  if (auto guarded = resolve_project_path(root, path); !guarded) return std::unexpected(guarded.error());
  return built;
}

FsResult read_file_capped(const fs::path& root, const fs::path& file, std::string_view path, uint64_t limit,
                          bool no_download) {
  // The noDownload probe is the attribute read that opening the entry makes anyway: only its failure shows.
  (void)no_download;
  auto opened = open_guarded_entry(root, file, "cannot read", path);
  if (!opened) return std::unexpected(opened.error());
  if (S_ISDIR(opened->st.st_mode)) return std::unexpected(std::string(path) + " is a directory");
  if (!opened->is_file()) return std::unexpected(std::string(path) + ": not a regular file");
  // Refuses by the recorded size before any byte is read; the capped read then catches growth
  // after this point.
  if (static_cast<uint64_t>(opened->st.st_size) > limit) return std::unexpected(too_large(path, ""));
  return read_all_capped(*opened, path, limit, "");
}

FsResult read_text_file(const fs::path& root, std::string_view path) {
  auto opened = open_target_file(root, path);
  if (!opened) return std::unexpected(opened.error());
  if (static_cast<uint64_t>(opened->st.st_size) > kTextReadLimit) return std::unexpected(too_large(path, " (> 5 MB)"));
  auto text = read_all_capped(*opened, path, kTextReadLimit, " (> 5 MB)");
  if (!text) return text;
  // A NUL is valid UTF-8, so the check below would let it through. Only the first 8192 bytes are
  // looked at: a NUL further on does not make the file binary.
  std::string_view window = std::string_view(*text).substr(0, 8192);
  if (window.find('\0') != std::string_view::npos) return std::unexpected(std::string(path) + " is a binary file");
  if (!is_valid_utf8(*text)) return std::unexpected(std::string(path) + " is a binary file (not UTF-8)");
  return text;
}

FsResult read_file_bytes(const fs::path& root, std::string_view path, std::optional<uint64_t> max_bytes,
                         bool no_download) {
  (void)no_download;  // see read_file_capped
  // `max_bytes` can lower the cap but not raise it; a value of 0 lets only an empty file through.
  uint64_t cap = max_bytes && *max_bytes < kByteReadLimit ? *max_bytes : kByteReadLimit;
  auto file = open_project_file(root, path);
  if (!file) return std::unexpected(file.error());
  if (file->length > cap) {
    return std::unexpected(
        too_large(path, " (" + std::to_string(file->length) + " bytes > " + std::to_string(cap) + ")"));
  }
  auto bytes = read_up_to(file->fd.get(), cap + 1, file->length);
  if (!bytes) return std::unexpected(fs_errno_text("cannot read", path, bytes.error()));
  // Reached when the file grew after it was opened. Reading stopped one byte past the cap, so the
  // message can give no full size.
  if (bytes->size() > cap) return std::unexpected(too_large(path, " (> " + std::to_string(cap) + " bytes)"));
  return std::move(*bytes);
}

FsResult read_file_range(const fs::path& root, std::string_view path, uint64_t offset, uint64_t length) {
  if (length > kRangeReadLimit) {
    return std::unexpected("range of " + std::to_string(length) + " bytes is too large (> 1048576)");
  }
  auto file = open_project_file(root, path);
  if (!file) return std::unexpected(file.error());
  // A range starting at or past the end is an empty success, not an error. This also keeps the
  // subtraction below from wrapping around.
  if (offset >= file->length || length == 0) return std::string();
  if (::lseek(file->fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(fs_errno_text("cannot read", path, errno));
  }
  // No extra byte is asked for, as a file going on past the range is normal. With 100 bytes in the
  // file, offset 90 and length 50, it reserves 10 and returns the 10 that are left.
  auto bytes = read_up_to(file->fd.get(), length, std::min(length, file->length - offset));
  if (!bytes) return std::unexpected(fs_errno_text("cannot read", path, bytes.error()));
  return std::move(*bytes);
}

FsResult read_file_base64(const fs::path& root, std::string_view path) {
  auto opened = open_target_file(root, path);
  if (!opened) return std::unexpected(opened.error());
  if (static_cast<uint64_t>(opened->st.st_size) > kBase64ReadLimit) {
    return std::unexpected(too_large(path, " (> 15 MB)"));
  }
  // The limit applies to the raw bytes; the encoded text is about a third longer, four characters
  // for every three bytes.
  auto bytes = read_all_capped(*opened, path, kBase64ReadLimit, " (> 15 MB)");
  if (!bytes) return bytes;
  return base64_encode(*bytes);
}

FsResult read_asset_file(const fs::path& root, std::string_view path, bool base64, bool no_download) {
  auto file = resolve_prototype_asset(root, path);
  if (!file) return std::unexpected(file.error());
  // `base64` decides both the cap and whether the content must be UTF-8, since encoded bytes can
  // be anything.
  auto bytes = read_file_capped(root, *file, path, base64 ? kBase64ReadLimit : kTextReadLimit, no_download);
  if (!bytes) return bytes;
  if (base64) return base64_encode(*bytes);
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string(path) + " is a binary file (not UTF-8)");
  return bytes;
}

FsResult read_model_part(const fs::path& root, std::string_view path, bool no_download) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  // Refuses names without a type: "mesh" has no dot, ".png" has nothing before it and "mesh."
  // nothing after it.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return std::unexpected(std::string(path) + ": not a model part type");
  }
  std::string type(name.substr(dot + 1));
  // Only ASCII letters are folded, whatever the locale: "parts/Tank.v2.PNG" gives "png", taken
  // after the last dot, and passes.
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kTypes[] = {"bin", "mtl", "png", "jpg", "jpeg", "gif", "bmp", "webp"};
  // The type is judged by name alone and before the disk is touched, so a wrong type is reported
  // even when the file does not exist.
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) {
    return std::unexpected(std::string(path) + ": not a model part type");
  }
  auto file = resolve_prototype_asset(root, path);
  if (!file) return std::unexpected(file.error());
  return read_file_capped(root, *file, path, kByteReadLimit, no_download);
}

}  // namespace q7
