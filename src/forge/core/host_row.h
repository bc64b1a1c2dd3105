// One row of the table of host operations: what a kind of code host does for a pull request, one member per
// operation. Each host folder fills its own row and exports it from its `<host>/<host>.h`; `pulls/host_ops.h`
// finds the row of an account's kind. Besides operations a row holds what the commands ask of a host before any
// request: its merge refusal, the state changes it offers, whether its people list is kept, whether it has the
// two further verdicts.
//
// Below the row: the small adapters several rows share, where a host's own road takes other arguments than its
// member. A few of them reach back for what the pull-request layer keeps (the detail cache, the conversations,
// the viewed marks) through the declarations in `core/pulls_internal.h` and here.
// Threads: rows are immutable and shared; every operation blocks on requests (call them off the main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/host_records.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

struct HostOps {
  // Reading a pull request.
  /// The detail, with the GraphQL node id where the host has one.
  ForgeResult<HostPull> (*pull)(ForgeState&, const PrTarget&) = nullptr;
  ForgeResult<std::vector<PrFileEntry>> (*files)(ForgeState&, const PrTarget&) = nullptr;
  /// `head`: the head commit the conversations are read at, where the host anchors them to one.
  ForgeResult<std::vector<PrThread>> (*conversations)(ForgeState&, const PrTarget&,
                                                      const std::optional<std::string>& head) = nullptr;
  ForgeResult<std::vector<PrCommit>> (*commits)(ForgeState&, const PrTarget&) = nullptr;
  ForgeResult<std::vector<TimelineItem>> (*timeline)(ForgeState&, const PrTarget&) = nullptr;
  ForgeResult<PrChecks> (*checks)(ForgeState&, const PrTarget&) = nullptr;

  // Diffs and file contents from the host.
  ForgeResult<HostDiff> (*commit_diff)(ForgeState&, const PrTarget&, std::string_view sha) = nullptr;
  ForgeResult<HostDiff> (*file_diff)(ForgeState&, const PrTarget&, const std::optional<std::string>& path) = nullptr;
  ForgeResult<LocalBlob> (*file_content)(ForgeState&, const PrTarget&, std::string_view sha,
                                         std::string_view path) = nullptr;

  // Comments and conversations.
  ForgeResult<CommentRef> (*add_line_comment)(ForgeState&, const PrTarget&, const AddCommentArgs&) = nullptr;
  ForgeResult<void> (*edit_comment)(ForgeState&, const PrTarget&, std::string_view thread_id,
                                    std::string_view comment_id, std::string_view body) = nullptr;
  ForgeResult<void> (*delete_comment)(ForgeState&, const PrTarget&, std::string_view thread_id,
                                      std::string_view comment_id) = nullptr;
  ForgeResult<void> (*resolve_thread)(ForgeState&, const PrTarget&, std::string_view thread_id,
                                      bool resolved) = nullptr;
  /// The conversations in which a comment sent at `window_start_ms` (or later) would show, to tell whether a send
  /// of unknown outcome arrived.
  ForgeResult<std::vector<PrThread>> (*find_posted)(ForgeState&, const PrTarget&,
                                                    const std::optional<std::string>& head,
                                                    uint64_t window_start_ms) = nullptr;

