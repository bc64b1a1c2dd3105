// Project code-host status: for each open project root, what its git repositories are connected to (branch and
// upstream, remotes with the project and account each names, the remote that links the repository to an
// account) and what the code host knows of the linked project (default branch, open pull requests, the pull
// request of the checked-out branch).
//
// Every linked project is asked once per call, whatever the number of clones that point at it, all projects at
// the same time; answers (failures too) are kept 45 s per account, project and set of branch names in the
// `LinkStatusCache` that the command table owns. Other kinds than GitHub answer through their pull-request
// lists, which say "not-supported" until their roads come.
// Threads: everything here blocks on git or requests (call it off the main thread) but the pure helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "forge/clones/remotes.h"
#include "forge/core/host_records.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/text_internal.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7 {
class AppState;
}

namespace q7::forge {

struct RemoteStatus {
  std::string name;
  std::string url;
  std::optional<std::string> host;
  std::optional<std::string> project;
  std::optional<std::string> accountId;
  std::optional<std::string> problem;
};

struct RepoStatus {
  std::string repo;
  std::optional<std::string> branch;
  std::optional<std::string> upstream;
  std::optional<std::string> head;
  std::vector<RemoteStatus> remotes;
  std::optional<RepoLink> link;
  std::optional<PrSummary> branchPr;
  uint32_t branchOthers = 0;
  std::optional<uint64_t> openCount;
  bool openMore = false;
  std::optional<std::string> defaultBranch;
  std::optional<std::string> error;
};

struct ProjectStatus {
  std::string root;
  std::vector<RepoStatus> repos;
  std::optional<std::string> error;
  uint64_t checkedAt = 0;
};

/// The answer, or the failure's text form ("rate:...", "notfound:...").
using LinkAnswer = std::expected<LinkStatus, std::string>;

/// Answers about linked projects with the steady time they were stored; the lock is held only for a lookup or
/// an insertion, never across a request.
struct LinkStatusCache {
  Mutex mutex;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, LinkAnswer>> entries Q7_GUARDED_BY(mutex);
};

/// The checked-out branch (none when HEAD is detached) and its upstream as (remote, branch): from the branch's
/// "remote" and "merge" settings, none when either is missing or the remote is ".".
struct BranchTracking {
  std::optional<std::string> branch;
  std::optional<std::pair<std::string, std::string>> upstream;
};
BranchTracking read_branch_tracking(const std::filesystem::path& repo);
/// git's output with trailing white space removed; none when git fails or prints nothing.
std::optional<std::string> trimmed_git_output(const std::filesystem::path& repo, const std::vector<std::string>& args);

/// A remote address for display: the user part of an address with a scheme removed.
std::string remote_display_url(std::string_view address);
/// account id, "|", project, "|", the branch names in ascending order joined by NUL.
std::string link_status_cache_key(std::string_view account_id, std::string_view project,
                                  const std::set<std::string>& heads);

/// The rows of one project's repositories (`repo_paths` from the scan, in scan order).
std::vector<RepoStatus> repo_status_rows(const std::filesystem::path& root, std::string_view root_text,
                                         const std::vector<std::string>& repo_paths,
                                         const std::vector<ForgeAccount>& accounts, const SshResolver& resolve);

/// The linked project's status, from the cache when fresh (unless `force`).
LinkAnswer resolve_link_status(const std::filesystem::path& config_dir, ForgeState& state, LinkStatusCache& cache,
                               const ForgeAccount& account, const std::string& project,
                               const std::set<std::string>& heads, bool force);
/// A project's answer put into a row linked to it: counts, default branch, the branch's pull request.
void apply_link_status(RepoStatus& row, const LinkAnswer& answer);

/// The `pr_projects_status` body: at most 32 roots, in order.
std::expected<std::vector<ProjectStatus>, std::string> collect_projects_status(ForgeState& state,
                                                                               LinkStatusCache& cache, AppState& apps,
                                                                               const std::vector<std::string>& roots,
                                                                               bool force, const SshResolver& resolve);
OrderedJson project_statuses_to_json(const std::vector<ProjectStatus>& statuses);

}  // namespace q7::forge
