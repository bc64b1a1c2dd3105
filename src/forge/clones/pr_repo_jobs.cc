#include "forge/clones/pr_repo_jobs_internal.h"
#include "forge/clones/remotes.h"
#include "git/paths.h"

namespace q7::forge {

PrRepoQuery pr_repo_query(const PrTarget& target, std::string root, std::string repo) {
  return {std::move(root), std::move(repo), target.key.host, target.key.project,
          load_forge_accounts(target.config_dir)};
}

std::optional<PrRepo> find_pr_repo_job(const AppState& apps, const SshResolver& resolve, const PrRepoQuery& query) {
  return find_pr_repo_in_project(apps, query.root, query.repo, query.host, query.project, query.accounts, resolve);
}

PrHeadSource pr_head_source(PrRefKind kind, uint64_t number, const std::optional<CachedPrDetail>& detail) {
  PrHeadSource source{.kind = kind, .number = number};
  if (!detail) return source;
  if (!detail->headSha.empty()) source.head = detail->headSha;
  if ((kind == PrRefKind::kBbSource || kind == PrRefKind::kPullMerge) && !detail->headRef.empty()) {
    source.source_branch = detail->headRef;
  }
  if (kind == PrRefKind::kBbSource && detail->crossRepo && !detail->headRepo.empty())
    source.fork_repo = detail->headRepo;
  return source;
}

ForgeResult<void> check_pr_file_path(const std::optional<std::string>& path) {
  if (!path) return {};
  if (auto checked = git::split_safe_relative_path(*path); !checked)
    return std::unexpected(ForgeError::bad(checked.error()));
  return {};
}

CommandBody bind_repo_command(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh,
                              RepoCommandBody body) {
  return [&state, &apps, ssh = std::move(ssh), body](const CallContext&, const Json& args) {
    return body(state, apps, ssh->resolver(), args);
  };
}

}  // namespace q7::forge