  // Reviews and state changes.
  /// `loaded`: the pull request as the review saw it; `pending_id`: the pending review, where the host has one.
  ForgeResult<void> (*submit_review)(ForgeState&, const PrTarget&, const LoadedPull& loaded,
                                     const std::optional<std::string>& pending_id, std::string_view summary,
                                     ReviewVerdict verdict, SummaryAttempt& attempt) = nullptr;
  /// The host offers the verdicts "approve with suggestions" and "reject".
  bool suggestion_verdicts = false;
  /// On hosts whose approval names no commit: the approval a run could not confirm is marked, and the next run
  /// withdraws it when it stands on another commit than the one reviewed (answers whether it did).
  ForgeResult<bool> (*withdraw_unreviewed_approval)(ForgeState&, const PrTarget&, std::string_view mark) = nullptr;
  /// Where it withdraws them: the user's status to go back to, read before the approval is sent (the mark holds it).
  ForgeResult<std::string> (*status_before_approval)(ForgeState&, const PrTarget&) = nullptr;
  /// Whether the pull request changed on the host: without `since` any fresh answer to the conditional read
  /// counts; with it, the answer's update time and head are compared.
  ForgeResult<bool> (*head_changed)(ForgeState&, const PrTarget&, const std::optional<SinceArg>& since) = nullptr;
  /// The user's pending review: where the host keeps one, its id and comments.
  ForgeResult<ReviewState> (*review_state)(ForgeState&, const PrTarget&) = nullptr;
  ForgeResult<void> (*discard_review)(ForgeState&, const PrTarget&,
                                      const std::optional<std::string>& pending_id) = nullptr;
  /// The state changes the host offers.
  std::span<const StateChange> state_changes;
  /// `host_id`: the pull request's id on the host, where the host's request names it so.
  WriteOutcome (*set_state)(ForgeState&, const PrTarget&, StateChange change,
                            const std::optional<std::string>& host_id) = nullptr;

  // The account's inbox (the target names the account alone): of `projects` when given; `wide` asks hosts that
  // read a few projects a load to read more.
  ForgeResult<std::vector<InboxSection>> (*inbox)(ForgeState&, const PrTarget& account,
                                                  const std::optional<std::vector<std::string>>& projects,
                                                  bool wide) = nullptr;

  // Merging.
  /// Whether and how the pull request can be merged now.
  ForgeResult<MergeReadiness> (*merge_readiness)(ForgeState&, const PrTarget&) = nullptr;
  /// On hosts q7 does not merge on: their refusal, answered before any request.
  std::string_view merge_refusal;
  /// The one merge request, how a 2xx answer reads, and the refusal of another answer (none: uncertain).
  ForgeResult<MergeCall> (*merge_call)(const PrTarget&, const MergeInput&) = nullptr;
  MergeDone (*merge_done)(std::string_view body) = nullptr;
  std::optional<ForgeError> (*merge_failure)(uint16_t status, std::string_view body,
                                             std::span<const std::string> secrets) = nullptr;
  ForgeResult<AutoMergeHostAnswer> (*enable_auto_merge)(ForgeState&, const PrTarget&, const MergeInput&) = nullptr;
  /// True when the host accepted, false when it did not confirm.
  ForgeResult<bool> (*disable_auto_merge)(ForgeState&, const PrTarget&) = nullptr;

  // The project's lists.
  /// The target names the account and the request the project.
  ForgeResult<PrListPage> (*list_pulls)(ForgeState&, const PrTarget&, const PrListRequest&) = nullptr;
  /// Issues and pull requests to link, matching `query`; hosts without one are sent nothing.
  ForgeResult<std::vector<IssueRef>> (*issue_search)(ForgeState&, const PrTarget&, std::string_view query) = nullptr;

  // Labels, milestone and people.
  ForgeResult<LabelOptions> (*label_options)(ForgeState&, const PrTarget&) = nullptr;
  /// The outcome of the last write; the command reloads the pull request to check it.
  WriteOutcome (*set_labels)(ForgeState&, const PrTarget&, const std::optional<std::vector<std::string>>& labels,
                             const MilestoneEdit& milestone) = nullptr;
  /// The people `role` can be given, as host user objects; `query` narrows them where the host searches.
  ForgeResult<Json> (*people_candidates)(ForgeState&, const PrTarget&, PeopleRole role,
                                         std::string_view query) = nullptr;
  /// The candidates are the same for every query, so they are read once and kept a while.
  bool people_kept = false;
  /// As `set_pr_people_on_host`.
  PeopleOutcomes (*set_people)(ForgeState&, const PrTarget&, PeopleRole role, const std::vector<std::string>& add,
                               const std::vector<std::string>& remove, const std::vector<Person>& assignees,
                               const std::vector<PrReviewer>& reviewers) = nullptr;
  /// The pull request whose "/requested_reviewers" asks a reviewer again.
  ForgeResult<std::string> (*review_requests_at)(const PrTarget&) = nullptr;
  /// Where the new title and description go.
  ForgeResult<TextEditRoad> (*text_edit)(const PrTarget&) = nullptr;

