#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "util/log.h"
#include "util/mutex.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

// The application's one listener, installed by `SetAsideWatch`; read by every thread that sets a store aside.
struct SetAsideListenerSlot {
  Mutex mutex;
  std::shared_ptr<const SetAsideListener> listener Q7_GUARDED_BY(mutex);
};

SetAsideListenerSlot& set_aside_listener_slot() {
  static SetAsideListenerSlot slot;
  return slot;
}

std::shared_ptr<const SetAsideListener> current_set_aside_listener() {
  auto& slot = set_aside_listener_slot();
  MutexLock guard(slot.mutex);
  return slot.listener;
}

std::shared_ptr<const SetAsideListener> swap_set_aside_listener(std::shared_ptr<const SetAsideListener> next) {
  auto& slot = set_aside_listener_slot();
  MutexLock guard(slot.mutex);
  std::swap(slot.listener, next);
  return next;
}

std::atomic<uint64_t> name_token_counter{0};

Result<void> write_all(int fd, std::string_view content, const fs::path& path) {
  if (write_fully(fd, content) != 0) return std::unexpected(last_errno_error(path.string()));
  return {};
}

}  // namespace

int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_errno_error(path.string()));
  std::string content;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno_error(path.string()));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

uint64_t unique_name_token() {
  using namespace std::chrono;
  auto since_epoch = system_clock::now().time_since_epoch();
  uint64_t nanos = since_epoch.count() < 0 ? 0 : static_cast<uint64_t>(duration_cast<nanoseconds>(since_epoch).count());
  uint64_t counter = name_token_counter.fetch_add(1);
  uint64_t pid = static_cast<uint64_t>(::getpid());
  return nanos ^ (counter * 0x9E3779B97F4A7C15ULL) ^ (pid << 32);
}

