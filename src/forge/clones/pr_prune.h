// Kept pull-request refs under refs/q7/: listing and removal per pull request, and the `pr_refs_cleanup` and
// `pr_refs_prune` commands that remove the sets of pull requests no longer in use.
// Threads: the list and delete functions run git and block; the commands move that work to the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/command.h"
#include "forge/clones/pr_links.h"
#include "forge/forge.h"

namespace q7::forge {

struct RefEntry {
  PrRefKind kind = PrRefKind::kPull;
  uint64_t number = 0;
  bool operator==(const RefEntry&) const = default;
};

/// The (kind, number) sets under refs/q7/, once each in git's ref order; empty when git fails.
std::vector<RefEntry> list_pr_refs(const std::filesystem::path& repo);
/// Deletes every ref under refs/q7/<tag>/<number>/.
ForgeResult<void> delete_pr_refs(const std::filesystem::path& repo, PrRefKind kind, uint64_t number);
/// The sets no key "<host>/<project>#<number>" of the repository's links names (all of them for an empty set).
std::vector<RefEntry> select_prunable_pr_refs(const std::vector<RefEntry>& refs, const std::vector<RepoLink>& links,
                                              const std::set<std::string>& keep);

CommandTable pr_refs_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh);

}  // namespace q7::forge
