// The open-files registry: the files q7 itself opened, downloaded or saved, remembered across runs so that the
// file viewer may show such a file later although it lies outside every project of the window; and the queue
// of files handed to q7 (on its command line, by a second launch) for a window to take.
//
// Paths are held in canonical form (`canonical_path`: absolute, every link followed) and compared by
// components, letter case included. The list lives in `opened-files.json` in the application data folder: one
// compact JSON array of path strings, oldest first, at most 200. A missing, unreadable or malformed file counts
// as an empty list; a malformed one is set aside at that first load ("opened-files.corrupt-<ms>.json", with a line
// on standard error) so that the next recording does not replace it unseen.
//
// Threads: every member may be called from any thread. One lock guards the list, the queue and the target
// window; the first load (one file read) runs under it, the file write of a recording runs after it is
// released, from a copy. Lifetime: one record per process, registered at start-up, lives until exit.
#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/mutex.h"

namespace q7 {

namespace fs = std::filesystem;

/// The most files the registry remembers.
inline constexpr size_t kMaxRecentFiles = 200;

/// A file or folder handed to q7 for a window to open; `path` holds its bytes, which need not be UTF-8.
struct PendingOpen {
  std::string path;
  bool dir = false;
};
/// {"path","dir"}; for a path that is not UTF-8, "path" is its text (U+FFFD for each ill-formed sequence) and
/// "rawPath" beside it its bytes as `escape_raw_bytes` writes them (util/utf8.h).
OrderedJson pending_open_json(const PendingOpen& entry);

/// Where the file viewer finds a file: a project root and the path below it, or (loose) the file's folder and
/// its name, granted one by one. `path` holds its bytes.
struct ResolvedFile {
  std::string root;
  std::string path;
  bool loose = false;
};
/// {"root","path","loose"}, with "rawPath" beside "path" as `pending_open_json` writes it.
OrderedJson resolved_file_json(const ResolvedFile& file);

class OpenFiles {
 public:
  /// `store` answers the path of `opened-files.json`, or none when the data folder cannot be resolved (the
  /// registry then works in memory only). It is asked on the first load and at every recording.
  explicit OpenFiles(std::function<std::optional<fs::path>()> store);
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  /// Records a file: made canonical (nothing happens when that fails), moved to the newest end, the oldest
  /// dropped past 200, then the whole list written. Write failures are silent; the list in memory keeps the
  /// change. Blocks on the file system.
  void remember(const fs::path& path);
  /// Whether the list holds `canonical` (compared unchanged: callers pass the canonical form).
  bool contains(const fs::path& canonical);
  /// The remembered files, oldest first (tests and diagnostics).
  std::vector<fs::path> recent();

  /// Queues hand-overs, addressed to `target` (none: to whichever window asks first).
  void add_pending(std::vector<PendingOpen> files, std::optional<std::string> target);
  /// The pending files for window `caller`: none while they are addressed to another window that still
  /// exists (`open_windows`); otherwise all of them, emptying the queue and clearing the target. Never reads
  /// the store.
  std::vector<PendingOpen> take(std::string_view caller, const std::vector<std::string>& open_windows);

 private:
  void load_locked() Q7_REQUIRES(mutex_);

  std::function<std::optional<fs::path>()> store_;
  Mutex mutex_;
  std::deque<fs::path> recent_ Q7_GUARDED_BY(mutex_);
  std::vector<PendingOpen> pending_ Q7_GUARDED_BY(mutex_);
  std::optional<std::string> target_ Q7_GUARDED_BY(mutex_);
  bool loaded_ Q7_GUARDED_BY(mutex_) = false;
};

/// The path of `opened-files.json` in the application data folder; none when that folder cannot be resolved.
std::optional<fs::path> opened_files_path();

/// The canonical form: absolute (relative paths against the working folder), every link followed. Fails with
/// the system error when the path does not exist or cannot be resolved. Blocks on the file system.
Result<fs::path> canonical_path(const fs::path& path);

/// The project of a window that holds `path` (canonical): among the roots that contain it and are not equal
/// to it, the one with the most components (the later one on a tie); answers that root unchanged and the
/// relative path with "/" between names, their bytes as they are. None when no root holds the path. Pure.
std::optional<std::pair<fs::path, std::string>> project_for_path(const std::vector<fs::path>& roots,
                                                                 const fs::path& path);

/// Writes a file chosen in a save panel (atomic replacement) and answers its canonical path. Errors:
/// "<path> is a folder" (nothing written), "can't save <path>: <system error>". Blocks.
std::expected<fs::path, std::string> save_chosen_file(const fs::path& path, std::string_view bytes);

}  // namespace q7
