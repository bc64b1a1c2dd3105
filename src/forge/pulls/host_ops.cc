#include "forge/pulls/host_ops.h"

#include <fmt/format.h>

#include "forge/azure/azure_internal.h"
#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/gitea/gitea_internal.h"
#include "forge/gitlab/gitlab_internal.h"
#include "forge/pulls/host_files_internal.h"

namespace q7::forge {
namespace {

// Where a host's own road takes other arguments than its table member, a small adapter here says how.

// The detail alone: the host has no node id.
template <auto Load>
ForgeResult<GithubPull> detail_only(ForgeState& state, const PrTarget& target) {
  auto detail = Load(state, target);
  if (!detail) return std::unexpected(detail.error());
  return GithubPull{.detail = std::move(*detail)};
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

ForgeResult<HostDiff> bbdc_file_diff(ForgeState& state, const PrTarget& target, const std::optional<std::string>& path) {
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
  return std::unexpected(ForgeError::bad("resolving conversations on Bitbucket Data Center isn't available from q7 yet"));
}

// Azure DevOps.
ForgeResult<HostDiff> azure_file_diff(ForgeState& state, const PrTarget& target, const std::optional<std::string>& path) {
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

// One row a host, its members in the order of `HostOps`: the reads (pull, files, conversations, commits,
// timeline, checks), the diffs and contents, the comment operations (add, edit, delete, resolve, find posted),
// then the review submission, the state change and the inbox.
constexpr HostOps kGithubOps{
    github_pull,
    github_files, conversations_at_any_head<github_threads>, github_commits, github_timeline, github_checks,
    github_commit_diff, github_file_diff, github_file_content,
    github_add_comment, github_edit_comment, github_delete_comment, github_resolve_thread, posted_in_conversations,
    github_submit_review, github_set_state, inbox_of_any_width<load_github_inbox>};
constexpr HostOps kGitlabOps{
    detail_only<load_gitlab_detail>,
    files_with_marks<gitlab_files>, gitlab_conversations, gitlab_commits, gitlab_timeline, gitlab_checks,
    gitlab_commit_diff, gitlab_file_diff, gitlab_file_content,
    gitlab_line_comment, edit_by_comment_id<gitlab_edit_comment>, delete_by_comment_id<gitlab_delete_comment>,
    gitlab_resolve_thread, posted_in_conversations,
    submit_at_head<gitlab_submit_review>, set_state_by_number<gitlab_set_state>, inbox_of_any_width<gitlab_load_inbox>};
constexpr HostOps kGiteaOps{
    detail_only<gitea_read_pull_request>,
    files_with_marks<gitea_files>, conversations_at_any_head<gitea_load_conversations>, gitea_commits, gitea_timeline,
    gitea_commit_statuses, gitea_commit_diff, gitea_file_diff, gitea_file_content,
    gitea_add_review_comment, edit_by_comment_id<gitea_edit_comment>, delete_by_comment_id<gitea_delete_comment>,
    gitea_resolve_thread, posted_since<gitea_find_posted>,
    gitea_review, set_state_by_number<gitea_set_state>, inbox_of_any_width<gitea_load_inbox>};
constexpr HostOps kBitbucketOps{
    detail_only<load_bitbucket_detail>,
    files_with_marks<bitbucket_files>, conversations_at_any_head<bitbucket_threads>, bitbucket_commits,
    bitbucket_timeline, bitbucket_checks, bitbucket_commit_diff, bitbucket_file_diff, bitbucket_file_content,
    bitbucket_add_comment, bitbucket_edit_comment, delete_by_comment_id<bitbucket_delete_comment>,
    bitbucket_resolve_thread, posted_since<bitbucket_find_posted>,
    submit_at_head<bitbucket_submit_review>, set_state_by_number<bitbucket_set_state>, bitbucket_load_inbox};
constexpr HostOps kBitbucketDcOps{
    detail_only<load_bbdc_detail>,
    files_with_marks<bbdc_files>, bbdc_conversations, bbdc_commits, bbdc_timeline, bbdc_checks,
    bbdc_commit_diff, bbdc_file_diff, bbdc_file_content,
    bbdc_line_comment, bbdc_edit, delete_by_comment_id<bbdc_delete_comment>, bbdc_resolve_thread,
    posted_in_conversations,
    submit_at_head<bbdc_submit_review>, set_state_by_number<bbdc_set_state>, inbox_of_any_width<bbdc_load_inbox>};
constexpr HostOps kAzureOps{
    detail_only<load_azure_detail>,
    azure_files, conversations_at_any_head<azure_load_conversations>, azure_commits, azure_timeline, azure_checks,
    azure_commit_diff, azure_file_diff, azure_file_content,
    azure_add_comment, azure_edit, azure_delete, azure_resolve, azure_posted,
    azure_review, set_state_by_number<azure_set_state>, azure_load_inbox};
constexpr HostOps kNoOps{};

}  // namespace

const HostOps& host_ops(ForgeKind kind) {
  switch (kind) {
    case ForgeKind::kGithub: return kGithubOps;
    case ForgeKind::kGitlab: return kGitlabOps;
    case ForgeKind::kGitea: return kGiteaOps;
    case ForgeKind::kBitbucket: return kBitbucketOps;
    case ForgeKind::kBitbucketDc: return kBitbucketDcOps;
    case ForgeKind::kAzure: return kAzureOps;
  }
  return kNoOps;
}

}  // namespace q7::forge
