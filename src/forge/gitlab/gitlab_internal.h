// Folder forge/gitlab: the GitLab host kind, declared by this header (readers and roads, one file each).
//
// GitLab: the readers of merge-request objects, notes and discussion ids, and the GitLab roads of the
// pull-request operations (token and server checks, list, detail, files, conversations, notes and draft notes,
// comments and their edits, deletions and resolution, review submission and discard, state, people and labels,
// issue and people search, commits, timeline and checks). Merging, auto-merge and diffs are declared with their
// operations (merging_internal.h, auto_merge_internal.h, host_diffs_internal.h).
//
// GitLab answers every merge request (list, search, inbox, detail) with the same REST object; the readers turn
// it into the common records and never fail: an object that names no project or number gives nothing, every
// other missing field its default. Discussion ids go into request paths only after `check_gitlab_discussion_id`.
// Threads: readers are pure; the roads block on requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "forge/core/account_ops.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/records_internal.h"
#include "forge/core/signin_internal.h"

namespace q7::forge {

std::optional<PrSummary> gitlab_parse_pr_summary(const Json& merge_request, std::string_view host,
                                                 std::string_view account_id);
/// "username" (kept when empty) and "avatar_url"; "ghost" for null, a non-object or a missing user name.
Person gitlab_parse_person(const Json& value);
/// Merge when the pipeline succeeds: set only when `merge_when_pipeline_succeeds` is true.
std::optional<AutoMerge> gitlab_parse_auto_merge(const Json& merge_request);

/// Where a discussion note sits: path, side, line and first line of a range.
struct NotePosition {
  std::optional<std::string> path;
  std::optional<std::string> side;
  std::optional<uint64_t> line;
  std::optional<uint64_t> startLine;
  bool operator==(const NotePosition&) const = default;
};
/// `position` is the note's "position" member, or null when it has none.
NotePosition gitlab_parse_note_position(const Json* position);
/// Exactly 40 hexadecimal digits, else bad "invalid thread id".
ForgeResult<std::string> check_gitlab_discussion_id(std::string_view id);

/// Each element of an array read by `read`; nothing when `items` is no array.
std::vector<Person> collect_people(const Json* items, Person (*read)(const Json&));
/// The "user" of an item of the approvals' "approved_by"; none when the item has no "user".
std::optional<Person> gitlab_next_approver(const Json& item);
/// The detail from the merge request and its approvals (null when they could not be read). Reviewers and
/// approvers that are not objects and labels that are not texts are left out, their count added to `refused`.
ForgeResult<PrDetail> gitlab_read_detail(const Json& merge_request, const Json& approvals, std::string_view host,
                                         std::string_view account_id, std::string_view viewer_login,
                                         size_t* refused = nullptr);
/// The merge request (through the conditional-read cache) and its approvals (whose failure is dropped).
ForgeResult<PrDetail> load_gitlab_detail(ForgeState& state, const PrTarget& target);

/// The changed-file entries of a merge request, every page of 100 (at most 20 pages), in host order, with the
/// count of elements that were not entries.
ForgeResult<PagedItems> gitlab_list_diffs(ForgeState& state, const PrTarget& target);
PrFileEntry gitlab_file_entry(const Json& file, const FileMarks& marks);
ForgeResult<std::vector<PrFileEntry>> gitlab_files(ForgeState& state, const PrTarget& target, const FileMarks& marks);
/// The first note, not a system one, by the user `user_id` (none matches when unknown), whose normalised body is
/// one of `bodies` and that was created at or after `floor_ms`.
std::optional<Json> gitlab_note_matches(const std::vector<Json>& notes, std::optional<uint64_t> user_id,
                                        const std::vector<std::string>& bodies, uint64_t floor_ms);

// REST addresses: the whole project path is one encoded segment.
ForgeResult<std::string> gitlab_project_url(std::string_view host, std::string_view project);
ForgeResult<std::string> gitlab_merge_request_url(std::string_view host, std::string_view project, uint64_t number);

// Notes and draft notes.
struct FoundNote {
  uint64_t id = 0;
  std::string body;
  bool operator==(const FoundNote&) const = default;
};
/// The merge request's API address.
ForgeResult<std::string> gitlab_mr_url(const PrTarget& target);
/// The signed-in user's numeric id (cached read of "/user"); none when the answer has none.
ForgeResult<std::optional<uint64_t>> gitlab_user_id(ForgeState& state, const PrTarget& target);
/// Every page of the user's draft notes (100 a page, at most 20 pages), as the host wrote them; how many
/// elements were not objects is added to `refused`.
ForgeResult<std::vector<Json>> gitlab_list_draft_notes(ForgeState& state, const PrTarget& target,
                                                       size_t* refused = nullptr);
/// How many draft notes wait; none on a server without draft notes (notfound).
ForgeResult<std::optional<size_t>> gitlab_pending_draft_notes(ForgeState& state, const PrTarget& target);
/// The newest of the 100 newest notes that this user posted at or after `since` with one of `candidates`.
ForgeResult<std::optional<FoundNote>> gitlab_find_recent_note(ForgeState& state, const PrTarget& target,
                                                              std::optional<uint64_t> since,
                                                              const std::vector<std::string>& candidates);
/// False once a note carries `body` (found with it, or updated to it); true when no note could be made to.
ForgeResult<bool> gitlab_find_posted_note(ForgeState& state, const PrTarget& target, std::optional<uint64_t> known_id,
                                          std::optional<uint64_t> since, const std::vector<std::string>& candidates,
                                          const std::string& body);
/// One POST, PUT or DELETE; the parsed answer (null when empty) or the request's error, unchanged.
ForgeResult<Json> gitlab_send_write(ForgeState& state, const PrTarget& target, const std::string& method,
                                    const std::string& url, std::optional<Json> body);

/// Threads of the discussions in host order (system notes dropped, a discussion of only system notes none),
/// then the drafts: appended to the discussion they answer, or each a thread "draft:<n>" at the end. A thread
/// is outdated when its position names a head other than the known `head`. A discussion, note or draft that
/// is not an object is left out and counted in `refused` (a thread that lost a note is marked `truncated`).
std::vector<PrThread> gitlab_read_threads(const std::vector<Json>& discussions, const std::vector<Json>& drafts,
                                          std::optional<uint64_t> user_id, std::string_view login,
                                          const std::optional<std::string>& head, size_t* refused = nullptr);
/// Discussions (100 a page, at most 20 pages), the user's id (its failure leaves it unknown) and the drafts
/// (their failure leaves them out).
ForgeResult<std::vector<PrThread>> load_gitlab_threads(ForgeState& state, const PrTarget& target,
                                                       const std::optional<std::string>& head);

// Review comments.
/// The 40 hexadecimal digits of the SHA-1 of the path, then the old and the new line number, joined by "_".
std::string gitlab_line_code(std::string_view path, uint64_t old_line, uint64_t new_line);
/// The "position" object of a line comment (with "line_range" for a range); a file anchor is refused.
ForgeResult<Json> gitlab_position(const Anchor& anchor, std::string_view base, const std::optional<std::string>& start,
                                  std::string_view head);
struct GitlabCommentArgs {
  const AddCommentArgs& comment;
  std::string baseSha;
  std::optional<std::string> startSha;
};
/// One write: a draft note (mode review), a reply, or a new discussion.
ForgeResult<CommentRef> gitlab_add_comment(ForgeState& state, const PrTarget& target, const GitlabCommentArgs& args);
/// The draft notes as the pending review; a server without draft notes does not batch.
ForgeResult<ReviewState> gitlab_review_state(ForgeState& state, const PrTarget& target);

/// The summary as a draft note (or a note), every pending draft published, then the approval; requestChanges
/// is refused. What an earlier uncertain run posted is found again through the attempt.
ForgeResult<void> gitlab_submit_review(ForgeState& state, const PrTarget& target, const std::string& head_sha,
                                       std::string_view summary, ReviewVerdict verdict, SummaryAttempt& attempt);

// Changes to existing comments. Comment ids: the note number, or "draft:" and a draft note's number.
ForgeResult<void> gitlab_edit_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id,
                                      std::string_view body);
