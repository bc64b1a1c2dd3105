// GitHub's changes to a pull request's state: ready and draft through GraphQL, close and reopen through REST,
// and auto-merge on and off. The GraphQL changes name the pull request by the node id of its loaded detail.
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

constexpr std::string_view kDraftSelection = "pullRequest { isDraft }";

constexpr std::string_view kEnableDocument =
    "mutation($input: EnablePullRequestAutoMergeInput!) { enablePullRequestAutoMerge(input: $input) { pullRequest { "
    "state autoMergeRequest { enabledAt mergeMethod } } } }";
constexpr std::string_view kDisableDocument =
    "mutation($input: DisablePullRequestAutoMergeInput!) { disablePullRequestAutoMerge(input: $input) { pullRequest "
    "{ autoMergeRequest { mergeMethod } } } }";

// A GraphQL change: a transient error leaves the outcome open, every other error is final.
WriteOutcome github_state_mutation(const GithubView& view, StateChange change, const std::optional<std::string>& id) {
  if (!id || !is_valid_opaque_id(*id)) return ForgeError::bad("pull request not loaded");
  bool ready = change == StateChange::kReady;
  auto done = github_run_mutation(view, ready ? "markPullRequestReadyForReview" : "convertPullRequestToDraft",
                                  ready ? "MarkPullRequestReadyForReviewInput" : "ConvertPullRequestToDraftInput",
                                  {{"pullRequestId", *id}}, kDraftSelection);
  if (done) return WriteConfirmed{};
  ForgeError error = graphql_error_to_refusal(done.error());
  if (error.kind == ForgeErrorKind::kNetwork) return WriteUnknown{error.message};
  return error;
}

std::optional<std::string> github_cached_node_id(ForgeState& state, const std::string& key) {
  MutexLock lock(state.pr_details.mutex);
  auto it = state.pr_details.value.find(key);
  if (it == state.pr_details.value.end()) return std::nullopt;
  return it->second.nodeId;
}

}  // namespace

WriteOutcome github_set_state(ForgeState& state, const PrTarget& target, StateChange change,
                              const std::optional<std::string>& host_id) {
  if (change == StateChange::kReady || change == StateChange::kDraft) {
    return github_state_mutation(github_view(state, target), change, host_id);
  }
  auto url = github_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return url.error();
  Json body = {{"state", change == StateChange::kClose ? "closed" : "open"}};
  return forge_send_write(*state.http,
                          ForgeRequest{.body = std::move(body), .method = "PATCH", .url = *url, .auth = &target.auth});
}

std::vector<std::string> github_state_mutation_documents() {
  return {
      github_mutation_document("markPullRequestReadyForReview", "MarkPullRequestReadyForReviewInput", kDraftSelection),
      github_mutation_document("convertPullRequestToDraft", "ConvertPullRequestToDraftInput", kDraftSelection)};
}

ForgeResult<AutoMergeHostAnswer> github_enable_auto_merge(ForgeState& state, const PrTarget& target,
                                                          const MergeInput& merge) {
  auto id = github_cached_node_id(state, target.key.canonical());
  if (!id || !is_valid_opaque_id(*id)) return std::unexpected(ForgeError::bad("pull request not loaded"));
  auto method = github_merge_method(merge.method);
  if (!method) return std::unexpected(method.error());
  Json input = {{"pullRequestId", *id}, {"mergeMethod", *method}, {"expectedHeadOid", merge.headSha}};
  if (merge.title) input["commitHeadline"] = *merge.title;
  if (merge.message) input["commitBody"] = *merge.message;
  auto data = github_graphql(github_view(state, target), kEnableDocument, Json{{"input", std::move(input)}});
  if (!data) {
    ForgeError error = graphql_error_to_refusal(data.error());
    if (error.kind == ForgeErrorKind::kNetwork) return AutoMergeHostAnswer::kUnconfirmed;
    if (error.kind == ForgeErrorKind::kBad && is_head_mismatch_message(error.message)) {
      return std::unexpected(ForgeError::stale("head-moved: " + error.message));
    }
    return std::unexpected(error);
  }
  const Json* pull = json_find(*data, "/enablePullRequestAutoMerge/pullRequest");
  if (pull != nullptr && json_str(*pull, "/state") == "MERGED") return AutoMergeHostAnswer::kMerged;
  const Json* request = pull != nullptr ? json_find(*pull, "/autoMergeRequest") : nullptr;
  return request != nullptr && !request->is_null() ? AutoMergeHostAnswer::kOn : AutoMergeHostAnswer::kNotSet;
}

ForgeResult<bool> github_disable_auto_merge(ForgeState& state, const PrTarget& target) {
  auto id = github_cached_node_id(state, target.key.canonical());
  if (!id || !is_valid_opaque_id(*id)) return std::unexpected(ForgeError::bad("pull request not loaded"));
  auto sent = github_graphql(github_view(state, target), kDisableDocument, Json{{"input", {{"pullRequestId", *id}}}});
  if (sent) return true;
  ForgeError error = graphql_error_to_refusal(sent.error());
  if (error.kind != ForgeErrorKind::kNetwork) return std::unexpected(error);
  return false;
}

std::vector<std::string> github_auto_merge_mutation_documents() {
  return {std::string(kEnableDocument), std::string(kDisableDocument)};
}

}  // namespace q7::forge
