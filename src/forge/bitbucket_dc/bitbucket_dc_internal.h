// Folder forge/bitbucket_dc: the Bitbucket Data Center host kind, declared by this header (readers, roads and
// the diff text reader).
//
// Bitbucket Data Center: the readers of its REST objects (pull requests, people, times, project paths, the
// version rule, the conversations and timeline of the activity stream, build statuses, commits), its requests (paging
// by start index, writes, user look-up, participant status, comment versions, the review summary comment) and its roads
// of the pull-request operations (server probe, token check, detail, conversations, timeline, commits, checks, review
// submission).
//
// Requests go under the account's API base "<origin><server path>/rest/api/latest"; the credential stays below
// the server path. The readers never fail: a missing or mistyped field takes its default.
// Threads: readers are pure; the roads block on requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/core/account_ops.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/signin_internal.h"

namespace q7::forge {

// REST addresses below the server's path; failure bad "Bitbucket Data Center projects are PROJECT/repository"
// for a project of another form, then the host's own.
/// The REST API base of the server at `host` below `server_path` (normalized, "" or "/a[/b[/c]]").
ForgeResult<std::string> bbdc_api_base(std::string_view host, std::string_view server_path);
/// Lower-case letters, digits, "-", "." and "_", at most 128, neither "." nor "..".
bool is_valid_bbdc_repo_slug(std::string_view slug);
ForgeResult<std::string> bbdc_repo_url(std::string_view host, std::string_view base_path, std::string_view project);
ForgeResult<std::string> bbdc_pull_request_url(std::string_view host, std::string_view base_path,
                                               std::string_view project, uint64_t number);

/// The project of a clone's remote on the server of a connected account: "[<server path>/]scm/KEY/slug".
std::optional<RemoteMatch> bbdc_match_remote(const RemoteAddress& address, std::string_view effective,
                                             const std::vector<ForgeAccount>& accounts);

// Readers.
std::optional<PrSummary> bbdc_parse_pr_summary(const Json& pull, std::string_view host, std::string_view account_id);
/// "/slug", else "/name", else "ghost"; never an avatar.
Person bbdc_parse_person(const Json& user);
/// The object names `login` by slug or name, ignoring ASCII case; never for an empty login.
bool bbdc_user_is(const Json& user, std::string_view login);
/// Milliseconds since 1970 at `pointer` as "YYYY-MM-DDTHH:MM:SS.mmmZ"; empty when missing or not an integer.
std::string bbdc_time_text(const Json& object, const char* pointer);
/// "KEY/slug" (key upper-cased, slug lower-cased) or none when either is not valid.
std::optional<std::string> bbdc_project_path(std::string_view key, std::string_view slug);
std::optional<std::string> bbdc_repo_project(const Json& repository);
/// Major version 8 or later.
ForgeResult<void> bbdc_parse_version(const std::optional<std::string>& version);
/// One thread per root comment of the "COMMENTED"/"ADDED" activities, in ascending root id. A reply that is not
/// an object is left out, counted in `refused`, and its thread marked `truncated`.
std::vector<PrThread> bbdc_parse_threads(const std::vector<Json>& activities, std::string_view login,
                                         size_t* refused = nullptr);
PrComment bbdc_read_comment(const Json& comment, std::string_view login);
/// One element of "reviewers": its user (an empty login without one) and "APPROVED", "NEEDS_WORK" or pending.
PrReviewer next_bbdc_reviewer(const Json& entry);
/// The first entry of "participants", then of "reviewers", that names `login`; null when none does.
const Json* bbdc_find_participant(const Json& pull, std::string_view login);
/// The pull request's update time (milliseconds, compared as an instant) or head differs from `since`.
bool bbdc_changed_since(const SinceArg& since, const Json& pull);
/// One check per status key (the latest "dateAdded" wins), failures first; truncated from 100 statuses on.
PrChecks bbdc_parse_build_statuses(std::string_view host, std::string head_sha, const std::vector<Json>& statuses);
PrCommit bbdc_parse_commit(const Json& commit);
/// The activity stream (newest first) as timeline items, oldest first; comments give none.
std::vector<TimelineItem> bbdc_parse_timeline(const std::vector<Json>& activities);
/// The error's display text after its first ":" (the whole text without one).
std::string error_message_without_kind(const ForgeError& error);
/// "<name>:<commit>" split at its first ":" when 7 to 64 hexadecimal digits follow; otherwise the whole text.
std::pair<std::string, std::optional<std::string>> split_name_and_commit(std::string_view text);

// Requests.
using BbdcPages = PagedItems;
/// Every page of a list whose first address already carries a query; later pages add "&start=<n>". Elements
/// that are not objects are left out and counted. A next start already read (the server's pages going round)
/// ends the read there, `truncated`, as the page limit does.
ForgeResult<BbdcPages> bbdc_get_all_pages(ForgeState& state, const ForgeAuth& auth, const std::string& first,
                                          uint32_t page_limit);
ForgeResult<std::string> bbdc_pr_url(const PrTarget& target);
ForgeResult<Json> bbdc_send_write(ForgeState& state, const PrTarget& target, const std::string& method,
                                  const std::string& url, Json body);
/// The conversations of the pull request's activities; how many elements were not objects is added to `refused`.
ForgeResult<std::vector<PrThread>> bbdc_pr_activities(ForgeState& state, const PrTarget& target, std::string_view login,
                                                      size_t* refused = nullptr);
/// The display name of a user slug; the slug itself when the server knows none.
ForgeResult<std::string> bbdc_get_user(ForgeState& state, const PrTarget& target, std::string_view slug);
ForgeResult<Json> bbdc_set_participant_status(ForgeState& state, const PrTarget& target, std::string_view slug,
                                              std::string_view status);
ForgeResult<uint64_t> bbdc_comment_version(ForgeState& state, const PrTarget& target, uint64_t id);
ForgeResult<void> bbdc_edit_comment(ForgeState& state, const PrTarget& target, std::string_view id,
                                    const std::string& text);
/// Posts the summary comment, or finds and edits the one an earlier (possibly uncertain) attempt made.
ForgeResult<void> bbdc_post_review_summary(ForgeState& state, const PrTarget& target, std::string_view body,
                                           SummaryAttempt& attempt);

// Diffs.
/// The structured diff answer as git's unified diff text (mode 100644 always, paths as the host gives them).
std::string bbdc_diff_to_text(const Json& answer);
/// The answer or any of its diffs, hunks or segments is marked truncated.
bool bbdc_diff_truncated(const Json& answer);
/// The first change entry that moved a file to `path`; null when none did.
const Json* bbdc_find_move_change(const Json& changes, std::string_view path);
struct BbdcFileDiff {
  /// None when the host's diff holds no section for the file.
  std::optional<std::string> text;
  bool truncated = false;
};
/// One file's diff (the old path named when the file was moved), or the whole pull request's plain-text diff.
ForgeResult<BbdcFileDiff> bbdc_pr_file_diff(ForgeState& state, const PrTarget& target,
                                            const std::optional<std::string>& path);
/// One change entry; its fingerprint is "<status>:<head>".
PrFileEntry bbdc_file_entry(const Json& change, std::string_view head, const FileMarks& marks);
/// At most 20 pages of 500 changed files.
ForgeResult<std::vector<PrFileEntry>> bbdc_files(ForgeState& state, const PrTarget& target, const FileMarks& marks);
/// The commit's structured diff with three lines of context; ids that are not 7 to 64 hex digits are refused.
ForgeResult<HostDiff> bbdc_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha);
/// At most 2 MiB is read; a longer declared answer comes back without text, sized at the limit.
ForgeResult<LocalBlob> bbdc_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                         std::string_view path);

