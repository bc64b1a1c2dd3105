// Folder forge/gitea: the Gitea and Forgejo host kind, declared by this header (readers and roads).
//
// Gitea and Forgejo (one host kind): the readers of pull-request, issue-search, user, review, commit, timeline
// and commit-status objects, and the Gitea roads of the pull-request operations (token and server checks, the
// feature probe, list, detail, files, conversations, comments and their edits, deletions and resolution, the
// look-up of an uncertain comment, review state, submission and discard, state and people, issue and people
// search, history, checks). Merging and diffs are declared with their operations (merging_internal.h,
// host_diffs_internal.h).
//
// Gitea's API base refuses loopback hosts: the server is always reached over https. Readers never fail on a
// malformed answer: an entry without a usable project or number is dropped, other fields take their defaults.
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

/// "login" (kept when empty; "ghost" when missing or the value is no object) and a non-empty "avatar_url".
Person gitea_parse_person(const Json& value);
/// The title, after leading white space and in any letter case, begins with "wip:", "[wip]", "draft:" or "[draft]".
bool gitea_title_marks_draft(std::string_view title);
/// An element of a repository's pull-request list (or a single pull request).
std::optional<PrSummary> gitea_parse_pr_summary(const Json& pull, std::string_view host, std::string_view account_id);
/// An element of the issue search that carries a "pull_request" member.
std::optional<PrSummary> gitea_parse_issue_pr_summary(const Json& issue, std::string_view host,
                                                      std::string_view account_id);
/// A combined commit status: the checks in check order and the rollup; truncated false; a status that is not an
/// object counted hidden.
PrChecks gitea_parse_statuses(std::string_view host, std::string_view head_sha, const Json& combined);

/// The pull request's whole unified diff (".diff", asked for as plain text).
ForgeResult<std::string> gitea_pr_diff_text(ForgeState& state, const PrTarget& target);
/// The files of the listing (none: the listing was unavailable, the files come from the diff), each with its
/// fingerprint over its diff section, or over "<status>:<additions>:<deletions>:<head>" without one.
std::vector<PrFileEntry> gitea_file_entries(const std::optional<std::vector<PrFileEntry>>& listed,
                                            const std::optional<std::string>& diff, std::string_view head_sha,
                                            const FileMarks& marks);
/// Head commit (failure ignored), file listing (notfound: read from the diff) and the diff.
ForgeResult<std::vector<PrFileEntry>> gitea_files(ForgeState& state, const PrTarget& target, const FileMarks& marks);

/// Every review of the pull request (50 a page); more than the pages hold is an error, not a partial list.
ForgeResult<std::vector<Json>> gitea_all_reviews(ForgeState& state, const PrTarget& target);
/// The user's first pending review (state "PENDING", login compared exactly); reviews always batch.
ForgeResult<ReviewState> gitea_review_state(ForgeState& state, const PrTarget& target);
/// The verdict's event with the summary, on the pending review when there is one, else a new review on the head.
ForgeResult<void> gitea_submit_review(ForgeState& state, const PrTarget& target, const std::string& head_sha,
                                      const std::optional<std::string>& pending_id, std::string_view summary,
                                      ReviewVerdict verdict, SummaryAttempt& attempt);

// REST addresses; failure bad "Gitea projects are owner/name" for a project of another form, then the host's own.
ForgeResult<std::string> gitea_repo_url(std::string_view host, std::string_view project);
ForgeResult<std::string> gitea_pull_request_url(std::string_view host, std::string_view project, uint64_t number);

/// The repository's default branch as the server names it; any failure leaves it unknown.
std::optional<std::string> gitea_default_branch(ForgeState& state, const PrTarget& target, const std::string& project);

// Conversations. Ids: a line comment's number; "r<n>" a review summary; "i<n>" an issue comment.
/// A review's id with the line comments read for it.
using ReviewComments = std::pair<uint64_t, std::vector<Json>>;
/// The number of a comment id ("i" allowed in front); a review summary ("r<n>") cannot be changed.
ForgeResult<uint64_t> parse_gitea_comment_id(std::string_view text);
/// An optional "r" or "i" and 1 to 19 digits.
bool is_gitea_comment_id(std::string_view text);
/// The review holds one line comment and nothing else (no summary; state COMMENT or PENDING).
bool gitea_review_is_single_comment(const Json& review);
/// Line threads (grouped by path, side and line; id the first comment's), then review summaries, then issue
/// comments. With the current diff, a line thread whose line reads differently now is outdated.
std::vector<PrThread> gitea_parse_review_threads(const std::vector<Json>& reviews,
                                                 const std::vector<ReviewComments>& by_review,
                                                 const std::vector<Json>& issue_comments,
                                                 const std::optional<std::string>& diff, std::string_view login);
