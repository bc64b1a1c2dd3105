#include "forge/pulls/host_ops.h"

#include <fmt/format.h>

#include "forge/azure/azure_internal.h"
#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/pr_list_pages_internal.h"
#include "forge/gitea/gitea_internal.h"
#include "forge/gitlab/gitlab_internal.h"
#include "forge/pulls/host_files_internal.h"

namespace q7::forge {
namespace {

// Where a host's own road takes other arguments than its table member, a small adapter here says how.

// The detail alone: the host has no node id.
template <auto Load>
ForgeResult<HostPull> detail_only(ForgeState& state, const PrTarget& target) {
  auto detail = Load(state, target);
  if (!detail) return std::unexpected(detail.error());
  return HostPull{.detail = std::move(*detail)};
}

// File lists with the user's viewed marks of the pull request.
template <auto Files>
ForgeResult<std::vector<PrFileEntry>> files_with_marks(ForgeState& state, const PrTarget& target) {
  return Files(state, target, viewed_marks_for(target.key.canonical()));
}

// Conversations read the same at any head.
template <auto Load>
ForgeResult<std::vector<PrThread>> conversations_at_any_head(ForgeState& state, const PrTarget& target,
                                                             const std::optional<std::string>&) {
  return Load(state, target);
}

// The posted comment shows among the conversations of the head.
ForgeResult<std::vector<PrThread>> posted_in_conversations(ForgeState& state, const PrTarget& target,
                                                           const std::optional<std::string>& head, uint64_t) {
  return load_pr_threads(state, target, head);
}

template <auto Find>
ForgeResult<std::vector<PrThread>> posted_since(ForgeState& state, const PrTarget& target,
                                                const std::optional<std::string>&, uint64_t window_start_ms) {
  return Find(state, target, window_start_ms);
}

// Comment writes that name the comment alone.
template <auto Edit>
ForgeResult<void> edit_by_comment_id(ForgeState& state, const PrTarget& target, std::string_view,
                                     std::string_view comment_id, std::string_view body) {
  return Edit(state, target, comment_id, body);
}

template <auto Delete>
ForgeResult<void> delete_by_comment_id(ForgeState& state, const PrTarget& target, std::string_view,
                                       std::string_view comment_id) {
  return Delete(state, target, comment_id);
}

// Reviews that need the head the review saw and nothing else of the loaded pull request.
template <auto Submit>
ForgeResult<void> submit_at_head(ForgeState& state, const PrTarget& target, const LoadedPull& loaded,
                                 const std::optional<std::string>&, std::string_view summary, ReviewVerdict verdict,
                                 SummaryAttempt& attempt) {
  return Submit(state, target, loaded.headSha, summary, verdict, attempt);
}

ForgeResult<void> gitea_review(ForgeState& state, const PrTarget& target, const LoadedPull& loaded,
                               const std::optional<std::string>& pending_id, std::string_view summary,
                               ReviewVerdict verdict, SummaryAttempt& attempt) {
  return gitea_submit_review(state, target, loaded.headSha, pending_id, summary, verdict, attempt);
}

ForgeResult<void> azure_review(ForgeState& state, const PrTarget& target, const LoadedPull& loaded,
                               const std::optional<std::string>&, std::string_view summary, ReviewVerdict verdict,
                               SummaryAttempt& attempt) {
  return azure_submit_review(state, target, verdict, loaded.headSha, summary, attempt);
}

// State changes that name the pull request by its number.
template <auto Set>
WriteOutcome set_state_by_number(ForgeState& state, const PrTarget& target, StateChange change,
                                 const std::optional<std::string>&) {
  return Set(state, target, change);
}

// Inboxes read the same however wide they are asked.
template <auto Load>
ForgeResult<std::vector<InboxSection>> inbox_of_any_width(ForgeState& state, const PrTarget& account,
                                                          const std::optional<std::vector<std::string>>& projects,
                                                          bool) {
  return Load(state, account, projects);
}

// GitLab.
ForgeResult<std::vector<PrThread>> gitlab_conversations(ForgeState& state, const PrTarget& target,
                                                        const std::optional<std::string>& head) {
  return load_gitlab_threads(state, target, head);
}

ForgeResult<CommentRef> gitlab_line_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args) {
  auto detail = cached_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  return gitlab_add_comment(state, target, {.comment = args, .baseSha = detail->baseSha, .startSha = detail->startSha});
}

// Bitbucket Cloud.
ForgeResult<void> bitbucket_edit_comment(ForgeState& state, const PrTarget& target, std::string_view,
                                         std::string_view comment_id, std::string_view body) {
  if (auto edited = bitbucket_update_comment(state, target, comment_id, std::string(body)); !edited) {
    return std::unexpected(edited.error());
  }
  return {};
}

ForgeResult<void> bitbucket_resolve_thread(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                           bool resolved) {
  auto id = parse_u64_id(thread_id);
  if (!id) return std::unexpected(id.error());
  auto pr = bitbucket_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  auto sent = bitbucket_send_write(state, target.auth, resolved ? "POST" : "DELETE",
                                   fmt::format("{}/comments/{}/resolve", *pr, *id), std::nullopt);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// Bitbucket Data Center.
ForgeResult<std::vector<PrThread>> bbdc_conversations(ForgeState& state, const PrTarget& target,
                                                      const std::optional<std::string>&) {
  return bbdc_pr_activities(state, target, target.account.login);
}

ForgeResult<HostDiff> bbdc_file_diff(ForgeState& state, const PrTarget& target,
                                     const std::optional<std::string>& path) {
  auto diff = bbdc_pr_file_diff(state, target, path);
  if (!diff) return std::unexpected(diff.error());
  return HostDiff{.text = diff->text.value_or(""), .truncated = diff->truncated};
}

ForgeResult<CommentRef> bbdc_line_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args) {
  auto detail = cached_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  return bbdc_add_comment(state, target, args, detail->baseSha);
}

ForgeResult<void> bbdc_edit(ForgeState& state, const PrTarget& target, std::string_view, std::string_view comment_id,
                            std::string_view body) {
  return bbdc_edit_comment(state, target, comment_id, std::string(body));
}

ForgeResult<void> bbdc_resolve_thread(ForgeState&, const PrTarget&, std::string_view, bool) {
  return std::unexpected(
      ForgeError::bad("resolving conversations on Bitbucket Data Center isn't available from q7 yet"));
}

// Azure DevOps.
ForgeResult<HostDiff> azure_file_diff(ForgeState& state, const PrTarget& target,
                                      const std::optional<std::string>& path) {
  auto text = azure_pr_file_diff(state, target, path);
  if (!text) return std::unexpected(text.error());
  return HostDiff{.text = std::move(*text)};
}

ForgeResult<void> azure_edit(ForgeState& state, const PrTarget& target, std::string_view, std::string_view comment_id,
                             std::string_view body) {
  return azure_edit_comment(state, account_api_ref(target), target.key, comment_id, body);
}

ForgeResult<void> azure_delete(ForgeState& state, const PrTarget& target, std::string_view,
                               std::string_view comment_id) {
  return azure_delete_comment(state, account_api_ref(target), target.key, comment_id);
}

ForgeResult<void> azure_resolve(ForgeState& state, const PrTarget& target, std::string_view thread_id, bool resolved) {
  return azure_resolve_thread(state, account_api_ref(target), target.key, thread_id, resolved);
}

ForgeResult<std::vector<PrThread>> azure_posted(ForgeState& state, const PrTarget& target,
                                                const std::optional<std::string>&, uint64_t) {
  return azure_find_posted(state, target);
}

// Merges decided by each host's answer.
ForgeResult<MergeReadiness> bitbucket_merge_blocked(ForgeState&, const PrTarget&) {
  return merge_blocked_by_host("Merge on bitbucket.org: this code host cannot refuse a merge when new commits arrive");
}

ForgeResult<MergeReadiness> bbdc_merge_blocked(ForgeState&, const PrTarget&) {
  return merge_blocked_by_host("Merge on the code host: merging from q7 isn't available on Bitbucket Data Center yet");
}

ForgeResult<MergeReadiness> azure_merge_blocked(ForgeState&, const PrTarget&) {
  return merge_blocked_by_host("Merging from q7 isn't available on this code host yet");
}

// GitHub answers 401 for an expired sign-in, GitLab for a user who may not merge.
std::optional<ForgeError> github_merge_failure(uint16_t status, std::string_view body,
                                               std::span<const std::string> secrets) {
  return parse_merge_failure(false, status, body, secrets);
}

std::optional<ForgeError> gitlab_merge_failure(uint16_t status, std::string_view body,
                                               std::span<const std::string> secrets) {
  return parse_merge_failure(true, status, body, secrets);
}

MergeDone gitea_merge_done(std::string_view) { return MergeDone{}; }

// People: the hosts that take each change by role, by the whole list or by pending reviewers.
ForgeResult<Json> gitlab_people(ForgeState& state, const PrTarget& target, PeopleRole, std::string_view query) {
  return gitlab_people_candidates(state, target, query);
}

ForgeResult<Json> gitea_people(ForgeState& state, const PrTarget& target, PeopleRole role, std::string_view) {
  return gitea_people_candidates(state, target, role == PeopleRole::kReviewers);
}

PeopleOutcomes gitlab_people_change(ForgeState& state, const PrTarget& target, PeopleRole role,
                                    const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                    const std::vector<Person>&, const std::vector<PrReviewer>&) {
  return gitlab_set_people(state, target, role, add, remove);
}

PeopleOutcomes gitea_people_change(ForgeState& state, const PrTarget& target, PeopleRole role,
                                   const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                   const std::vector<Person>& assignees, const std::vector<PrReviewer>&) {
  return gitea_set_people(state, target, role, add, remove, assignees);
}

PeopleOutcomes bbdc_people_change(ForgeState& state, const PrTarget& target, PeopleRole role,
                                  const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                  const std::vector<Person>&, const std::vector<PrReviewer>& reviewers) {
  return bbdc_set_people(state, target, role, add, remove, reviewers);
}

// Hosts whose people q7 does not edit say so themselves.
ForgeError people_not_editable() { return ForgeError::bad("not-supported: people editing is not available here"); }

ForgeResult<Json> people_not_searchable(ForgeState&, const PrTarget&, PeopleRole, std::string_view) {
  return std::unexpected(people_not_editable());
}

PeopleOutcomes people_not_changed(ForgeState&, const PrTarget&, PeopleRole, const std::vector<std::string>&,
                                  const std::vector<std::string>&, const std::vector<Person>&,
                                  const std::vector<PrReviewer>&) {
  return {people_not_editable(), people_not_editable()};
}

ForgeResult<TextEditRoad> text_edited_on_the_web(const PrTarget&) {
  return std::unexpected(ForgeError::bad("not-supported: edit the description on the web here"));
}

// Hosts that keep no pending review: none to read, none to discard.
ForgeResult<ReviewState> no_pending_review(ForgeState&, const PrTarget&) { return ReviewState{}; }

ForgeResult<void> nothing_to_discard(ForgeState&, const PrTarget&, const std::optional<std::string>&) { return {}; }

ForgeResult<void> gitlab_discard(ForgeState& state, const PrTarget& target, const std::optional<std::string>&) {
  return gitlab_discard_drafts(state, target);
}

constexpr StateChange kEveryStateChange[] = {StateChange::kReady, StateChange::kDraft, StateChange::kClose,
                                             StateChange::kReopen};
constexpr StateChange kCloseAndReopen[] = {StateChange::kClose, StateChange::kReopen};
constexpr StateChange kCloseOnly[] = {StateChange::kClose};

// Changes seen by a conditional read of the pull request.
bool changed_at_head_sha(const SinceArg& since, const Json& pull) {
  return pr_changed_since(since, pull, "/updated_at", "/head/sha");
}

bool gitlab_changed_since(const SinceArg& since, const Json& merge_request) {
  return pr_changed_since(since, merge_request, "/updated_at", "/diff_refs/head_sha");
}

ForgeResult<bool> github_head_changed(ForgeState& state, const PrTarget& target, const std::optional<SinceArg>& since) {
  auto url = github_pull_request_url(target.key.host, target.key.project, target.key.number);
  return pull_changed_at(state, target, url, since, changed_at_head_sha);
}

// The address of the pull request on the account's host.
template <auto Url, auto Changed>
ForgeResult<bool> changed_on_account_host(ForgeState& state, const PrTarget& target,
                                          const std::optional<SinceArg>& since) {
  return pull_changed_at(state, target, Url(target.account.host, target.key.project, target.key.number), since,
                         Changed);
}

ForgeResult<bool> bbdc_head_changed(ForgeState& state, const PrTarget& target, const std::optional<SinceArg>& since) {
  return pull_changed_at(state, target, bbdc_pr_url(target), since, bbdc_changed_since);
}

// One row a host, its members in the order of `HostOps`.
constexpr HostOps kGithubOps{.pull = github_pull,
                             .files = github_files,
                             .conversations = conversations_at_any_head<github_threads>,
                             .commits = github_commits,
                             .timeline = github_timeline,
                             .checks = github_checks,
                             .commit_diff = github_commit_diff,
                             .file_diff = github_file_diff,
                             .file_content = github_file_content,
                             .add_line_comment = github_add_comment,
                             .edit_comment = github_edit_comment,
                             .delete_comment = github_delete_comment,
                             .resolve_thread = github_resolve_thread,
                             .find_posted = posted_in_conversations,
                             .submit_review = github_submit_review,
                             .head_changed = github_head_changed,
                             .review_state = github_review_state,
                             .discard_review = github_discard_review,
                             .state_changes = kEveryStateChange,
                             .set_state = github_set_state,
                             .inbox = inbox_of_any_width<load_github_inbox>,
                             .merge_readiness = github_load_merge_readiness,
                             .merge_call = github_merge_call,
                             .merge_done = github_merge_done,
                             .merge_failure = github_merge_failure,
                             .enable_auto_merge = github_enable_auto_merge,
                             .disable_auto_merge = github_disable_auto_merge,
                             .list_pulls = github_list_pulls,
                             .issue_search = github_search_items,
                             .label_options = github_label_options,
                             .set_labels = github_set_labels,
                             .people_candidates = github_people_candidates,
                             .people_kept = true,
                             .set_people = github_set_people,
                             .review_requests_at = github_review_requests_at,
                             .text_edit = github_text_edit};
constexpr HostOps kGitlabOps{.pull = detail_only<load_gitlab_detail>,
                             .files = files_with_marks<gitlab_files>,
                             .conversations = gitlab_conversations,
                             .commits = gitlab_commits,
                             .timeline = gitlab_timeline,
                             .checks = gitlab_checks,
                             .commit_diff = gitlab_commit_diff,
                             .file_diff = gitlab_file_diff,
                             .file_content = gitlab_file_content,
                             .add_line_comment = gitlab_line_comment,
                             .edit_comment = edit_by_comment_id<gitlab_edit_comment>,
                             .delete_comment = delete_by_comment_id<gitlab_delete_comment>,
                             .resolve_thread = gitlab_resolve_thread,
                             .find_posted = posted_in_conversations,
                             .submit_review = submit_at_head<gitlab_submit_review>,
                             .head_changed = changed_on_account_host<gitlab_merge_request_url, gitlab_changed_since>,
                             .review_state = gitlab_review_state,
                             .discard_review = gitlab_discard,
                             .state_changes = kEveryStateChange,
                             .set_state = set_state_by_number<gitlab_set_state>,
                             .inbox = inbox_of_any_width<gitlab_load_inbox>,
                             .merge_readiness = gitlab_load_merge_readiness,
                             .merge_call = gitlab_merge_call,
                             .merge_done = gitlab_merge_done,
                             .merge_failure = gitlab_merge_failure,
                             .enable_auto_merge = gitlab_enable_auto_merge,
                             .disable_auto_merge = gitlab_cancel_auto_merge,
                             .list_pulls = gitlab_list,
                             .issue_search = gitlab_search_items,
                             .label_options = gitlab_label_options,
                             .set_labels = gitlab_set_labels,
                             .people_candidates = gitlab_people,
                             .set_people = gitlab_people_change,
                             .text_edit = gitlab_text_edit};
constexpr HostOps kGiteaOps{.pull = detail_only<gitea_read_pull_request>,
                            .files = files_with_marks<gitea_files>,
                            .conversations = conversations_at_any_head<gitea_load_conversations>,
                            .commits = gitea_commits,
                            .timeline = gitea_timeline,
                            .checks = gitea_commit_statuses,
                            .commit_diff = gitea_commit_diff,
                            .file_diff = gitea_file_diff,
                            .file_content = gitea_file_content,
                            .add_line_comment = gitea_add_review_comment,
                            .edit_comment = edit_by_comment_id<gitea_edit_comment>,
                            .delete_comment = delete_by_comment_id<gitea_delete_comment>,
                            .resolve_thread = gitea_resolve_thread,
                            .find_posted = posted_since<gitea_find_posted>,
                            .submit_review = gitea_review,
                            .head_changed = changed_on_account_host<gitea_pull_request_url, changed_at_head_sha>,
                            .review_state = gitea_review_state,
                            .discard_review = gitea_discard_review,
                            .state_changes = kCloseAndReopen,
                            .set_state = set_state_by_number<gitea_set_state>,
                            .inbox = inbox_of_any_width<gitea_load_inbox>,
                            .merge_readiness = gitea_load_merge_readiness,
                            .merge_call = gitea_merge_call,
                            .merge_done = gitea_merge_done,
                            .merge_failure = gitea_parse_merge_failure,
                            .list_pulls = gitea_list,
                            .issue_search = gitea_search_items,
                            .label_options = gitea_label_options,
                            .set_labels = gitea_set_labels,
                            .people_candidates = gitea_people,
                            .people_kept = true,
                            .set_people = gitea_people_change,
                            .review_requests_at = gitea_review_requests_at,
                            .text_edit = gitea_text_edit};
constexpr HostOps kBitbucketOps{
    .pull = detail_only<load_bitbucket_detail>,
    .files = files_with_marks<bitbucket_files>,
    .conversations = conversations_at_any_head<bitbucket_threads>,
    .commits = bitbucket_commits,
    .timeline = bitbucket_timeline,
    .checks = bitbucket_checks,
    .commit_diff = bitbucket_commit_diff,
    .file_diff = bitbucket_file_diff,
    .file_content = bitbucket_file_content,
    .add_line_comment = bitbucket_add_comment,
    .edit_comment = bitbucket_edit_comment,
    .delete_comment = delete_by_comment_id<bitbucket_delete_comment>,
    .resolve_thread = bitbucket_resolve_thread,
    .find_posted = posted_since<bitbucket_find_posted>,
    .submit_review = submit_at_head<bitbucket_submit_review>,
    .head_changed = changed_on_account_host<bitbucket_pull_request_url, bitbucket_changed_since>,
    .review_state = no_pending_review,
    .discard_review = nothing_to_discard,
    .state_changes = kCloseOnly,
    .set_state = set_state_by_number<bitbucket_set_state>,
    .inbox = bitbucket_load_inbox,
    .merge_readiness = bitbucket_merge_blocked,
    .merge_refusal = "Merging from q7 isn't available on Bitbucket Cloud",
    .list_pulls = bitbucket_list,
    .people_candidates = people_not_searchable,
    .set_people = people_not_changed,
    .text_edit = text_edited_on_the_web};
constexpr HostOps kBitbucketDcOps{.pull = detail_only<load_bbdc_detail>,
                                  .files = files_with_marks<bbdc_files>,
                                  .conversations = bbdc_conversations,
                                  .commits = bbdc_commits,
                                  .timeline = bbdc_timeline,
                                  .checks = bbdc_checks,
                                  .commit_diff = bbdc_commit_diff,
                                  .file_diff = bbdc_file_diff,
                                  .file_content = bbdc_file_content,
                                  .add_line_comment = bbdc_line_comment,
                                  .edit_comment = bbdc_edit,
                                  .delete_comment = delete_by_comment_id<bbdc_delete_comment>,
                                  .resolve_thread = bbdc_resolve_thread,
                                  .find_posted = posted_in_conversations,
                                  .submit_review = submit_at_head<bbdc_submit_review>,
                                  .withdraw_unreviewed_approval = bbdc_withdraw_unreviewed_approval,
                                  .head_changed = bbdc_head_changed,
                                  .review_state = no_pending_review,
                                  .discard_review = nothing_to_discard,
                                  .state_changes = kCloseAndReopen,
                                  .set_state = set_state_by_number<bbdc_set_state>,
                                  .inbox = inbox_of_any_width<bbdc_load_inbox>,
                                  .merge_readiness = bbdc_merge_blocked,
                                  .merge_refusal = "Merging from q7 isn't available on Bitbucket Data Center yet",
                                  .list_pulls = bbdc_list,
                                  .people_candidates = bbdc_people_candidates,
                                  .set_people = bbdc_people_change,
                                  .text_edit = text_edited_on_the_web};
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
constexpr HostOps kNoOps{};

}  // namespace

const HostOps& host_ops(ForgeKind kind) {
  switch (kind) {
    case ForgeKind::kGithub:
      return kGithubOps;
    case ForgeKind::kGitlab:
      return kGitlabOps;
    case ForgeKind::kGitea:
      return kGiteaOps;
    case ForgeKind::kBitbucket:
      return kBitbucketOps;
    case ForgeKind::kBitbucketDc:
      return kBitbucketDcOps;
    case ForgeKind::kAzure:
      return kAzureOps;
  }
  return kNoOps;
}

}  // namespace q7::forge
