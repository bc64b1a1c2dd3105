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
#include "forge/core/decisions_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/pulls/merge_records_internal.h"

namespace q7::forge {

struct MergeReadiness {
  std::string state;
  std::vector<MergeReason> reasons;
  std::vector<MergeReason> warnings;
  std::vector<std::string> methods;
  std::optional<std::string> defaultMethod;
  std::string headSha;
  std::string baseRef;
  std::string headRef;
  bool viewerCanMerge = false;
  std::map<std::string, MergeDefaults> defaults;
  bool mergeOngoing = false;
  bool canAutoMerge = false;
  std::vector<std::string> autoMergeMethods;
  std::optional<std::string> autoMergeReason;
};

/// The readiness of a host on which q7 does not merge: blocked, one "host" reason with `message`.
MergeReadiness merge_blocked_by_host(std::string_view message);
/// The readiness query: "full" (with the auto-merge fields), "lean" (without), and the third form made from a
/// failed one (without the default merge texts).
std::string github_merge_readiness_document(bool auto_merge_fields);
std::string github_merge_readiness_fallback(std::string_view failed);
/// Every form of the readiness query (for the schema check).
std::vector<std::string> github_merge_readiness_documents();
/// Reads the `repository` node of a readiness answer.
MergeReadiness github_merge_readiness(const Json& repository);
ForgeResult<MergeReadiness> load_merge_readiness(ForgeState& state, const PrTarget& target);
/// The `pr_merge_info` answer; `pendingUntil` only when given.
OrderedJson merge_info_json(const MergeReadiness& info, std::optional<uint64_t> pending_until);

/// The host's words in a refusal: "message", else "error"; a text, or an array's texts joined with "; ";
/// the secrets removed, then cut to 300 characters; none when empty or not JSON.
std::optional<std::string> merge_host_message(std::string_view body, std::span<const std::string> secrets);
/// The refusal of a merge answer that is neither 2xx nor a rate answer; none for 500 and above.
/// `unauthorized_is_scope`: the host answers 401 when the user may not merge.
/// `secrets` are removed from the host's words before they are cut.
std::optional<ForgeError> parse_merge_failure(bool unauthorized_is_scope, uint16_t status, std::string_view body,
                                              std::span<const std::string> secrets);

struct MergeInput {
  std::string method;
  std::string headSha;
  std::optional<std::string> title;
  std::optional<std::string> message;
};
struct MergeDone {
  std::optional<std::string> sha;
  bool merged = true;
};
struct MergeUncertain {
  std::string note;
};
using MergeOutcome = std::variant<MergeDone, MergeUncertain>;
/// Sends the one merge request (90 s limit); a lost answer or 500 and above is uncertain.
ForgeResult<MergeOutcome> merge_pull_request(ForgeState& state, const PrTarget& target, const MergeInput& input);

/// One host's merge request: method, address and JSON body.
struct MergeCall {
  std::string method;
  std::string url;
  Json body;
};

// GitLab (gitlab_merge.cc).
/// The merge request and its project (null when the project could not be read) as readiness.
MergeReadiness gitlab_merge_readiness(const Json& merge_request, const Json& project);
/// The merge request (its failure fails) and the project (its failure only leaves the settings unknown).
ForgeResult<MergeReadiness> gitlab_load_merge_readiness(ForgeState& state, const PrTarget& target);
/// PUT ".../merge" with the head, the squash flag and the joined title and message.
ForgeResult<MergeCall> gitlab_merge_call(const PrTarget& target, const MergeInput& input);
/// A 2xx answer: merged when its "state" is "merged"; the merge commit, else the squash commit.
MergeDone gitlab_merge_done(std::string_view body);

// Gitea and Forgejo (gitea_merge.cc).
/// The readiness of the pull request and its repository object, without the statuses' warning.
MergeReadiness gitea_parse_merge_info(const Json& pull, const Json& repository);
/// A ready pull request whose head's rollup is "failure" gets the warning "checksFailing".
void add_checks_failing_warning(MergeReadiness& info, std::string_view rollup);
/// The pull request and repository (either failing fails), then for a ready one the head's statuses.
ForgeResult<MergeReadiness> gitea_load_merge_readiness(ForgeState& state, const PrTarget& target);
/// POST ".../merge" with "Do" ("ff" as "fast-forward-only"); another method is refused before anything is sent.
ForgeResult<MergeCall> gitea_merge_call(const PrTarget& target, const MergeInput& input);
/// As `parse_merge_failure`, except 409: "head out of date" (any case) moved the head, anything else refuses.
std::optional<ForgeError> gitea_parse_merge_failure(uint16_t status, std::string_view body,
                                                    std::span<const std::string> secrets);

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
inline constexpr std::chrono::milliseconds kMergeTimeout = std::chrono::seconds(90);
ForgeResult<PrMergeAnswer> run_pr_merge(ForgeState& state, const PrMergeArgs& args);

/// `pr_merge_info`, `pr_merge` and `pr_set_state`.
void add_merge_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
