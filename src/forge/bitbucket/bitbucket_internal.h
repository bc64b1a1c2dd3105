// Folder forge/bitbucket: the Bitbucket Cloud host kind, declared by this header (readers and roads).
//
// Bitbucket Cloud: the readers of its 2.0 REST objects (people, pull requests, statuses, commits, comment
// threads, activity, changed files), its adapter requests (signed-in user, writes, comment edits, approve and
// request-changes, full commit ids), the tables it keeps for the life of the area state, and its roads of the
// pull-request operations (token check, detail, conversations, timeline, commits, checks, files and diffs, comments,
// review submission, inbox).
//
// The readers never fail: a missing or mistyped field takes its default, and only a pull request without a
// project or number gives nothing. Avatar addresses are kept only when they are https.
// Threads: readers are pure; the tables take their own lock for one look-up or store and never across a
// request; the roads block on requests.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "forge/core/account_ops.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/signin_internal.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7::forge {

/// The signed-in Bitbucket Cloud user as the readers need it.
struct BitbucketUser {
  std::string uuid;
  std::string login;
  bool operator==(const BitbucketUser&) const = default;
};

// REST addresses; failure bad "Bitbucket projects are workspace/repository" for a project of another form, then the
// host's own.
ForgeResult<std::string> bitbucket_repo_url(std::string_view host, std::string_view project);
ForgeResult<std::string> bitbucket_pull_request_url(std::string_view host, std::string_view project, uint64_t number);

// Readers.
Person bitbucket_parse_person(const Json& user, const BitbucketUser* viewer);
std::optional<PrSummary> bitbucket_parse_pr_summary(const Json& pull, std::string_view host,
                                                    std::string_view account_id, const BitbucketUser* viewer);
PrChecks bitbucket_parse_statuses(std::string_view host, std::string head_sha, const std::vector<Json>& statuses);
PrCommit bitbucket_parse_commit(const Json& commit, const BitbucketUser* viewer);
/// Conversations rebuilt from the flat comment list (any order), in ascending thread key. Parent links are
/// followed at most 99 hops, so cycles end.
std::vector<PrThread> bitbucket_parse_threads(const std::vector<Json>& comments, const BitbucketUser& viewer,
                                              std::string_view login);
/// The pull request's update time or head differs from `since` (its shortened head must begin `since`'s).
bool bitbucket_changed_since(const SinceArg& since, const Json& pull);
/// The "/workspace/slug" of each element of a workspaces answer's "values", in order.
std::vector<std::string> bitbucket_workspace_slugs(const Json& values);
/// The part before the first "/" of each text that has one, in order.
std::vector<std::string> owner_segments(const std::vector<std::string>& projects);
/// The activity stream (newest first) as timeline items, oldest first.
std::vector<TimelineItem> bitbucket_parse_activity(const std::vector<Json>& activities, const BitbucketUser* viewer);

// Tables kept for the life of the area state, emptied for a removed account.
struct BitbucketInboxEntry {
  uint64_t at_ms = 0;
  std::vector<InboxSection> sections;
};
struct BitbucketTables {
  Mutex mutex;
  std::map<std::pair<std::string, std::string>, BitbucketInboxEntry> last_inbox Q7_GUARDED_BY(mutex);
  std::map<std::string, std::vector<std::string>> recent_projects Q7_GUARDED_BY(mutex);
  std::map<std::string, std::pair<uint64_t, std::vector<std::string>>> workspaces Q7_GUARDED_BY(mutex);
  /// (project, commit id as asked) to the full id; emptied past 2000 entries.
  std::map<std::pair<std::string, std::string>, std::string> full_hashes Q7_GUARDED_BY(mutex);
  /// (project, source, destination) to the merge base; emptied past 500 entries.
  std::map<std::tuple<std::string, std::string, std::string>, std::string> merge_bases Q7_GUARDED_BY(mutex);
};
inline constexpr size_t kFullHashBound = 2000;
inline constexpr size_t kMergeBaseBound = 500;
inline constexpr size_t kRecentProjectsBound = 20;

