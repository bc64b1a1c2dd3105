// The file watcher of one open project: reports changes on disk as "fs:changed" and "git:changed" events.
//
// `start_project_watcher` runs once per registry entry, right after `project_open` created it, on the
// blocking pool. It watches the root recursively (and git folders of the repository that lie outside the
// root, for linked worktrees and submodules), then installs itself into the entry only when the entry still
// holds the same `RepoScanCache` (the start token) and no watcher; otherwise it stops at once. A watcher that
// cannot start sends "fs:changed" with `unwatched` and leaves the entry without a watcher.
//
// Each settled batch of changes is judged on the notifier's thread: git state changes send one
// "git:changed"; changes that may add or remove a repository drop the repository cache; a changed
// ".gitignore"/".ignore" reloads the ignore rules; changed paths are sorted into `paths` and `ignored`
// (capped at 256), leaving out the application's own recent writes.
//
// Threads: `start_project_watcher` blocks (call it on the blocking pool). Events go out through `events`
// from the notifier's thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "project/app_state.h"

namespace q7 {

/// Starts and installs the watcher of `root` (as registered). See above.
void start_project_watcher(AppState& state, std::shared_ptr<EventSink> events, const std::filesystem::path& root,
                           std::shared_ptr<RepoScanCache> start_token);

/// Whether the components of a path below a git folder name repository state (refs, HEAD, the index...).
bool is_git_state_path(const std::vector<std::string_view>& components);

/// The git folders of the root's repository that lie outside the root: from a ".git" file's "gitdir:" line
/// and the git folder's "commondir". Empty when ".git" is a folder or names nothing that exists.
std::vector<std::filesystem::path> find_outside_git_folders(const std::filesystem::path& root);

}  // namespace q7
