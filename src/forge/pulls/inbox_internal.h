// The inbox: the open pull requests that wait for the user, gathered from every connected account at once and
// merged into five fixed sections (needsReview, returned, approved, waiting, drafts).
//
// Each account's load runs as its own job on the blocking pool; the collector waits for all of them and keeps
// the answers in the order of the stored accounts. One account's failure becomes that account's error in the
// answer and never fails the command. Bitbucket Cloud and Azure DevOps accounts answer from their adapters'
// own loaders, which take the `force` flag as a wide search.
// Threads: the loads block on requests (call them off the main thread); the merge and writer are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/pulls_internal.h"

namespace q7 {
class AppState;
}

namespace q7::forge {

/// One account's inbox. `projects`: only pull requests of these projects (none: every one).
ForgeResult<std::vector<InboxSection>> load_pr_inbox(ForgeState& state, const PrTarget& account,
                                                     const std::optional<std::vector<std::string>>& projects,
                                                     bool force);

/// The successful accounts' sections merged: totals added, notes and items once each (the first account's copy),
/// items newest first by their `updatedAt` text (stable).
std::vector<InboxSection> merge_inbox_sections(const std::vector<std::vector<InboxSection>>& accounts);

struct InboxAccountResult {
  std::string accountId;
  std::optional<std::string> error;
};
/// The compact answer: {sections, accounts, fetchedAt}.
std::string inbox_to_json(const std::vector<InboxSection>& sections, const std::vector<InboxAccountResult>& accounts,
                          uint64_t fetched_at);

/// The `pr_inbox` body; `links` resolves an open project's repository links (the project scope).
using ProjectLinksLookup = std::function<ForgeResult<std::vector<RepoLink>>(const std::string& root)>;
std::expected<std::string, std::string> collect_pr_inbox(ForgeState& state, const Json& scope, bool force,
                                                         const ProjectLinksLookup& links);

}  // namespace q7::forge
