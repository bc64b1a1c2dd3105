#include "browser/engine/upload_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "browser/data/replies.h"
#include "secrets/secret_paths.h"
#include "util/base64.h"
#include "util/unique_fd.h"

namespace q7::browser {

namespace fs = std::filesystem;

namespace {

// Files of the kernel's own file systems look regular but report no size and hold live process and machine
// state (a process's environment, its memory maps): never hand them to a page.
bool on_kernel_file_system(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return true;
  switch (static_cast<unsigned long>(st.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Opens `path` for reading when it is a plain file: a device, pipe or socket (opening one never waits, as the
// open does not block) or a kernel file is refused.
std::expected<UniqueFd, std::string> open_plain_file(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::unexpected(path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(path + " is a folder: only a file chooser takes folders — click the control that opens it");
  }
  if (!S_ISREG(st.st_mode) || on_kernel_file_system(file.get()))
    return std::unexpected(path + " is not a regular file");
  return file;
}

// Reads at most `cap` bytes of the open file; answers cap + 1 bytes when the file holds more.
std::expected<std::string, std::string> read_capped(int fd, uint64_t cap, const std::string& path) {
  std::string bytes;
  char buffer[1 << 16];
  while (bytes.size() <= cap) {
    size_t want = std::min<uint64_t>(sizeof buffer, cap + 1 - bytes.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(path + ": cannot read the file");
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace

std::string upload_mime_type(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::vector<std::pair<std::string_view, std::string_view>> types = {
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"md", "text/markdown"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  for (const auto& [e, type] : types) {
    if (e == ext) return std::string(type);
  }
  return "";
}

std::expected<void, std::string> check_upload_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::unexpected(std::string("pass files: [absolute paths]"));
  auto roots = protected_roots();
  for (const auto& path : paths) {
    if (path.empty() || path[0] != '/') return std::unexpected(path + " is not an absolute path");
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec)) || ec) return std::unexpected("no such file " + path);
    // A page never gets q7's own secrets or another tool's credentials, whatever the agent asks.
    if (auto secret = find_secret_stores(path, true, roots)) return std::unexpected(*secret);
    // A file chooser hands the page whatever the path holds: only folders and plain files go there.
    if (fs::is_directory(fs::status(path, ec))) continue;
    if (auto plain = open_plain_file(path); !plain) return std::unexpected(plain.error());
  }
  return {};
}

std::expected<Json, std::string> upload_file_records(const std::vector<std::string>& paths) {
  Json records = Json::array();
  uint64_t total = 0;
  const std::string too_large =
      "the files are over 50 MB together: hand them through the page's file chooser (click the control that opens it)";
  for (const auto& path : paths) {
    auto file = open_plain_file(path);
    if (!file) return std::unexpected(file.error());
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return std::unexpected(path + ": " + std::strerror(errno));
    if (total + static_cast<uint64_t>(st.st_size) > kUploadLimit) return std::unexpected(too_large);
    // The size a file reports is only a hint: the limit holds for the bytes actually read.
    auto bytes = read_capped(file->get(), kUploadLimit - total, path);
    if (!bytes) return std::unexpected(bytes.error());
    if (total + bytes->size() > kUploadLimit) return std::unexpected(too_large);
    total += bytes->size();
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    int64_t modified = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    auto name = fs::path(path).filename().string();
    records.push_back(
        {{"name", name}, {"type", upload_mime_type(name)}, {"modified", modified}, {"b64", base64_encode(*bytes)}});
  }
  return records;
}

}  // namespace q7::browser
