// The table of host operations: what each kind of code host does for a pull request, one row per kind and one
// member per operation. The pull-request commands ask `host_ops` for the row of the account's kind instead of
// choosing by kind themselves, so that a new host is one row and a new operation one member filled in per row.
// The rows point at each host's own requests and readers (their folders keep the request shapes).
//
// A member left empty is an operation the host does not offer; `run_host_op` answers
// "bad:not-supported: <what> on <kind> hosts are not available in this version of q7" for it.
// Threads: the rows are immutable and shared; every operation blocks on requests (call them off the main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/pulls/changes_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/history_internal.h"
#include "forge/pulls/host_diffs_internal.h"
#include "forge/pulls/inbox_internal.h"
#include "forge/pulls/submit_internal.h"

namespace q7::forge {

struct HostOps {
  // Reading a pull request.
  /// The detail, with the GraphQL node id where the host has one.
  ForgeResult<GithubPull> (*pull)(ForgeState&, const PrTarget&) = nullptr;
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
  ForgeResult<void> (*resolve_thread)(ForgeState&, const PrTarget&, std::string_view thread_id, bool resolved) = nullptr;
  /// The conversations in which a comment sent at `window_start_ms` (or later) would show, to tell whether a send
  /// of unknown outcome arrived.
  ForgeResult<std::vector<PrThread>> (*find_posted)(ForgeState&, const PrTarget&, const std::optional<std::string>& head,
                                                    uint64_t window_start_ms) = nullptr;

  // Reviews and state changes.
  /// `loaded`: the pull request as the review saw it; `pending_id`: the pending review, where the host has one.
  ForgeResult<void> (*submit_review)(ForgeState&, const PrTarget&, const LoadedPull& loaded,
                                     const std::optional<std::string>& pending_id, std::string_view summary,
                                     ReviewVerdict verdict, SummaryAttempt& attempt) = nullptr;
  /// `host_id`: the pull request's id on the host, where the host's request names it so.
  WriteOutcome (*set_state)(ForgeState&, const PrTarget&, StateChange change,
                            const std::optional<std::string>& host_id) = nullptr;

  // The account's inbox (the target names the account alone): of `projects` when given; `wide` asks hosts that
  // read a few projects a load to read more.
  ForgeResult<std::vector<InboxSection>> (*inbox)(ForgeState&, const PrTarget& account,
                                                  const std::optional<std::vector<std::string>>& projects,
                                                  bool wide) = nullptr;
};

/// The row of `kind`; a kind outside the known ones gets a row with every member empty.
const HostOps& host_ops(ForgeKind kind);

/// Runs the operation `member` of the row of the target's kind, or answers that the host does not offer `what`.
template <typename Op, typename... Args>
auto run_host_op(Op HostOps::*member, std::string_view what, ForgeState& state, const PrTarget& target,
                 Args&&... args) -> decltype((host_ops(target.account.kind).*member)(state, target, args...)) {
  Op op = host_ops(target.account.kind).*member;
  if (op == nullptr) return std::unexpected(forge_not_supported(what, target.account.kind));
  return op(state, target, std::forward<Args>(args)...);
}

// GitHub's roads of the table (GraphQL and REST requests in the files of each operation).
ForgeResult<GithubPull> github_pull(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<PrFileEntry>> github_files(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<PrThread>> github_threads(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<PrCommit>> github_commits(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<TimelineItem>> github_timeline(ForgeState& state, const PrTarget& target);
ForgeResult<PrChecks> github_checks(ForgeState& state, const PrTarget& target);
ForgeResult<HostDiff> github_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha);
ForgeResult<HostDiff> github_file_diff(ForgeState& state, const PrTarget& target, const std::optional<std::string>& path);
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
/// Ready and draft through GraphQL (`host_id` names the pull request there), close and reopen through REST.
WriteOutcome github_set_state(ForgeState& state, const PrTarget& target, StateChange change,
                              const std::optional<std::string>& host_id);
ForgeResult<std::vector<InboxSection>> load_github_inbox(ForgeState& state, const PrTarget& account,
                                                         const std::optional<std::vector<std::string>>& projects);

}  // namespace q7::forge