/// A two-segment project path moved to the front of the account's recent list (at most 20).
void remember_recent_project(BitbucketTables& tables, const std::string& account_id, std::string_view project);
std::vector<std::string> recent_projects(BitbucketTables& tables, const std::string& account_id);
void forget_bitbucket_account(BitbucketTables& tables, const std::string& account_id);

// Adapter requests.
/// The user through the conditional-read cache.
ForgeResult<BitbucketUser> bitbucket_read_user(ForgeState& state, const ForgeAuth& auth, std::string_view host);
ForgeResult<Json> bitbucket_send_write(ForgeState& state, const ForgeAuth& auth, const std::string& method,
                                       const std::string& url, std::optional<Json> body);
ForgeResult<Json> bitbucket_update_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id,
                                           const std::string& text);
/// POST "<pr>/<action>" without a body; 409 (already in place) counts as done.
ForgeResult<void> bitbucket_post_pr_action(ForgeState& state, const PrTarget& target, std::string_view action);
/// A shortened commit id completed to the full one (asked once per project and id).
ForgeResult<std::string> bitbucket_read_commit(ForgeState& state, const PrTarget& target, const std::string& commit);
/// The pull request is listed in the first section it was added to only.
void add_to_inbox_section(std::vector<std::string>& seen, std::vector<InboxSection>& sections,
                          std::string_view section_id, PrSummary summary);

// Files and diffs.
/// One "diffstat" value; its fingerprint is "<status>:<additions>:<deletions>:<head>".
PrFileEntry bitbucket_file_entry(const Json& stat, std::string_view head, const FileMarks& marks);
/// At most 20 pages of 100 changed files.
ForgeResult<std::vector<PrFileEntry>> bitbucket_files(ForgeState& state, const PrTarget& target,
                                                      const FileMarks& marks);
ForgeResult<HostDiff> bitbucket_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha);
/// The whole pull request's diff text, cut to `path`'s section when given.
ForgeResult<HostDiff> bitbucket_file_diff(ForgeState& state, const PrTarget& target,
                                          const std::optional<std::string>& path);
ForgeResult<LocalBlob> bitbucket_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                              std::string_view path);

// Comments.
/// One comment at once: a reply (its anchor not sent), a line comment ("inline", ranges by their start) or a
/// pull-request comment; batching, the summary and file comments are refused.
ForgeResult<CommentRef> bitbucket_add_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args);
ForgeResult<void> bitbucket_delete_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id);
/// The conversations as far back as two minutes before `window_start_ms`: at most 5 pages of 100 comments
/// (newest first) and 10 parents read one by one.
ForgeResult<std::vector<PrThread>> bitbucket_find_posted(ForgeState& state, const PrTarget& target,
                                                         uint64_t window_start_ms);

// Changes.
/// Close only: POST "<pr>/decline" without a body.
WriteOutcome bitbucket_set_state(ForgeState& state, const PrTarget& target, StateChange change);

// Roads.
ForgeResult<PrDetail> load_bitbucket_detail(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<PrThread>> bitbucket_threads(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<TimelineItem>> bitbucket_timeline(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<PrCommit>> bitbucket_commits(ForgeState& state, const PrTarget& target);
ForgeResult<PrChecks> bitbucket_checks(ForgeState& state, const PrTarget& target);
/// The summary as a pull-request comment remembered as "c:<id>", then the approval or change request.
ForgeResult<void> bitbucket_submit_review(ForgeState& state, const PrTarget& target, const std::string& head_sha,
                                          std::string_view summary, ReviewVerdict verdict, SummaryAttempt& attempt);
/// The user's own open pull requests of at most 5 workspaces and the review requests of at most 10
/// repositories; a finished answer is handed out again for 5 minutes (1 with `wide`).
ForgeResult<std::vector<InboxSection>> bitbucket_load_inbox(ForgeState& state, const PrTarget& account,
                                                            const std::optional<std::vector<std::string>>& projects,
                                                            bool wide);

ForgeResult<PrListPage> bitbucket_list(ForgeState& state, const PrTarget& target, const PrListRequest& request);

// Signing in.
ForgeResult<TokenOwner> bitbucket_verify_token(ForgeState& state, const AccountApiRef& ref);

/// A string literal of Bitbucket's query language.
std::string quote_query_string(std::string_view text);

}  // namespace q7::forge
