// The table of host operations: what each kind of code host does for a pull request, one row per kind and one
// member per operation. The pull-request commands ask `host_ops` for the row of the account's kind instead of
// choosing by kind themselves, so that a new host is one row and a new operation one member filled in per row.
// The rows point at each host's own requests and readers (their folders keep the request shapes).
//
// A member left empty is an operation the host does not offer; `run_host_op` answers
// "bad:not-supported: <what> on <kind> hosts are not available in this version of q7" for it, and the commands
// that always answered in other words (labels, auto-merge, asking a reviewer again) keep theirs. Where a host
// refuses in its own words (merging on Bitbucket, people on Azure DevOps, …) its member says so.
// Besides operations a row holds what the commands ask of a host before any request: its merge refusal, the state
// changes it offers, whether its people list is kept, whether it has the two further verdicts.
// Threads: the rows are immutable and shared; every operation blocks on requests (call them off the main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/pulls/auto_merge_internal.h"
#include "forge/pulls/changes_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/history_internal.h"
#include "forge/pulls/host_diffs_internal.h"
#include "forge/pulls/inbox_internal.h"
#include "forge/pulls/labels_internal.h"
#include "forge/pulls/merging_internal.h"
#include "forge/pulls/people_internal.h"
#include "forge/pulls/pr_edit_internal.h"
#include "forge/pulls/rerequest_internal.h"
#include "forge/pulls/submit_internal.h"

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
};

/// The row of `kind`; a kind outside the known ones gets a row with every member empty.
const HostOps& host_ops(ForgeKind kind);

/// Runs the operation `member` of the row of the target's kind, or answers that the host does not offer `what`.
template <typename Op, typename... Args>
auto run_host_op(Op HostOps::*member, std::string_view what, ForgeState& state, const PrTarget& target, Args&&... args)
    -> decltype((host_ops(target.account.kind).*member)(state, target, args...)) {
  Op op = host_ops(target.account.kind).*member;
  if (op == nullptr) return std::unexpected(forge_not_supported(what, target.account.kind));
  return op(state, target, std::forward<Args>(args)...);
}

/// The conditional read of the pull request at `url` for `HostOps::head_changed`; `changed` compares an answer
/// with `since`.
ForgeResult<bool> pull_changed_at(ForgeState& state, const PrTarget& target, const ForgeResult<std::string>& url,
                                  const std::optional<SinceArg>& since, bool (*changed)(const SinceArg&, const Json&));

// GitHub's roads of the table (GraphQL and REST requests in the files of each operation).
ForgeResult<HostPull> github_pull(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<PrFileEntry>> github_files(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<PrThread>> github_threads(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<PrCommit>> github_commits(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<TimelineItem>> github_timeline(ForgeState& state, const PrTarget& target);
ForgeResult<PrChecks> github_checks(ForgeState& state, const PrTarget& target);
ForgeResult<HostDiff> github_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha);
ForgeResult<HostDiff> github_file_diff(ForgeState& state, const PrTarget& target,
                                       const std::optional<std::string>& path);
ForgeResult<LocalBlob> github_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                           std::string_view path);
ForgeResult<CommentRef> github_add_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args);
/// A thread id equal to the comment id names a pull-request comment, any other a review comment.
ForgeResult<void> github_edit_comment(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                      std::string_view comment_id, std::string_view body);
ForgeResult<void> github_delete_comment(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                        std::string_view comment_id);
ForgeResult<void> github_resolve_thread(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                        bool resolved);
ForgeResult<void> github_submit_review(ForgeState& state, const PrTarget& target, const LoadedPull& loaded,
                                       const std::optional<std::string>& pending_id, std::string_view summary,
                                       ReviewVerdict verdict, SummaryAttempt& attempt);
ForgeResult<ReviewState> github_review_state(ForgeState& state, const PrTarget& target);
ForgeResult<void> github_discard_review(ForgeState& state, const PrTarget& target,
                                        const std::optional<std::string>& pending_id);
/// Ready and draft through GraphQL (`host_id` names the pull request there), close and reopen through REST.
WriteOutcome github_set_state(ForgeState& state, const PrTarget& target, StateChange change,
                              const std::optional<std::string>& host_id);
ForgeResult<MergeReadiness> github_load_merge_readiness(ForgeState& state, const PrTarget& target);
/// PUT ".../merge" with the head, the method and the texts given.
ForgeResult<MergeCall> github_merge_call(const PrTarget& target, const MergeInput& input);
/// A 2xx merge answer: the merge commit, merged unless "merged" is false.
MergeDone github_merge_done(std::string_view body);
/// Through GraphQL, naming the pull request by the node id of its loaded detail.
ForgeResult<AutoMergeHostAnswer> github_enable_auto_merge(ForgeState& state, const PrTarget& target,
                                                          const MergeInput& merge);
ForgeResult<bool> github_disable_auto_merge(ForgeState& state, const PrTarget& target);
/// One search page of the repository's pull requests.
ForgeResult<PrListPage> github_list_pulls(ForgeState& state, const PrTarget& target, const PrListRequest& request);
/// By number ("#12"), else by words in the title.
ForgeResult<std::vector<IssueRef>> github_search_items(ForgeState& state, const PrTarget& target,
                                                       std::string_view query);
ForgeResult<LabelOptions> github_label_options(ForgeState& state, const PrTarget& target);
/// The whole label set, then the milestone (the number; none clears), which waits for confirmed labels.
WriteOutcome github_set_labels(ForgeState& state, const PrTarget& target,
                               const std::optional<std::vector<std::string>>& labels, const MilestoneEdit& milestone);
/// The repository's assignees, for either role.
ForgeResult<Json> github_people_candidates(ForgeState& state, const PrTarget& target, PeopleRole role,
                                           std::string_view query);
PeopleOutcomes github_set_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                                 const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                 const std::vector<Person>& assignees, const std::vector<PrReviewer>& reviewers);
ForgeResult<std::vector<InboxSection>> load_github_inbox(ForgeState& state, const PrTarget& account,
                                                         const std::optional<std::vector<std::string>>& projects);

}  // namespace q7::forge
