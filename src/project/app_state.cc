/*
 * Keeps maps keyed by `path_key`, looks entries up under a lock, and normalizes paths after that
 * lock is released. A root enters through `register_project_window`, gains its watcher through
 * `install_watcher`, and leaves with its last window, the removed entry being moved out to the
 * caller. `mark_project_listed` and `install_watcher` share one flag, so a listing made before the
 * watcher existed is reported when it attaches. Own writes take a separate path: `note` stores a
 * file's length and time, and `is_own_write` compares them with the disk later.
 */
#include "project/app_state.h"

#include <sys/stat.h>

#include "project/paths.h"
#include "util/text.h"

namespace q7 {
namespace {

// Strips repeatedly, so "././a.txt" becomes "a.txt"; the result is a view into the argument and
// owns nothing.
std::string_view strip_dot_slashes(std::string_view relative) {
  while (relative.starts_with("./")) relative.remove_prefix(2);
  return relative;
}

// Lower-cases ASCII letters: the cheap first sieve of `resolve_project_root`, confirmed on the disk after.

}  // namespace

void invalidate_repo_scan(RepoScanCache& cache) {
  MutexLock lock(cache.mutex);
  cache.repos.reset();
  ++cache.generation;
}

std::string project_not_open(std::string_view root) { return "project not open: " + std::string(root); }

// ---- RecentWrites ----

void RecentWrites::note(const fs::path& path, Clock::time_point now) {
  // Call this after the write is complete, since the length and time stored are those on the disk
  // at this moment.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  RecentWrite entry{static_cast<uint64_t>(st.st_size), FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, now};
  MutexLock lock(mutex_);
  // An entry goes at exactly 10 s: noted at 5 s, it is dropped at 15 s but kept at 14 s.
  std::erase_if(entries_,
                [&](const auto& item) { return item.second.noted_at < now && now - item.second.noted_at >= kKeep; });
  entries_[path_key(path)] = entry;
}

bool RecentWrites::is_own_write(const fs::path& path, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto it = entries_.find(path_key(path));
  if (it == entries_.end()) return false;
  const RecentWrite& entry = it->second;
  if (entry.noted_at < now && now - entry.noted_at >= kKeep) {
    entries_.erase(it);
    return false;
  }
  struct stat st;
  // A match leaves the entry in place, so several events from one write are all recognised; a file
  // that is gone fails `stat` and loses its entry.
  bool same = ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == entry.len &&
              entry.modified == FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  if (!same) entries_.erase(it);
  return same;
}

size_t RecentWrites::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

// ---- AppState ----

AppState::AppState() : recent_writes_(std::make_shared<RecentWrites>()) {}

AppState::~AppState() {
  // Stop watchers before the rest of the state goes; no lock is needed any more.
  projects_.clear();
}

std::expected<fs::path, AppState::Refusal> AppState::require_open_project(std::string_view root) const {
  bool found;
  {
    MutexLock lock(projects_mutex_);
    found = projects_.contains(path_key(fs::path(root)));
  }
  if (!found) return std::unexpected(project_not_open(root));
  // Runs after the lock is released, so the root may already have been closed when the caller gets
  // the path.
  return normalize_path_case(fs::path(root));
}

std::expected<fs::path, AppState::Refusal> AppState::require_project_or_grant(std::string_view root,
                                                                              std::string_view relative) const {
  if (auto open = require_open_project(root)) return open;
  bool granted = false;
  {
    MutexLock lock(grants_mutex_);
    auto it = grants_.find(path_key(fs::path(root)));
    granted = it != grants_.end() && it->second.contains(std::string(strip_dot_slashes(relative)));
  }
  if (!granted) return std::unexpected(project_not_open(root));
  return fs::path(root);
}

std::expected<std::pair<fs::path, std::shared_ptr<RepoScanCache>>, AppState::Refusal> AppState::open_project_entry(
    std::string_view root) const {
  std::shared_ptr<RepoScanCache> cache;
  {
    MutexLock lock(projects_mutex_);
    auto it = projects_.find(path_key(fs::path(root)));
    if (it != projects_.end()) cache = it->second.project.repo_cache;
  }
  // A null cache means no entry, because `register_project_window` sets the cache under the same
  // lock that creates the entry.
  if (!cache) return std::unexpected(project_not_open(root));
  return std::pair{normalize_path_case(fs::path(root)), std::move(cache)};
}

fs::path AppState::resolve_project_root(const fs::path& root) const {
  std::vector<fs::path> candidates;
  {
    MutexLock lock(projects_mutex_);
    if (projects_.contains(path_key(root))) return root;
    const std::string wanted = ascii_lower(path_key(root));
    for (const auto& [key, entry] : projects_) {
      // Folding case only narrows the list: for "/w/APP", both "/w/App" and "/w/app" can be
      // candidates. Roots are copied because entries may vanish once the lock is released.
      if (ascii_lower(key) == wanted) candidates.push_back(entry.root);
    }
  }
  for (const auto& candidate : candidates) {
    if (paths_equal(normalize_path_case(candidate), root)) return candidate;
  }
  return root;
}

std::shared_ptr<RepoScanCache> AppState::register_project_window(const fs::path& root, std::string_view window) {
  MutexLock lock(projects_mutex_);
  auto [it, created] = projects_.try_emplace(path_key(root));
  it->second.project.windows.emplace(window);
  // An existing entry keeps its first spelling and its cache; the null answer tells the caller
  // that this registration started earlier.
  if (!created) return nullptr;
  it->second.root = root;
  it->second.project.repo_cache = std::make_shared<RepoScanCache>();
  return it->second.project.repo_cache;
}

std::expected<fs::path, AppState::Refusal> AppState::mark_project_listed(std::string_view root) {
  {
    MutexLock lock(projects_mutex_);
    auto it = projects_.find(path_key(fs::path(root)));
    if (it == projects_.end()) return std::unexpected(project_not_open(root));
    if (!it->second.project.watcher) it->second.project.rescan_pending = true;
  }
  return normalize_path_case(fs::path(root));
}

std::optional<OpenProject> AppState::unregister_project_window(const fs::path& root, std::string_view window) {
  MutexLock lock(projects_mutex_);
  auto it = projects_.find(path_key(root));
  if (it == projects_.end()) return std::nullopt;
  it->second.project.windows.erase(std::string(window));
  if (!it->second.project.windows.empty()) return std::nullopt;
  // Moved out before the erase, so that the watcher's blocking destructor runs in the caller and
  // not under `projects_mutex_`.
  OpenProject removed = std::move(it->second.project);
  projects_.erase(it);
  return removed;
}

std::vector<OpenProject> AppState::remove_window(std::string_view window) {
  std::vector<OpenProject> removed;
  MutexLock lock(projects_mutex_);
  for (auto it = projects_.begin(); it != projects_.end();) {
    it->second.project.windows.erase(std::string(window));
    if (it->second.project.windows.empty()) {
      removed.push_back(std::move(it->second.project));
      it = projects_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<fs::path> AppState::all_project_roots() const {
  MutexLock lock(projects_mutex_);
  std::vector<fs::path> roots;
  for (const auto& [key, entry] : projects_) roots.push_back(entry.root);
  return roots;
}

std::vector<fs::path> AppState::window_project_roots(std::string_view window) const {
  MutexLock lock(projects_mutex_);
  std::vector<fs::path> roots;
  for (const auto& [key, entry] : projects_) {
    if (entry.project.windows.contains(std::string(window))) roots.push_back(entry.root);
  }
  return roots;
}

void AppState::grant_loose_file(const fs::path& folder, std::string_view file_name) {
  MutexLock lock(grants_mutex_);
  grants_[path_key(folder)].emplace(file_name);
}

std::vector<fs::path> AppState::granted_files() const {
  std::vector<fs::path> files;
  MutexLock lock(grants_mutex_);
  for (const auto& [folder, names] : grants_) {
    for (const auto& name : names) files.push_back(fs::path(folder) / name);
  }
  return files;
}

std::optional<bool> AppState::install_watcher(const fs::path& root, const RepoScanCache* token,
                                              std::unique_ptr<InstalledWatcher>& watcher) {
  MutexLock lock(projects_mutex_);
  auto it = projects_.find(path_key(root));
  if (it == projects_.end()) return std::nullopt;
  OpenProject& project = it->second.project;
  // Pointer identity tells registrations apart: a root closed and reopened has a new cache, so a
  // watcher started for the old one is refused. `watcher` is a reference and stays untouched on
  // this path.
  if (project.repo_cache.get() != token || project.watcher) return std::nullopt;
  project.watcher = std::move(watcher);
  // Gives true after a listing that came before the installation; a second attempt gets no value,
  // as a watcher is then present.
  return std::exchange(project.rescan_pending, false);
}

bool AppState::is_open(const fs::path& root) const {
  MutexLock lock(projects_mutex_);
  return projects_.contains(path_key(root));
}

}  // namespace q7