// Comments.
/// One comment at once: a reply (its anchor not sent), a single-line comment anchored between `base_sha` and
/// the head, or a pull-request comment; batching, the summary, file comments and ranges are refused.
ForgeResult<CommentRef> bbdc_add_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args,
                                         const std::string& base_sha);
/// Deletes the comment at its current version.
ForgeResult<void> bbdc_delete_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id);

// Changes.
/// Decline (close) or reopen at the pull request's version; a refused first write whose head did not move is
/// sent once more at the fresh version.
WriteOutcome bbdc_set_state(ForgeState& state, const PrTarget& target, StateChange change);

/// Reviewers only: each addition looked up by name and added, then each removal of a pending reviewer; a list
/// stops at its first write that is not confirmed.
PeopleOutcomes bbdc_set_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                               const std::vector<std::string>& add, const std::vector<std::string>& remove,
                               const std::vector<PrReviewer>& reviewers);
/// The server's users matching `query` (service users left out) as {"login"} objects; reviewers only.
ForgeResult<Json> bbdc_people_candidates(ForgeState& state, const PrTarget& target, PeopleRole role,
                                         std::string_view query);

// Roads.
ForgeResult<PrDetail> load_bbdc_detail(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<TimelineItem>> bbdc_timeline(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<PrCommit>> bbdc_commits(ForgeState& state, const PrTarget& target);
/// The build statuses of the head commit, one page of 100.
ForgeResult<PrChecks> bbdc_checks(ForgeState& state, const PrTarget& target);
/// The first dashboard page of 50 for the reviewer and then the author role; pull requests the user already
/// gave a verdict on are left out, and the project filter ignores ASCII case.
ForgeResult<std::vector<InboxSection>> bbdc_load_inbox(ForgeState& state, const PrTarget& account,
                                                       const std::optional<std::vector<std::string>>& projects);
/// The summary comment, then the participant status; an approval is refused while auto-merge is pending and
/// withdrawn again when it does not stand on `head_sha`.
ForgeResult<void> bbdc_submit_review(ForgeState& state, const PrTarget& target, const std::string& head_sha,
                                     std::string_view summary, ReviewVerdict verdict, SummaryAttempt& attempt);

ForgeResult<PrListPage> bbdc_list(ForgeState& state, const PrTarget& target, const PrListRequest& request);
/// Bitbucket Data Center: the approval an earlier run could not confirm is withdrawn when it stands on another
/// commit than the one the user reviewed (`mark`: the status to go back to and that commit). Answers whether it
/// was withdrawn.
ForgeResult<bool> bbdc_withdraw_unreviewed_approval(ForgeState& state, const PrTarget& target, std::string_view mark);

// Signing in.
/// The server check: a Data Center answer ("application-properties" with a version) of version 8 or later.
ForgeResult<OrderedJson> bbdc_version_probe(ForgeState& state, const std::string& host, const std::string& base_path);
ForgeResult<TokenOwner> bbdc_verify_token(ForgeState& state, const AccountApiRef& ref);

/// The user's participant status an approval would replace: "NEEDS_WORK", else "UNAPPROVED".
ForgeResult<std::string> bbdc_status_before_approval(ForgeState& state, const PrTarget& target);

}  // namespace q7::forge