  // What the project view shows of a linked project (the target names the account).
  /// The open count, the default branch and the pull requests of each of `heads`, where the host reads them in
  /// its own queries; empty: they are read from the project's lists.
  ForgeResult<LinkStatus> (*link_status)(ForgeState&, const PrTarget&, const std::string& project,
                                         const std::set<std::string>& heads) = nullptr;
  /// Where the lists do not tell it: the project's default branch, none when it cannot be read.
  std::optional<std::string> (*default_branch)(ForgeState&, const PrTarget&, const std::string& project) = nullptr;

  // Opening a pull request (the target names the account and the base project).
  ForgeResult<CreateCall> (*create_call)(ForgeState&, const PrTarget&, const NewPull&) = nullptr;
  /// The pull request of the head branch, looked up after a create request whose answer did not say.
  ForgeResult<std::optional<NumberAndPage>> (*find_created)(ForgeState&, const PrTarget&, const NewPull&) = nullptr;

  // The user's viewed marks, where the host keeps them (`node`: the pull request's node id).
  ForgeResult<void> (*mark_viewed)(ForgeState&, const PrTarget&, const std::string& node, const std::string& path,
                                   bool viewed) = nullptr;
  /// Up to 50 files; the answer names those the host refused.
  ForgeResult<ViewedBatchOutcome> (*mark_viewed_batch)(ForgeState&, const PrTarget&, const std::string& node,
                                                       const std::vector<std::string>& paths, bool viewed) = nullptr;
  /// The host's own word on the user's last review: none (ask q7's ledger), or a review with the commit it
  /// names (none when it names none). Its failures are none too, with the account's health kept in step.
  std::optional<std::optional<std::string>> (*last_reviewed_head)(ForgeState&, const PrTarget&) = nullptr;
};
/// The conditional read of the pull request at `url` for `HostOps::head_changed`; `changed` compares an answer
/// with `since`.
ForgeResult<bool> pull_changed_at(ForgeState& state, const PrTarget& target, const ForgeResult<std::string>& url,
                                  const std::optional<SinceArg>& since, bool (*changed)(const SinceArg&, const Json&));

/// The user's viewed marks of the pull request `key` (none when they cannot be read).
FileMarks viewed_marks_for(std::string_view key);

/// The detail alone: the host has no node id.
template <auto Load>
ForgeResult<HostPull> detail_only(ForgeState& state, const PrTarget& target) {
  auto detail = Load(state, target);
  if (!detail) return std::unexpected(detail.error());
  return HostPull{.detail = std::move(*detail)};
}

/// File lists with the user's viewed marks of the pull request.
template <auto Files>
ForgeResult<std::vector<PrFileEntry>> files_with_marks(ForgeState& state, const PrTarget& target) {
  return Files(state, target, viewed_marks_for(target.key.canonical()));
}

/// Conversations read the same at any head.
template <auto Load>
ForgeResult<std::vector<PrThread>> conversations_at_any_head(ForgeState& state, const PrTarget& target,
                                                             const std::optional<std::string>&) {
  return Load(state, target);
}

template <auto Find>
ForgeResult<std::vector<PrThread>> posted_since(ForgeState& state, const PrTarget& target,
                                                const std::optional<std::string>&, uint64_t window_start_ms) {
  return Find(state, target, window_start_ms);
}

/// Comment writes that name the comment alone.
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

