// What the clone-backed pull-request commands share: the query that finds the linked clone of a pull request
// in an open project (made on the command's task, asked on the blocking pool), the fetch details of the pull
// request's head, the check of a file path from the page, and the binding of a command body to its table.
// Threads: `find_pr_repo_job` runs git and blocks (call it on the blocking pool); the rest is pure.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forge/clones/pr_links.h"
#include "forge/clones/pr_refs.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

/// Everything the search for the clone needs, copied so that the blocking job owns it.
struct PrRepoQuery {
  std::string root;
  std::string repo;
  std::string host;
  std::string project;
  std::vector<ForgeAccount> accounts;
};
PrRepoQuery pr_repo_query(const PrTarget& target, std::string root, std::string repo);

/// The repository `query.repo` of the open project `query.root` when one of its remotes names the pull
/// request's repository; none otherwise.
std::optional<PrRepo> find_pr_repo_job(const AppState& apps, const SshResolver& resolve, const PrRepoQuery& query);

/// The fetch details of the pull request's head in the clone: the branch and fork only where the host's refs
/// need them. The remote is left for the caller, who knows the clone.
PrHeadSource pr_head_source(PrRefKind kind, uint64_t number, const std::optional<CachedPrDetail>& detail);

/// A file path from the page: relative, inside the repository; bad with the reason otherwise.
ForgeResult<void> check_pr_file_path(const std::optional<std::string>& path);

/// A command whose body asks the clone: bound to the state, the open projects and the shared ssh settings.
using RepoCommandBody = CommandResult (*)(ForgeState&, AppState&, const SshResolver&, const Json&);
CommandBody bind_repo_command(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh,
                              RepoCommandBody body);

/// What a job run on the blocking pool gave: the pool's failure as it stands, the job's own in the interface's
/// words.
template <class T>
std::expected<T, std::string> job_result(std::expected<ForgeResult<T>, std::string> ran) {
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!*ran) return std::unexpected(forge_error_display(ran->error()));
  return std::move(**ran);
}

}  // namespace q7::forge