/// The line comments of each review, in the order of the ids; the first failed read ends it. Elements that are
/// not objects are left out and counted in `refused`.
ForgeResult<std::vector<ReviewComments>> gitea_review_comments(ForgeState& state, const PrTarget& target,
                                                               const std::vector<uint64_t>& ids,
                                                               size_t* refused = nullptr);
/// Reviews, the comments of the newest 50 reviews that have any (and of every pending one), the issue comments,
/// and the diff when a review holds comments (its failure only leaves "outdated" unknown).
ForgeResult<std::vector<PrThread>> gitea_load_conversations(ForgeState& state, const PrTarget& target);

// History.
struct GiteaReviewers {
  std::vector<PrReviewer> reviewers;
  std::optional<std::string> decision;
  /// Requested reviewers that were not objects, left out.
  size_t refused = 0;
};
/// One verdict per person (the latest answered review; drafts, requests and dismissed reviews left out), in
/// login byte order, then requested reviewers not yet listed as "pending"; and the decision they make.
GiteaReviewers gitea_parse_reviewers(const Json& pull, const std::vector<Json>& reviews);
PrCommit gitea_parse_commit(const Json& commit);
/// Closing, reopening, reviews, pushes (forced or not), merging and review requests; other events give none.
std::vector<TimelineItem> gitea_parse_timeline(const std::vector<Json>& events);
/// Every page of 50 commits, answered in the reverse of the host's order.
ForgeResult<std::vector<PrCommit>> gitea_commits(ForgeState& state, const PrTarget& target);
/// The issue timeline; a server without one answers an empty timeline.
ForgeResult<std::vector<TimelineItem>> gitea_timeline(ForgeState& state, const PrTarget& target);
/// The head commit's statuses, 50 a page, at most four pages and 100 kept (truncated beyond, or below the total).
ForgeResult<PrChecks> gitea_commit_statuses(ForgeState& state, const PrTarget& target);

// Comments.
/// One comment of a review: "path", "body", the line as "old_position" (left) or "new_position" (the other 0),
/// and "extra_lines_count" when above 0.
Json gitea_review_comment_json(std::string_view path, std::string_view side, uint64_t line, uint64_t extra,
                               std::string_view body);
/// The comment is on `path` and its text is `body` once both are normalised (a posted comment found again).
bool gitea_comment_matches(const Json& comment, std::string_view path, std::string_view body);
/// A conversation comment, a line comment (posted as a one-comment review, or into the pending review) or a reply.
ForgeResult<CommentRef> gitea_add_review_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args);

// Changes to existing comments.
/// Issue comments and review line comments alike, through the issue-comment address.
ForgeResult<void> gitea_edit_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id,
                                     std::string_view body);
/// An issue comment ("i<n>") directly; a review comment by deleting the one-comment review that holds it (the
/// 50 newest such reviews are searched), otherwise refused as not supported.
ForgeResult<void> gitea_delete_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id);
// Looking for a comment an uncertain send may have posted.
/// The user's review (login compared exactly) is pending, or was submitted or updated at or after the start.
bool gitea_recent_own_review(const Json& review, std::string_view login, uint64_t window_start_ms);
/// "%Y-%m-%dT%H:%M:%SZ" of the window start (whole seconds, UTC).
std::string gitea_window_text(uint64_t window_start_ms);
/// The user's recent reviews (more than 10 refuse) with their comments, and the conversation comments since
/// the window start, as threads.
ForgeResult<std::vector<PrThread>> gitea_find_posted(ForgeState& state, const PrTarget& target,
                                                     uint64_t window_start_ms);
/// Deletes the pending review `pending_id` (a decimal id); nothing without one.
ForgeResult<void> gitea_discard_review(ForgeState& state, const PrTarget& target,
                                       const std::optional<std::string>& pending_id);
/// Needs the account's "resolve" feature; a notfound answer may probe the server's features again.
ForgeResult<void> gitea_resolve_thread(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                       bool resolved);

// Search for linking.
std::optional<IssueRef> gitea_read_issue_item(const Json& item);
/// The repository's issues and pull requests (10) matching the query without its leading "#".
ForgeResult<std::vector<IssueRef>> gitea_search_items(ForgeState& state, const PrTarget& target,
                                                      std::string_view query);

/// The repository's possible reviewers or assignees as the host lists them (none when no list).
ForgeResult<Json> gitea_people_candidates(ForgeState& state, const PrTarget& target, bool reviewers);

/// The commit of the user's latest submitted review (by its submission time, the first of equal times; "" when
/// it names none); none when the user has no submitted review.
std::optional<std::string> gitea_last_review_commit(const std::vector<Json>& reviews, std::string_view login);

