// AppState: the registry of open projects, of loose files granted from outside every project, and of the
// files the application itself has just written.
//
// Every command that takes a project root asks this registry first (`require_open_project`, or
// `require_project_or_grant` for commands that also serve loose files). `project_open` registers the calling
// window (`register_project_window`); the first registration of a root returns the entry's start token, the
// project's `RepoScanCache`, which the file watcher hands back to `install_watcher` so that a slow watcher
// start never attaches itself to a later registration of the same root.
//
// Paths are keys by components (see project/paths.h). Refusals read "project not open: <root as given>".
//
// Threads: every member may be called from any thread. The open-projects lock, the grants lock and the
// recent-writes lock are each held only for one map operation, never across a file-system call (except the
// recent-writes lookup, which reads the one file's metadata), and never two at once.
// Lifetime: created first at start-up, lives until exit. Entries handed out by `unregister_project_window`
// and `remove_window` are dropped by the caller outside every lock (dropping stops the project's watcher).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7 {

namespace fs = std::filesystem;

/// One repository found by git's repository scan.
struct ScannedRepo {
  std::string path;                   // relative to the project root, "/"-separated, "" for the root
  std::string kind;                   // "root", "nested" or "submodule"
  std::optional<std::string> parent;  // path of the enclosing repository
  uint32_t depth = 0;
};

/// The per-project cache of git's repository scan. Created empty with the registry entry and shared by the
/// entry, the file watcher and the git commands; its identity marks one registration of the root.
struct RepoScanCache {
  Mutex mutex;
  uint64_t generation Q7_GUARDED_BY(mutex) = 0;
  std::optional<std::vector<ScannedRepo>> repos Q7_GUARDED_BY(mutex);
  std::chrono::steady_clock::time_point stored_at Q7_GUARDED_BY(mutex);
};

/// Drops the cached list and counts one generation up, so that a scan running meanwhile does not store.
void invalidate_repo_scan(RepoScanCache& cache);

/// A running file watcher as the registry holds it; destroying it stops the watcher and waits for its thread.
class InstalledWatcher {
 public:
  virtual ~InstalledWatcher() = default;
};

/// The registry entry of one open root.
struct OpenProject {
  std::unique_ptr<InstalledWatcher> watcher;  // none until the watcher installs itself
  std::set<std::string> windows;              // labels; never empty while the entry is registered
  std::shared_ptr<RepoScanCache> repo_cache;  // also the start token of this registration
  bool rescan_pending = false;                // listed before the watcher was installed
};

/// A file's modification time as the system reports it.
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

struct RecentWrite {
  uint64_t len = 0;
  std::optional<FileTime> modified;
  std::chrono::steady_clock::time_point noted_at;
};

/// The files the application wrote itself in the last 10 seconds, so the watcher can leave them out.
class RecentWrites {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kKeep{10};

  /// Records `path` with its current length and modification time (links followed); drops entries 10 s old
  /// or older first. Records nothing when the metadata cannot be read. Never fails.
  void note(const fs::path& path, Clock::time_point now = Clock::now());

  /// The watcher's test: true when `path` was noted less than 10 s ago and its current length and
  /// modification time still equal the noted ones. A stale or mismatching entry is removed.
  bool is_own_write(const fs::path& path, Clock::time_point now = Clock::now());

  /// Number of entries, for tests.
  size_t size() const;

 private:
  mutable Mutex mutex_;
  std::unordered_map<std::string, RecentWrite> entries_ Q7_GUARDED_BY(mutex_);  // keyed by path_key
};

class AppState {
 public:
  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  using Refusal = std::string;

  /// The shared recent-writes record (the watcher keeps its own reference).
  const std::shared_ptr<RecentWrites>& recent_writes() const { return recent_writes_; }

  /// `normalize_path_case` of `root` when it is open; otherwise "project not open: <root>".
  std::expected<fs::path, Refusal> require_open_project(std::string_view root) const;

  /// `require_open_project`, or else `root` as given when the loose-file grants hold `root` as a folder and
  /// `relative` (leading "./" stripped) as one of its file names; otherwise the refusal for `root`.
  std::expected<fs::path, Refusal> require_project_or_grant(std::string_view root, std::string_view relative) const;

  /// Like `require_open_project`, and in addition the entry's `RepoScanCache`.
  std::expected<std::pair<fs::path, std::shared_ptr<RepoScanCache>>, Refusal> open_project_entry(
      std::string_view root) const;

  /// The stored spelling of an open root that equals `root` up to letter case on the disk, else `root`.
  fs::path resolve_project_root(const fs::path& root) const;

  /// Adds `window` to the root's entry. When the root was not open, creates the entry and answers its start
  /// token (the new `RepoScanCache`); answers null when the entry existed.
  std::shared_ptr<RepoScanCache> register_project_window(const fs::path& root, std::string_view window);

  /// Sets the entry's `rescan_pending` when no watcher is installed yet; answers the normalized root or the
  /// refusal.
  std::expected<fs::path, Refusal> mark_project_listed(std::string_view root);

  /// Removes `window` from the root's entry; when it was the last, takes the entry out and answers it.
  std::optional<OpenProject> unregister_project_window(const fs::path& root, std::string_view window);

  /// The window-closed clean-up: removes `window` from every entry and answers the entries left without
  /// windows (taken out of the registry).
  std::vector<OpenProject> remove_window(std::string_view window);

  std::vector<fs::path> all_project_roots() const;
  std::vector<fs::path> window_project_roots(std::string_view window) const;

  void grant_loose_file(const fs::path& folder, std::string_view file_name);
  /// Every granted loose file, its folder joined with its name, copied out under the grants lock.
  std::vector<fs::path> granted_files() const;

  /// The watcher's installation: when the root's entry still holds `token` and no watcher, moves `watcher`
  /// into it, clears `rescan_pending` and answers whether it was set. Otherwise answers none and leaves
  /// `watcher` with the caller (who drops it outside the lock).
  std::optional<bool> install_watcher(const fs::path& root, const RepoScanCache* token,
                                      std::unique_ptr<InstalledWatcher>& watcher);

  /// Whether the root is open; for tests and diagnostics.
  bool is_open(const fs::path& root) const;

 private:
  struct Entry {
    fs::path root;  // as registered
    OpenProject project;
  };

  std::shared_ptr<RecentWrites> recent_writes_;
  mutable Mutex projects_mutex_;
  std::map<std::string, Entry> projects_ Q7_GUARDED_BY(projects_mutex_);  // keyed by path_key
  mutable Mutex grants_mutex_;
  std::map<std::string, std::set<std::string>> grants_ Q7_GUARDED_BY(grants_mutex_);  // folder key -> file names
};

/// "project not open: <root>".
std::string project_not_open(std::string_view root);

}  // namespace q7
