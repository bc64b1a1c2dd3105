// Repository paths: the checks that keep paths from outside inside a project, the resolution of a repository
// folder, revision and name checks, and the discovery of a project's repositories with its per-project cache.
//
// Threads: the checks are pure; `git_resolve_repo` and `git_scan_repos` touch the file system and block.
// `RepoScanCache` guards itself; its lock is never held during a walk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.h"
#include "project/app_state.h"

namespace q7::git {

/// The components of a relative path split at "/" ("\" belongs to a name), empty and "." pieces dropped.
/// Fails with "invalid path" (NUL anywhere, ":" in a piece) or "path outside project" (a leading "/" or "\",
/// a ".." piece).
GitResult<std::vector<std::string>> split_safe_relative_path(std::string_view text);

/// Each path must be non-empty ("empty path") and pass `split_safe_relative_path`; the first failure decides.
GitResult<void> check_relative_paths(const std::vector<std::string>& paths);

/// A revision from outside: 1 to 512 bytes, not starting with "-", no control or white-space character.
/// Fails with "invalid revision: <text>".
GitResult<void> check_revision(std::string_view text);

/// Branch and tag names as people type them (short names). See the rules in the .cc.
bool is_valid_ref_name(std::string_view name);
/// Remote names: 1 to 100 bytes of ASCII letters, digits, "-", "." and "_", not starting with "-" or ".", no "..".
bool is_valid_remote_name(std::string_view name);
/// "invalid name: <name>"
GitResult<void> check_ref_name(std::string_view name);
/// "invalid remote name: <name>"
GitResult<void> check_remote_name(std::string_view name);
/// The URL trimmed must be non-empty, not start with "-" and hold no control character: "invalid URL".
/// Answers the trimmed URL.
GitResult<std::string> check_remote_url(std::string_view url);

/// True when `folder` holds a ".git" entry (folder or file) that is not a symbolic link.
bool has_git_entry(const std::filesystem::path& folder);

/// The part of `path` below `base`, components joined with "/"; "" when `path` is `base` or not below it.
std::string relative_slash_path(const std::filesystem::path& path, const std::filesystem::path& base);

/// True when `path` is `root` or lies below it, compared component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

/// The repository folder named by `repo` below the project root `root`, canonical. Fails with "invalid path",
/// "path outside project", "repository not found: <repo>", "project folder not found: <root> (moved, renamed
/// or deleted?)" or "not a git repository: <repo>" ("." for an empty repo).
GitResult<std::filesystem::path> git_resolve_repo(const std::filesystem::path& root, std::string_view repo);

/// "project folder not found: <root> (moved, renamed or deleted?)"
std::string project_folder_missing(const std::filesystem::path& root);

using q7::invalidate_repo_scan;
using q7::RepoScanCache;
using q7::ScannedRepo;

/// Limits of one walk.
struct ScanLimits {
  size_t max_folders = 30000;
  size_t max_repos = 200;
  size_t max_list_depth = 5;
};

/// The project's repositories in depth-first order, sibling folders in ascending byte order; answered from the
/// cache when it is younger than 120 s, `force` is false and no cached repository lost its ".git".
/// Never fails: an unreadable folder just yields fewer results; a missing root yields none.
std::vector<ScannedRepo> git_scan_repos(RepoScanCache& cache, const std::filesystem::path& root, bool force,
                                        const ScanLimits& limits = {});

}  // namespace q7::git
