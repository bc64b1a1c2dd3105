#include "browser/data/download_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "util/files.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Cuts at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view trim_name(std::string_view name) {
  while (!name.empty() && (name.front() == '.' || is_blank(name.front()))) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '.' || is_blank(name.back()))) name.remove_suffix(1);
  return name;
}

// Code points that make a name show other than it is: C0 and C1 controls, DEL, the bidirectional marks,
// embeddings, overrides and isolates, and the line and paragraph separators.
bool is_misleading_char(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

// The code point of the well-formed UTF-8 sequence `bytes`.
char32_t download_code_point(std::string_view bytes) {
  auto b0 = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1) return b0;
  char32_t c = b0 & (0x7F >> bytes.size());
  for (size_t k = 1; k < bytes.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3F);
  return c;
}

// Every misleading character and every byte that is not part of well-formed UTF-8 becomes "-".
std::string replace_misleading(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t length = utf8_sequence_length(name, i);
    if (length == 0 || is_misleading_char(download_code_point(name.substr(i, length)))) {
      out += '-';
      i += length == 0 ? 1 : length;
    } else {
      out.append(name, i, length);
      i += length;
    }
  }
  return out;
}

// Where a long name's kept extension starts: its last extension when that is short, with a ".tar" before it
// ("x.tar.gz"); none for a name without one (or whose first dot is its only one).
std::optional<size_t> kept_extension_start(std::string_view name) {
  constexpr size_t kMaxExtension = 20;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtension) return std::nullopt;
  if (dot > 4) {
    std::string inner(name.substr(dot - 4, 4));
    for (char& c : inner) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (inner == ".tar") return dot - 4;
  }
  return dot;
}

// A name of at most `kDownloadCleanNameMax` bytes: the stem is cut, the extension stays.
std::string fit_download_name(std::string_view name) {
  if (name.size() <= kDownloadCleanNameMax) return std::string(name);
  auto ext_start = kept_extension_start(name);
  std::string_view ext = ext_start ? name.substr(*ext_start) : std::string_view();
  std::string_view stem = name.substr(0, ext_start.value_or(name.size()));
  stem = cut_utf8(stem, kDownloadCleanNameMax - ext.size());
  while (!stem.empty() && (stem.back() == '.' || is_blank(stem.back()))) stem.remove_suffix(1);
  return std::string(stem) + std::string(ext);
}

// "stem n.ext": the extension from the last dot unless that dot is the name's first character.
std::string numbered(std::string_view name, int n) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + " " + std::to_string(n);
  return std::string(name.substr(0, dot)) + " " + std::to_string(n) + std::string(name.substr(dot));
}

// No entry at `path`; one that cannot be checked counts as taken.
bool is_free(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string errno_text(std::string_view what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

std::expected<void, std::string> private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("cannot create", path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_text("cannot read", path));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(path.string() + " is not a folder");
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(errno_text("cannot protect", path));
  }
  return {};
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of `size` bytes of `from` to `to`: in the kernel where the file systems allow it, else by reads and
// writes. Answers false (errno set) on any failure, a short source included.
bool copy_bytes(int from, int to, off_t size) {
  off_t copied = 0;
  while (copied < size) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(size - copied), 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  std::array<char, 1 << 16> buffer;
  while (copied < size) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
    copied += n;
  }
  if (copied != size) {
    errno = EIO;  // the file changed under the copy
    return false;
  }
  return true;
}