/// Reviews that need the head the review saw and nothing else of the loaded pull request.
template <auto Submit>
ForgeResult<void> submit_at_head(ForgeState& state, const PrTarget& target, const LoadedPull& loaded,
                                 const std::optional<std::string>&, std::string_view summary, ReviewVerdict verdict,
                                 SummaryAttempt& attempt) {
  return Submit(state, target, loaded.headSha, summary, verdict, attempt);
}

/// State changes that name the pull request by its number.
template <auto Set>
WriteOutcome set_state_by_number(ForgeState& state, const PrTarget& target, StateChange change,
                                 const std::optional<std::string>&) {
  return Set(state, target, change);
}

/// Inboxes read the same however wide they are asked.
template <auto Load>
ForgeResult<std::vector<InboxSection>> inbox_of_any_width(ForgeState& state, const PrTarget& account,
                                                          const std::optional<std::vector<std::string>>& projects,
                                                          bool) {
  return Load(state, account, projects);
}

/// The address of the pull request on the account's host.
template <auto Url, auto Changed>
ForgeResult<bool> changed_on_account_host(ForgeState& state, const PrTarget& target,
                                          const std::optional<SinceArg>& since) {
  return pull_changed_at(state, target, Url(target.account.host, target.key.project, target.key.number), since,
                         Changed);
}

/// The posted comment shows among the conversations of the head.
ForgeResult<std::vector<PrThread>> posted_in_conversations(ForgeState& state, const PrTarget& target,
                                                           const std::optional<std::string>& head, uint64_t);

/// Hosts whose people q7 does not edit say so themselves.
ForgeError people_not_editable();

ForgeResult<Json> people_not_searchable(ForgeState&, const PrTarget&, PeopleRole, std::string_view);

PeopleOutcomes people_not_changed(ForgeState&, const PrTarget&, PeopleRole, const std::vector<std::string>&,
                                  const std::vector<std::string>&, const std::vector<Person>&,
                                  const std::vector<PrReviewer>&);

ForgeResult<TextEditRoad> text_edited_on_the_web(const PrTarget&);

/// Hosts that keep no pending review: none to read, none to discard.
ForgeResult<ReviewState> no_pending_review(ForgeState&, const PrTarget&);

ForgeResult<void> nothing_to_discard(ForgeState&, const PrTarget&, const std::optional<std::string>&);

/// The new pull request's number and web address from the host's answer.
ForgeResult<NumberAndPage> read_created_number(const Json& answer, const char* number_key, const char* link_key);
/// The first pull request of the project's first list page (open ones) whose head branch is the new one's.
ForgeResult<std::optional<NumberAndPage>> created_in_first_list_page(ForgeState& state, const PrTarget& target,
                                                                     const NewPull& pull);

/// Changes seen by a conditional read of the pull request.
bool changed_at_head_sha(const SinceArg& since, const Json& pull);

inline constexpr StateChange kEveryStateChange[] = {StateChange::kReady, StateChange::kDraft, StateChange::kClose,
                                                    StateChange::kReopen};
inline constexpr StateChange kCloseAndReopen[] = {StateChange::kClose, StateChange::kReopen};
inline constexpr StateChange kCloseOnly[] = {StateChange::kClose};

/// The readiness of a host on which q7 does not merge: blocked, one "host" reason with `message`.
MergeReadiness merge_blocked_by_host(std::string_view message);
/// The host's words in a refusal (forge_error_reason: every documented shape), the secrets removed, then cut
/// to 300 characters; none when empty or not JSON.
std::optional<std::string> merge_host_message(std::string_view body, std::span<const std::string> secrets);
/// The refusal of a merge answer that is neither 2xx nor a rate answer; none for 500 and above.
/// `unauthorized_is_scope`: the host answers 401 when the user may not merge.
/// `secrets` are removed from the host's words before they are cut.
std::optional<ForgeError> parse_merge_failure(bool unauthorized_is_scope, uint16_t status, std::string_view body,
                                              std::span<const std::string> secrets);

}  // namespace q7::forge