ForgeResult<void> gitlab_delete_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id);
/// Every draft note of the user, deleted one by one; the first failure ends it.
ForgeResult<void> gitlab_discard_drafts(ForgeState& state, const PrTarget& target);
/// The discussion id is checked before anything is sent.
ForgeResult<void> gitlab_resolve_thread(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                        bool resolved);

// State and people changes.
/// Posts a mutation to "<origin>/api/graphql"; top-level errors, or errors in the payload at "/data/<operation>",
/// refuse it with their text. The payload (null when missing).
ForgeResult<Json> gitlab_graphql_mutation(ForgeState& state, const PrTarget& target, std::string_view mutation,
                                          Json variables, std::string_view operation);
/// Close and reopen by "state_event"; draft and ready by the mergeRequestSetDraft mutation.
WriteOutcome gitlab_set_state(ForgeState& state, const PrTarget& target, StateChange change);
/// The assignees' or reviewers' mutation (operation mode APPEND or REMOVE).
std::string gitlab_people_mutation(PeopleRole role);
/// One mutation for the additions, then one for the removals, each only when its list is not empty.
PeopleOutcomes gitlab_set_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                                 const std::vector<std::string>& add, const std::vector<std::string>& remove);

// Search for linking.
/// An issue or merge request of a list; none without a usable "iid". "opened" reads as "open".
std::optional<IssueRef> gitlab_read_issue_item(const Json& item, bool is_pr);
/// The issues, then the merge requests (6 of each, newest update first), by iid or by title.
ForgeResult<std::vector<IssueRef>> gitlab_search_items(ForgeState& state, const PrTarget& target,
                                                       std::string_view query);

