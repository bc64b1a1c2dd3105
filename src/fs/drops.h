// Dropped files: the grants of paths dropped onto windows, the stash folders, and the rules every command on
// dropped files shares (which paths a window may name, how new entries are named, the lenient base64 reader).
//
// A path dropped onto a window from the file manager is granted to that window for 600 seconds (by the test
// clock of core/clock.h); the grant covers the path and everything inside it. The commands on dropped files
// accept a path when its canonical form lies inside one of the roots the caller allows or under a valid grant
// of the calling window.
//
// New entries never replace anything: a taken name is numbered ("photo 2.png" after "photo.png"), and the
// file system decides which name is free (files are created exclusively).
//
// Threads: `DropGrants` may be used from any thread; its lock is held for one map operation only, never
// across a file-system call. The free functions keep no state; all but the pure text helpers touch the file
// system and belong on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.h"

namespace q7 {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kDropGrantLifetime{600};
/// One file handed over as bytes may hold at most 64 MiB; its base64 text at most this many characters.
inline constexpr uint64_t kDropBytesLimit = 67108864;
inline constexpr uint64_t kDropBase64Limit = 89478492;
inline constexpr std::string_view kDropTooLarge = "file too large (more than 64 MB)";
/// How many names (the wanted one included) a new entry tries before "no free name".
inline constexpr size_t kMaxNameCandidates = 10000;
/// Stash folders older than this are removed by the next stash call.
inline constexpr std::chrono::seconds kStashKeep{604800};

/// The paths dropped onto each window, with the time of each drop.
class DropGrants {
 public:
  using Clock = std::chrono::steady_clock;

  /// Records `path` (canonical) as dropped onto `window` at `at`.
  void add(std::string_view window, fs::path path, Clock::time_point at);

  /// True when a grant of `window` made less than 600 s before `now` (or stamped after `now`) covers the
  /// canonical `path`: the granted path itself or anything inside it, by components.
  bool covers(std::string_view window, const fs::path& path, Clock::time_point now) const;

  /// The window clean-up: forgets every grant of `window`. Other windows are untouched.
  void revoke_window_grants(std::string_view window);

 private:
  struct Grant {
    fs::path path;
    Clock::time_point dropped_at;
  };
  mutable Mutex mutex_;
  std::map<std::string, std::vector<Grant>, std::less<>> grants_ Q7_GUARDED_BY(mutex_);  // guarded by mutex_
};

/// The operating system's drop onto `window`: records each absolute path in its canonical form (as given
/// when it has none) with the current time of the test clock. Relative paths are ignored.
void record_dropped_paths(DropGrants& grants, std::string_view window, const std::vector<std::string>& paths);

/// The canonical forms of `paths`, in order, when each lies inside one of `roots` or under a valid grant of
/// `window`. The first failure ends the check: "cannot read <path>: <error>" (no canonical form) or
/// "<path> was not dropped onto this window", the path as sent. With `keep_final_link`, a path's last name stays
/// as it is (only its folder is made canonical), so that a symbolic link is seen as the link it is.
std::expected<std::vector<fs::path>, std::string> check_dropped_paths(const std::vector<std::string>& paths,
                                                                      const std::vector<fs::path>& roots,
                                                                      const DropGrants& grants, std::string_view window,
                                                                      bool keep_final_link = false);

/// A name from the interface made safe as one file name: "/", ":", "\" and control characters become "-",
/// white space is trimmed, leading full stops go, an empty result becomes "Dropped file", at most 200
/// characters remain.
std::string clean_drop_name(std::string_view name);

/// The names a new entry called `name` tries in `folder`, in order: the name itself, then "<base> <n><ext>"
/// ("photo 2.png", "photo 3.png"; "photo 3.png" continues with "photo 4.png").
class NameCandidates {
 public:
  NameCandidates(fs::path folder, std::string_view name);
  /// Candidate `index` (0 is the wanted name); none once `kMaxNameCandidates` are used up.
  std::optional<fs::path> at(size_t index) const;

 private:
  fs::path folder_;
  std::string name_;
  std::string base_;
  std::string extension_;
  uint64_t start_ = 2;
};

/// Base64 of the standard alphabet; white space is skipped, the first "=" ends the input, any other
/// character makes the text invalid (none). Leftover bits at the end are dropped.
std::optional<std::string> decode_base64_lenient(std::string_view text);

/// Creates `bytes` as a new file in `folder` under the first free candidate of `name`, flushed to the disk.
/// Answers the created path; fails with the system's error text or "no free name". A failed write leaves
/// no file.
std::expected<fs::path, std::string> write_fresh_file(const fs::path& folder, std::string_view name,
                                                      std::string_view bytes);

/// A new empty stash folder "<cache>/drops/<hex token>"; first removes entries of "drops" whose last write
/// lies more than 7 days back (failures ignored). Errors: "cannot resolve cache dir: ...",
/// "cannot create <path>: <error>".
std::expected<fs::path, std::string> new_drop_stash_dir();
/// The same inside `drops_folder` at the wall-clock time `now` (tests).
std::expected<fs::path, std::string> new_drop_stash_dir_in(const fs::path& drops_folder,
                                                           std::chrono::system_clock::time_point now);

/// `fs_write_bytes` without replace: the new file's path relative to `root`, "/"-separated.
std::expected<std::string, std::string> write_new_project_file(const fs::path& root, std::string_view dir,
                                                               std::string_view name, std::string_view bytes);
/// `fs_write_bytes` with replace: writes `<dir>/<name>` through the atomic write; answers that relative path.
std::expected<std::string, std::string> replace_project_file(const fs::path& root, std::string_view dir,
                                                             std::string_view name, std::string_view bytes);

}  // namespace q7
