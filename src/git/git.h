// The git area: the twelve `git_` interface commands over repositories inside open projects.
//
//   git_status, git_init, git_repos, git_log, git_commit_files, git_stash_files, git_stashes, git_diff,
//   git_branches, git_op, git_remotes, git_tags
//
// Every command decodes its arguments, checks the project with the open-project registry, then does its git
// work as one task on the blocking pool and answers the result or an error text. No command emits an event.
// The readers and operations behind them are in runner.h, paths.h, status.h, lists.h, history.h, records.h,
// ops.h and repos.h.
//
// The table holds the area's own state, shared by its commands: the kept history walks and the kept answers of
// the filter-driver probe (runner.h).
//
// Threads: bodies are kSpawned; git runs only on the blocking pool. Lifetime: `state` must outlive the table.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.h"
#include "git/runner.h"
#include "project/app_state.h"

namespace q7 {

/// The git command table over the open projects of `state`.
CommandTable git_commands(AppState& state);

namespace git {

/// The blocking work of git_init: the new repository's folder relative to `root`, "/"-joined. Fails with
/// "project folder not found: ...", "invalid path", "path outside project", "folder not found: <path>" or git's
/// text. Creates no folder; invalidates `cache` after git ran.
GitResult<std::string> git_init_task(const std::filesystem::path& root, std::string_view path, RepoScanCache& cache);

}  // namespace git
}  // namespace q7
