// Folder forge/clones: the pull request in the user's own clone: remotes and the links between projects and
// repositories (remotes.h, this header), pull-request refs and their pruning, diffs by the user's git
// (pr_diffs.h), review ranges, checkout, opening a pull request from a branch, and the project status.
// Threads: git runs block; the commands move that work onto the blocking pool.
//
// Links between open projects and code-host repositories: the remotes of a project's repositories as
// `RepoLink`s, the repository and remote of a project that serve a given pull request, a pull request's web
// address, the ref kind a host publishes, and the `pr_repos_resolve`, `pr_web_url` and `pr_check_url` commands.
// Threads: `list_git_remotes`, `find_pr_repo_in_project` and `collect_project_remote_refs` run git (and maybe
// ssh) and block: call them on the blocking pool. The commands move that work there themselves.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command.h"
#include "forge/clones/remotes.h"
#include "forge/forge.h"
#include "git/runner.h"

namespace q7 {
class AppState;
}

namespace q7::forge {

struct PrCapabilities;

enum class PrRefKind { kPull, kMergeRequests, kPullMerge, kBbSource, kBbDc };
/// The host's `localHeadRef` read exactly; none for hosts without pull-request refs.
std::optional<PrRefKind> parse_pr_ref_kind(const PrCapabilities& capabilities);

/// The pull request's page; only https on the pull request's own host (with its port) is handed out.
ForgeResult<std::string> pr_web_address(ForgeKind kind, std::string_view host, std::string_view project,
                                        uint64_t number, std::string_view base_path);

/// "remote -v" of the repository: (name, fetch address) in order of first appearance.
git::GitResult<std::vector<GitRemote>> list_git_remotes(const std::filesystem::path& repo);

/// Links of a project's repositories (relative paths in scan order); a failure only when nothing was found and
/// some repository's remotes could not be read (the first such failure, "<path>: " in front for sub-repos).
std::expected<std::vector<RepoLink>, std::string> collect_project_remote_refs(
    const std::filesystem::path& root, std::string_view root_text, const std::vector<ForgeAccount>& accounts,
    const std::vector<std::string>& repo_paths, const SshResolver& resolve);

struct PrRepo {
  std::filesystem::path folder;
  std::string remote;
};
/// The repository folder and remote of `repo` in the open project `root` that name the pull request's host
/// (exactly) and project (ASCII case ignored).
std::optional<PrRepo> find_pr_repo_in_project(const AppState& apps, std::string_view root, std::string_view repo,
                                              std::string_view host, std::string_view project,
                                              const std::vector<ForgeAccount>& accounts, const SshResolver& resolve);

/// The links of the open project `root`'s repositories (the body of `pr_repos_resolve`); runs git on the
/// blocking pool and waits. Bitbucket Cloud links with an account join that account's recent projects.
ForgeResult<std::vector<RepoLink>> resolve_project_links(ForgeState& state, AppState& apps, std::string_view root,
                                                         const SshResolver& resolve);

/// `pr_repos_resolve`, `pr_web_url`, `pr_check_url`. `ssh` is shared with the other git-backed commands.
CommandTable pr_link_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh);

}  // namespace q7::forge