// Copies the regular file `from` to the new hidden file `temp` and flushes it to the disk. The temporary name
// is one the stale-file sweep recognises, so a copy cut short by a crash does not stay for good.
std::expected<void, std::string> copy_to_new_file(const fs::path& from, const fs::path& temp) {
  FdCloser source{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (source.fd < 0) return std::unexpected(errno_text("cannot read", from));
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) return std::unexpected(errno_text("cannot read", from));
  if (!S_ISREG(st.st_mode)) return std::unexpected(from.string() + " is not a regular file");
  FdCloser target{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (target.fd < 0) return std::unexpected(errno_text("cannot create", temp));
  bool ok = copy_bytes(source.fd, target.fd, st.st_size) && ::fchmod(target.fd, 0644) == 0 && ::fsync(target.fd) == 0;
  int closed = ::close(std::exchange(target.fd, -1));
  if (!ok || closed != 0) {
    auto error = errno_text("cannot copy the download to", temp);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

// The move between file systems: copy to a hidden file beside the target, flush, give it the first free name
// without replacing anything, flush the folder, and only then delete the source. Until the copy has its name
// on the disk the source stays, so no failure on the way can lose the file.
std::expected<fs::path, std::string> copy_download_into(const fs::path& from, const fs::path& folder,
                                                        const std::string& clean) {
  auto temp = folder / atomic_temp_name(clean.substr(0, 200));
  if (auto copied = copy_to_new_file(from, temp); !copied) return std::unexpected(copied.error());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = unique_download_path(folder, clean);
    if (!path) break;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path->c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder(folder);
      ::unlink(from.c_str());  // a source left behind is deleted with the staging folder at the next start
      return path;
    }
    if (errno != EEXIST) {
      auto error = errno_text("cannot move the download to", *path);
      ::unlink(temp.c_str());
      return std::unexpected(error);
    }
  }
  ::unlink(temp.c_str());
  return std::unexpected("no free name for " + clean + " in " + folder.string());
}

}  // namespace

std::string clean_download_name(std::string_view suggested) {
  size_t slash = suggested.find_last_of("/\\");
  std::string name = replace_misleading(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
  std::string fitted = fit_download_name(trim_name(name));
  std::string_view cleaned = trim_name(fitted);
  return cleaned.empty() ? "download" : std::string(cleaned);
}

std::expected<fs::path, std::string> unique_download_path(const fs::path& folder, std::string_view name) {
  if (is_free(folder / std::string(name))) return folder / std::string(name);
  for (int n = 2; n <= kDownloadNumberMax; ++n) {
    auto candidate = folder / numbered(name, n);
    if (is_free(candidate)) return candidate;
  }
  return std::unexpected("no free name for " + std::string(name) + " in " + folder.string());
}

std::expected<void, std::string> claim_download_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text("cannot claim", path));
  int mode_set = ::fchmod(fd, 0644);  // the umask must not make a download unreadable to the user's tools
  ::close(fd);
  if (mode_set != 0) return std::unexpected(errno_text("cannot set the mode of", path));
  return {};
}

std::expected<fs::path, std::string> claim_unique_download(const fs::path& folder, std::string_view name) {
  std::string clean = clean_download_name(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = unique_download_path(folder, clean);
    if (!path) return path;
    auto claimed = claim_download_file(*path);
    if (claimed) return path;
    if (errno != EEXIST) return std::unexpected(claimed.error());
  }
  return std::unexpected("no free name for " + clean + " in " + folder.string());
}

std::expected<fs::path, std::string> move_download_into(const fs::path& from, const fs::path& folder,
                                                        std::string_view name) {
  std::string clean = clean_download_name(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = unique_download_path(folder, clean);
    if (!path) return path;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path->c_str(), RENAME_NOREPLACE) == 0) return path;
    if (errno == EXDEV) return copy_download_into(from, folder, clean);
    if (errno != EEXIST) return std::unexpected(errno_text("cannot move the download to", *path));
  }
  return std::unexpected("no free name for " + clean + " in " + folder.string());
}

std::expected<fs::path, std::string> make_pending_folder(const fs::path& data_dir, std::string_view id) {
  bool plain = !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!plain) return std::unexpected("not a download id: " + std::string(id));
  auto pending = data_dir / "downloads-pending";
  if (auto made = private_folder(pending); !made) return std::unexpected(made.error());
  auto folder = pending / std::string(id);
  if (auto made = private_folder(folder); !made) return std::unexpected(made.error());
  return folder;
}

}  // namespace q7::browser