bool is_pipe_or_socket(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

bool is_atomic_temp_name(std::string_view file_name) {
  return file_name.starts_with('.') && file_name.find(".q7tmp-") != std::string_view::npos;
}

namespace {

// A name the atomic write itself makes: "." + target name + ".q7tmp-" + 1 to 16 lower-case hex digits, and
// nothing else. A user's file that merely carries the marker is not ours to remove.
bool is_own_temp_name(std::string_view name, std::string_view prefix) {
  if (!is_atomic_temp_name(name) || (!prefix.empty() && !name.starts_with(prefix))) return false;
  constexpr std::string_view kMarker = ".q7tmp-";
  size_t marker = name.rfind(kMarker);
  if (marker == 0) return false;
  std::string_view digits = name.substr(marker + kMarker.size());
  return !digits.empty() && digits.size() <= 16 &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

size_t name_limit(int dir_fd) {
  const long limit = ::fpathconf(dir_fd, _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

}  // namespace

std::string atomic_temp_prefix(std::string_view target_name, size_t name_max) {
  constexpr size_t kMarkerAndToken = 1 + std::string_view(".q7tmp-").size() + 16;
  if (target_name.size() + kMarkerAndToken <= name_max) return fmt::format(".{}.q7tmp-", target_name);
  uint64_t hash = 0xcbf29ce484222325;  // FNV-1a: the same name gives the same stem in every process
  for (unsigned char c : target_name) hash = (hash ^ c) * 0x100000001b3;
  return fmt::format(".{:016x}.q7tmp-", hash);
}

size_t sweep_stale_temp_files(const fs::path& dir, std::string_view target_name, std::chrono::seconds min_age) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return 0;
  return sweep_stale_temp_files_at(dir_fd.get(), target_name, min_age);
}

size_t sweep_stale_temp_files_at(int dir_fd, std::string_view target_name, std::chrono::seconds min_age) {
  UniqueFd listing_fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::unique_ptr<DIR, int (*)(DIR*)> listing(listing_fd ? ::fdopendir(listing_fd.get()) : nullptr, ::closedir);
  if (!listing) return 0;
  (void)listing_fd.release();  // the listing owns it now
  const std::string prefix = target_name.empty() ? std::string() : atomic_temp_prefix(target_name, name_limit(dir_fd));
  const time_t cutoff = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - min_age);
  const uid_t self = ::geteuid();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (!is_own_temp_name(name, prefix)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == self && st.st_mtim.tv_sec <= cutoff) stale.emplace_back(name);
  }
  size_t removed = 0;
  for (const auto& name : stale) removed += ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 1 : 0;
  return removed;
}

Result<void> make_directories(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = make_directories(dir.parent_path(), 0777); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(last_errno_error(dir.string()));
  if (!fs::is_directory(dir, ec)) return std::unexpected(errno_error(ENOTDIR, dir.string()));
  return {};
}

std::string atomic_temp_name(std::string_view target_name, size_t name_max) {
  return fmt::format("{}{:x}", atomic_temp_prefix(target_name, name_max), unique_name_token());
}

void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

namespace {

// The staging and rename of an atomic write; `fill` writes the content into the staged file.
Result<void> atomic_write_with(int dir_fd, const std::string& name, const AtomicWriteOptions& options,
                               std::string_view shown_dir,
                               const std::function<Result<void>(int fd, const std::string& shown)>& fill) {
  const auto shown = [&](const std::string& entry) {
    return shown_dir.empty() ? entry : (fs::path(shown_dir) / entry).string();
  };
  sweep_stale_temp_files_at(dir_fd, name);
  const std::string temp = atomic_temp_name(name, name_limit(dir_fd));
  // A replaced file keeps its permission bits: a private file must not become world-readable by being saved.
  struct stat existing {};
  bool replacing = ::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode);
  UniqueFd fd(
      ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.new_file_mode));
  if (!fd) return std::unexpected(last_errno_error(shown(temp)));

  auto fail = [&](Error error) -> Result<void> {
    fd.reset();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  std::optional<mode_t> final_mode = options.force_mode;
  if (!final_mode && replacing) final_mode = existing.st_mode & 07777;
  if (final_mode && ::fchmod(fd.get(), *final_mode) != 0) return fail(last_errno_error(shown(temp)));
  if (auto written = fill(fd.get(), shown(temp)); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(last_errno_error(shown(temp)));
  if (::close(fd.release()) != 0) return fail(last_errno_error(shown(temp)));
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return fail(last_errno_error(shown(name)));
  ::fsync(dir_fd);  // best effort: the rename has happened either way
  return {};
}

// Copies the whole of `source` from its start, a piece at a time.
Result<void> copy_all(int source, int target, const std::string& shown) {
  std::vector<char> piece(1 << 20);
  for (off_t at = 0;;) {
    ssize_t got = ::pread(source, piece.data(), piece.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_errno_error(shown));
    if (got == 0) return {};
    if (auto written = write_all(target, std::string_view(piece.data(), static_cast<size_t>(got)), shown); !written) {
      return written;
    }
    at += got;
  }
}

}  // namespace

Result<void> atomic_write_at(int dir_fd, const std::string& name, std::string_view content,
                             const AtomicWriteOptions& options, std::string_view shown_dir) {
  return atomic_write_with(dir_fd, name, options, shown_dir,
                           [&](int fd, const std::string& shown) { return write_all(fd, content, shown); });
}

namespace {

// The target's folder, made when missing and opened, for a write staged beside the target.
Result<UniqueFd> target_folder(const fs::path& target) {
  if (!target.has_parent_path() || !target.has_filename() || target == target.root_path()) {
    return std::unexpected(Error::invalid_input("target has no parent"));
  }
  const fs::path dir = target.parent_path();
  if (auto made = make_directories(dir); !made) return std::unexpected(made.error());
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(last_errno_error(dir.string()));
  return dir_fd;
}

}  // namespace

Result<void> atomic_copy_file(const fs::path& target, int source_fd, const AtomicWriteOptions& options) {
  auto dir_fd = target_folder(target);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  return atomic_write_with(dir_fd->get(), target.filename().string(), options, target.parent_path().string(),
                           [&](int fd, const std::string& shown) { return copy_all(source_fd, fd, shown); });
}

Result<void> atomic_write_file(const fs::path& target, std::string_view content, const AtomicWriteOptions& options) {
  auto dir_fd = target_folder(target);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  return atomic_write_at(dir_fd->get(), target.filename().string(), content, options, target.parent_path().string());
}

namespace {

// Renames `path` to "<stem>-<n><extension>" for the first n (1 meaning no number) whose name is free.
Result<fs::path> move_to_free_name(const fs::path& path, const std::string& stem, const std::string& extension) {
  for (int attempt = 1; attempt < 1000; ++attempt) {
    std::string name = attempt == 1 ? stem + extension : fmt::format("{}-{}{}", stem, attempt, extension);
    fs::path aside = path.parent_path() / name;
    // RENAME_NOREPLACE: two stores set aside in the same millisecond must not overwrite each other.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::unexpected(last_errno_error(path.string()));
  }
  return std::unexpected(errno_error(EEXIST, path.string()));
}

}  // namespace

Result<fs::path> move_aside(const fs::path& path, std::string_view infix) {
  using namespace std::chrono;
  auto ms = std::max<int64_t>(0, duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  return move_to_free_name(path, fmt::format("{}{}{}", path.stem().string(), infix, ms), path.extension().string());
}

Result<fs::path> set_aside_unreadable(const fs::path& path, std::string_view problem, const SetAsideOptions& options) {
  Result<fs::path> moved = std::unexpected(Error::invalid_input(""));
  if (options.name.empty()) {
    moved = move_aside(path, options.infix);
  } else {
    const fs::path name(options.name);
    moved = move_to_free_name(path, name.stem().string(), name.extension().string());
  }
  if (!moved && moved.error().sys_errno == ENOENT) return moved;
  log("{}{}; {}{}", options.log_prefix, problem, set_aside_outcome(moved, path), options.then);
  if (moved) {
    if (auto listener = current_set_aside_listener()) (*listener)(path, *moved);
  }
  return moved;
}

SetAsideWatch::SetAsideWatch(SetAsideListener listener)
    : previous_(swap_set_aside_listener(std::make_shared<const SetAsideListener>(std::move(listener)))) {}

SetAsideWatch::~SetAsideWatch() { swap_set_aside_listener(std::move(previous_)); }

std::string set_aside_outcome(const Result<fs::path>& moved, const fs::path& path) {
  return moved ? "kept as " + moved->string() : "left at " + path.string();
}

}  // namespace q7
