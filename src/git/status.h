// Repository status from git's porcelain v2 output, and the operation in progress from the git folder.
//
// Threads: the readers block while git runs; `parse_porcelain_status` is pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.h"
#include "util/json.h"

namespace q7::git {

struct StatusEntry {
  std::string path;  // "/"-separated bytes as git prints them; an untracked folder ends in "/"
  std::optional<std::string> orig_path;
  std::string x = ".";
  std::string y = ".";
  std::string kind;  // "changed", "renamed", "conflict", "untracked" or "ignored"
  bool submodule = false;
};

struct RepoStatus {
  std::optional<std::string> branch;
  bool detached = false;
  std::optional<std::string> oid;
  std::optional<std::string> upstream;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  uint32_t stashes = 0;
  std::optional<std::string> state;  // "rebase", "am", "merge", "cherry-pick", "revert", "bisect"
  std::vector<StatusEntry> files;
};

/// Reads the output of "status --porcelain=v2 --branch --show-stash -z"; never fails on git's output.
/// Untracked folders are kept; `drop_nested_repos` removes those that are repositories of their own.
RepoStatus parse_porcelain_status(std::string_view output);

/// Removes untracked folder entries whose folder (below `repo`) holds its own ".git" that is not a link.
void drop_nested_repos(RepoStatus& status, const std::filesystem::path& repo);

/// One status run in `repo` (60 s), `state` left null. Fails with the runner's text.
/// `probes`: the git area's kept filter-probe answers (none: git is asked first).
GitResult<RepoStatus> read_porcelain_status(const std::filesystem::path& repo, bool ignore_dirty_submodules,
                                            FilterProbeCache* probes = nullptr);

/// `read_porcelain_status` with dirty submodules inspected, then `state` from the git folder's marker files;
/// a failure to find the git folder leaves `state` null.
GitResult<RepoStatus> read_repo_status(const std::filesystem::path& repo, FilterProbeCache* probes = nullptr);

/// The operation in progress told by the marker files of `git_dir`: "rebase", "am" (patches being applied by
/// `git am`), "merge", "cherry-pick", "revert" (also between two commits of a cherry-pick or revert run, told by
/// its to-do list) or "bisect"; none when nothing is in progress.
std::optional<std::string> operation_state(const std::filesystem::path& git_dir);

/// The git folder of the work tree `repo` (its ".git", the folder a ".git" file names, or git's answer); none
/// when it cannot be found.
std::optional<std::filesystem::path> repo_git_dir(const std::filesystem::path& repo);

/// The answer of git_status: branch, detached, oid, upstream, ahead, behind, stashes, state, files. A file's
/// `path` and `origPath` are text (U+FFFD for bytes that are not UTF-8); a name that is not valid UTF-8 also has
/// `rawPath` (`rawOrigPath`), its exact bytes as `escape_raw_bytes` writes them, which the operations take back.
OrderedJson status_json(const RepoStatus& status);
/// status_json(status).dump(), written straight as text: ten thousand changes answer without a JSON tree built
/// first.
std::string status_text(const RepoStatus& status);
OrderedJson status_entry_json(const StatusEntry& entry);

}  // namespace q7::git