/// The project's users matching the query (20, asked on every call), as objects of "login" and "avatar_url".
ForgeResult<Json> gitlab_people_candidates(ForgeState& state, const PrTarget& target, std::string_view query);

// History.
/// One item per system note, in array order, by the sentence of its first line; other notes give none.
std::vector<TimelineItem> gitlab_system_note_items(const Json& notes);
/// The system notes (newest first, at most 20 pages of 100), answered oldest first.
ForgeResult<std::vector<TimelineItem>> gitlab_timeline(ForgeState& state, const PrTarget& target);
/// Every page of 100 commits, answered in the reverse of the host's order.
ForgeResult<std::vector<PrCommit>> gitlab_commits(ForgeState& state, const PrTarget& target);
/// The merge request and the first 100 jobs of its head pipeline, both through the conditional-read cache.
ForgeResult<PrChecks> gitlab_checks(ForgeState& state, const PrTarget& target);

ForgeResult<PrListPage> gitlab_list(ForgeState& state, const PrTarget& target, const PrListRequest& request);

/// GitLab: PUT ".../merge" with merge_when_pipeline_succeeds (gitlab_merge.cc).
ForgeResult<AutoMergeHostAnswer> gitlab_enable_auto_merge(ForgeState& state, const PrTarget& target,
                                                          const MergeInput& input);
/// GitLab: POST ".../cancel_auto_merge", or on 404 ".../cancel_merge_when_pipeline_succeeds". True when
/// accepted, false when unconfirmed.
ForgeResult<bool> gitlab_cancel_auto_merge(ForgeState& state, const PrTarget& target);
/// One element of GitHub's merge-request commit list.
PrCommit read_gitlab_commit(const Json& commit);
/// GitLab's merge request and one page of its head pipeline's jobs (objects; the caller counts the rest hidden).
PrChecks gitlab_parse_checks(std::string_view host, const Json& merge_request, std::span<const Json> jobs);
/// GitLab's diff entries ("new_path", "old_path", the file flags, the modes, "diff") as git diff text.
std::string gitlab_diffs_to_diff_text(std::span<const Json> entries, const std::optional<std::string>& path);
ForgeResult<HostDiff> gitlab_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha);
ForgeResult<HostDiff> gitlab_file_diff(ForgeState& state, const PrTarget& target,
                                       const std::optional<std::string>& path);
ForgeResult<LocalBlob> gitlab_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                           std::string_view path);
/// GitLab: the merge requests asking for the user's review and the user's own, sorted by their merge status.
ForgeResult<std::vector<InboxSection>> gitlab_load_inbox(ForgeState& state, const PrTarget& account,
                                                         const std::optional<std::vector<std::string>>& projects);
/// The label names of a merge request's "labels" (texts only; how many elements were not texts is added to
/// `refused`).
std::vector<std::string> next_label_text(const Json& merge_request, size_t& refused);
ForgeResult<LabelOptions> gitlab_label_options(ForgeState& state, const PrTarget& target);
/// One PUT of the merge request: "labels" joined with "," and "milestone_id" (0 clears), each when asked.
WriteOutcome gitlab_set_labels(ForgeState& state, const PrTarget& target,
                               const std::optional<std::vector<std::string>>& labels, const MilestoneEdit& milestone);
/// The merge request and its project (null when the project could not be read) as readiness.
MergeReadiness gitlab_merge_readiness(const Json& merge_request, const Json& project);
/// The merge request (its failure fails) and the project (its failure only leaves the settings unknown).
ForgeResult<MergeReadiness> gitlab_load_merge_readiness(ForgeState& state, const PrTarget& target);
/// PUT ".../merge" with the head, the squash flag and the joined title and message.
ForgeResult<MergeCall> gitlab_merge_call(const PrTarget& target, const MergeInput& input);
/// A 2xx answer: merged when its "state" is "merged"; the merge commit, else the squash commit.
MergeDone gitlab_merge_done(std::string_view body);
ForgeResult<TextEditRoad> gitlab_text_edit(const PrTarget& target);
/// The first general draft note (no discussion, no position) above the floor whose normalised "note" is one of
/// the attempted bodies; without a floor nothing matches.
std::optional<Json> gitlab_find_draft_note_by_body(const std::vector<Json>& notes, std::optional<uint64_t> floor,
                                                   const std::vector<std::string>& attempted);

// Signing in.
/// "/user", then "/personal_access_tokens/self" for the scopes (read-only when they lack "api").
ForgeResult<TokenOwner> gitlab_verify_token(ForgeState& state, const AccountApiRef& ref);
/// The server check: "<base>/version" answering 200-299 or 401.
std::expected<OrderedJson, std::string> gitlab_server_probe(ForgeState& state, const std::string& host);

// Opening a merge request.
ForgeResult<CreateCall> gitlab_create_call(ForgeState& state, const PrTarget& target, const NewPull& pull);

}  // namespace q7::forge
