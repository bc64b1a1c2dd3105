// Merging a pull request: whether it can be merged now and how (`load_merge_readiness`, the `pr_merge_info`
// command), the one merge request (`merge_pull_request`), and the `pr_merge` command around it.
//
// Two dangers shape the merge: merging twice, and reporting a failure when the host did merge. The command
// holds the pull request's change lock, refuses for 30 s after an attempt the host never confirmed, checks the
// reviewed head against the host's, and reads the state back after an unclear answer. Merging is off unless
// settings.json holds "pullsAllowMerge": true. GitHub, GitLab, Gitea and Forgejo are served; Bitbucket Cloud,
// Bitbucket Data Center and Azure DevOps answer fixed refusals without a request.
// Threads: any; every function blocks on its requests (call them off the main thread).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command.h"
#include "forge/core/host_records.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/merge_records_internal.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

ForgeResult<MergeReadiness> load_merge_readiness(ForgeState& state, const PrTarget& target);
/// The `pr_merge_info` answer; `pendingUntil` only when given.
OrderedJson merge_info_json(const MergeReadiness& info, std::optional<uint64_t> pending_until);

struct MergeUncertain {
  std::string note;
};
using MergeOutcome = std::variant<MergeDone, MergeUncertain>;
/// Sends the one merge request (90 s limit); a lost answer or 500 and above is uncertain.
ForgeResult<MergeOutcome> merge_pull_request(ForgeState& state, const PrTarget& target, const MergeInput& input);

// GitLab (gitlab_merge.cc).

// Gitea and Forgejo (gitea_merge.cc).

struct PrMergeArgs {
  std::string key;
  std::string method;
  std::string headSha;
  std::optional<std::string> title;
  std::optional<std::string> message;
};
struct PrMergeAnswer {
  bool merged = false;
  std::optional<std::string> sha;
  bool already = false;
  bool recovered = false;
};
ForgeResult<PrMergeAnswer> run_pr_merge(ForgeState& state, const PrMergeArgs& args);

/// `pr_merge_info`, `pr_merge` and `pr_set_state`.
void add_merge_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