// State and people changes.
WriteOutcome gitea_set_state(ForgeState& state, const PrTarget& target, StateChange change);
/// The current assignees without the removals, then the additions not yet there (logins compared in any case).
std::vector<std::string> gitea_new_assignees(const std::vector<Person>& current, const std::vector<std::string>& add,
                                             const std::vector<std::string>& remove);
/// Reviewers by request and removal; assignees by one edit with the whole new list (both outcomes its outcome).
PeopleOutcomes gitea_set_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                                const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                const std::vector<Person>& assignees);

// Detail.
/// A label's name and non-empty colour.
PrLabel gitea_next_label(const Json& label);
/// What the detail is read from: the pull request, its repository, every review (none when they could not be
/// read) and the head's rollup for an open pull request.
struct GiteaDetailAnswers {
  Json pull;
  Json repository;
  std::vector<Json> reviews;
  std::optional<std::string> checks;
};
ForgeResult<PrDetail> gitea_read_detail(const GiteaDetailAnswers& answers, const PrTarget& target);
/// The pull request and then its repository, both cached reads; the first failure fails both.
ForgeResult<std::pair<Json, Json>> gitea_pull_and_repository(ForgeState& state, const PrTarget& target);
/// The pull request and its repository (cached reads), the reviews and, when open, the head's statuses; only
/// the first two can fail the load.
ForgeResult<PrDetail> gitea_read_pull_request(ForgeState& state, const PrTarget& target);

// Review features of the server: "resolve", "replies" and "multiline", in this order.
/// The features an API description names (exact paths with a "post" member; the extra-lines field).
std::vector<std::string> gitea_swagger_features(const Json& document);
/// Reads "<origin>/swagger.v1.json" (10 s, 4 MiB); a server without one (404, 410) or an unreadable body has none.
ForgeResult<std::vector<std::string>> probe_gitea_features(ForgeState& state, const ForgeAuth& auth,
                                                           std::string_view host);
/// Gitea's fixed capabilities adjusted by the probed features.
PrCapabilities gitea_capabilities(const std::vector<std::string>& features);
/// After a write relying on `feature` was refused: a notfound on an account that lists the feature probes again;
/// when the server no longer offers it the stored account gets the new list and the answer asks for a reload.
/// Every other case gives back `refused`.
ForgeError refresh_gitea_features(ForgeState& state, const PrTarget& target, ForgeError refused,
                                  std::string_view feature);

/// One status of a Gitea or Forgejo combined commit status.
CheckRun gitea_parse_status(std::string_view host, const Json& status);
ForgeResult<HostDiff> gitea_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha);
/// The whole pull request's ".diff", cut to `path`'s section (found by its new or old name) when given.
ForgeResult<HostDiff> gitea_file_diff(ForgeState& state, const PrTarget& target,
                                      const std::optional<std::string>& path);
ForgeResult<LocalBlob> gitea_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                          std::string_view path);
/// Gitea and Forgejo: the two issue searches, then branch names and heads from the first ten repositories.
ForgeResult<std::vector<InboxSection>> gitea_load_inbox(ForgeState& state, const PrTarget& account,
                                                        const std::optional<std::vector<std::string>>& projects);
ForgeResult<LabelOptions> gitea_label_options(ForgeState& state, const PrTarget& target);
/// The labels by their ids (looked up in the first 100 of the repository), then the milestone (0 clears).
WriteOutcome gitea_set_labels(ForgeState& state, const PrTarget& target,
                              const std::optional<std::vector<std::string>>& labels, const MilestoneEdit& milestone);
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
ForgeResult<TextEditRoad> gitea_text_edit(const PrTarget& target);
ForgeResult<std::string> gitea_review_requests_at(const PrTarget& target);
/// The page of each kind's own road.
ForgeResult<PrListPage> gitea_list(ForgeState& state, const PrTarget& target, const PrListRequest& request);
/// The rollup of the head commit's statuses of an open pull request ("none" when unknown); none for a pull
/// request that is not open or has no head commit. Never fails.
std::optional<std::string> gitea_head_checks(ForgeState& state, const PrTarget& target, const PrSummary& summary);

// Signing in.
ForgeResult<TokenOwner> gitea_verify_token(ForgeState& state, const AccountApiRef& ref);
/// The server check: "<base>/version" answering 200-299, then "/api/forgejo/v1/version" for the flavour.
std::expected<OrderedJson, std::string> gitea_server_probe(ForgeState& state, const std::string& host);

// Opening a pull request.
ForgeResult<CreateCall> gitea_create_call(ForgeState& state, const PrTarget& target, const NewPull& pull);

/// The user's last submitted review and the commit it names.
std::optional<std::optional<std::string>> gitea_last_reviewed_head(ForgeState& state, const PrTarget& target);

}  // namespace q7::forge
