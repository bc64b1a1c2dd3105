// Azure DevOps's rows of the tables of account and host operations, and where its own roads take other arguments than
// their members, the small adapters that say how.
#include "forge/azure/azure.h"
#include "forge/azure/azure_internal.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/hostinfo_internal.h"

#ifndef Q7_ENTRA_DEVICE_CLIENT_ID
// A build can pass its own client id by defining this macro beforehand. The guard only supplies a
// fallback, so that the device entry in `kAzureAccount` compiles either way.
#define Q7_ENTRA_DEVICE_CLIENT_ID ""
#endif

namespace q7::forge {
namespace {

// The unnamed optional argument is dropped, because the review is tied to a commit instead:
// `loaded.headSha` is the head the caller had loaded when the verdict was given. `attempt` is
// handed on by reference, so whatever the submit step records there reaches the caller.
ForgeResult<void> azure_review(ForgeState& state, const PrTarget& target, const LoadedPull& loaded,
                               const std::optional<std::string>&, std::string_view summary, ReviewVerdict verdict,
                               SummaryAttempt& attempt) {
  return azure_submit_review(state, target, verdict, loaded.headSha, summary, attempt);
}

// The host's diff arrives as bare text and is moved into the `text` member of a `HostDiff`; the
// other members keep their defaults. An error passes through unchanged.
ForgeResult<HostDiff> azure_file_diff(ForgeState& state, const PrTarget& target,
                                      const std::optional<std::string>& path) {
  auto text = azure_pr_file_diff(state, target, path);
  if (!text) return std::unexpected(text.error());
  return HostDiff{.text = std::move(*text)};
}

// The thread id argument is ignored because an Azure comment id already carries its thread, as in
// "12:3" for comment 3 of thread 12. The same holds for `azure_delete` below.
ForgeResult<void> azure_edit(ForgeState& state, const PrTarget& target, std::string_view, std::string_view comment_id,
                             std::string_view body) {
  return azure_edit_comment(state, account_api_ref(target), target.key, comment_id, body);
}

ForgeResult<void> azure_delete(ForgeState& state, const PrTarget& target, std::string_view,
                               std::string_view comment_id) {
  return azure_delete_comment(state, account_api_ref(target), target.key, comment_id);
}

// Here the thread id is what counts: Azure keeps the resolved state on the thread, not on a
// comment.
ForgeResult<void> azure_resolve(ForgeState& state, const PrTarget& target, std::string_view thread_id, bool resolved) {
  return azure_resolve_thread(state, account_api_ref(target), target.key, thread_id, resolved);
}

// The last two arguments are dropped, so the search is narrowed by the pull request alone.
ForgeResult<std::vector<PrThread>> azure_posted(ForgeState& state, const PrTarget& target,
                                                const std::optional<std::string>&, uint64_t) {
  return azure_find_posted(state, target);
}

// Answers without any request, so it returns the same refusal whatever state the pull request is
// in. The row's `merge_refusal` text has to agree with it when merging is added.
ForgeResult<MergeReadiness> azure_merge_blocked(ForgeState&, const PrTarget&) {
  return merge_blocked_by_host("Merging from q7 isn't available on this code host yet");
}

// Its members in the order of `HostOps`.
constexpr HostOps kAzureOps{.pull = detail_only<load_azure_detail>,
                            .files = azure_files,
                            .conversations = conversations_at_any_head<azure_load_conversations>,
                            .commits = azure_commits,
                            .timeline = azure_timeline,
                            .checks = azure_checks,
                            .commit_diff = azure_commit_diff,
                            .file_diff = azure_file_diff,
                            .file_content = azure_file_content,
                            .add_line_comment = azure_add_comment,
                            .edit_comment = azure_edit,
                            .delete_comment = azure_delete,
                            .resolve_thread = azure_resolve,
                            .find_posted = azure_posted,
                            .submit_review = azure_review,
                            .suggestion_verdicts = true,
                            .head_changed = azure_head_changed,
                            .review_state = no_pending_review,
                            .discard_review = nothing_to_discard,
                            .state_changes = kCloseAndReopen,
                            .set_state = set_state_by_number<azure_set_state>,
                            .inbox = azure_load_inbox,
                            .merge_readiness = azure_merge_blocked,
                            .merge_refusal = "Merging from q7 isn't available on Azure DevOps yet",
                            .list_pulls = azure_list,
                            .people_candidates = people_not_searchable,
                            .set_people = people_not_changed,
                            .text_edit = text_edited_on_the_web};

// The state goes unused because the adapter's memory is process-wide and keyed by account id, not
// held in a `ForgeState`.
void forget_azure_memory(ForgeState&, const std::string& account_id) { azure_forget_account(account_id); }

// The account side of the adapter. `token_as_basic_password` concerns personal access tokens; a
// device sign-in sends its token as a bearer token instead. The device entry ties the host
// dev.azure.com to `kEntraDeviceSteps`, which supplies the code request, the reading of poll
// answers and the building of the account.
const AccountOps kAzureAccount{
    .name = "azure",
    .title = "Azure DevOps",
    .verify_token = azure_verify_token,
    .organization = normalize_azure_org,
    .token_as_basic_password = true,
    .no_server_check = "Azure DevOps Services needs no server check",
    .device =
        {"dev.azure.com", &SignInTestHooks::entra_client_id, Q7_ENTRA_DEVICE_CLIENT_ID, {}, &kEntraDeviceSteps, true},
    .learnt_api_version = cached_azure_api_version,
    .forget_account = forget_azure_memory,
    .project_fits = is_valid_azure_project,
    .match_remote = azure_match_remote,
};

}  // namespace

// Both accessors return references to tables with static storage, so callers may keep them for the
// life of the program and must not free them.
const AccountOps& azure_account_ops() { return kAzureAccount; }

const HostOps& azure_host_ops() { return kAzureOps; }

}  // namespace q7::forge
