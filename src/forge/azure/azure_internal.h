// Folder forge/azure: the Azure DevOps host kind, declared by this header (addresses, request frame, sign-in,
// readers and roads).
//
// Azure DevOps (Services at dev.azure.com and Server collections): the account's organization and the
// addresses built from it, the answer checks (a refused token may come back as 203, a redirect or an HTML sign-in
// page), the request frame with its api-version recovery, the signed-in user, the readers of pull requests and
// identities, and the Azure DevOps roads of the pull-request operations.
//
// The adapter keeps one process-wide record (`AzureProcessState`) behind one lock: the api-versions learnt per
// account, the signed-in users, the iteration changes, the projects the inbox remembers and the pause deadlines.
// The lock is held for single look-ups and updates only, never across a request.
// Threads: the readers and address builders are pure; the roads block on requests (call them off the main thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "forge/core/account_ops.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/http_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/records_internal.h"
#include "forge/core/signin_internal.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7::forge {

inline constexpr std::string_view kAzureDefaultApiVersion = "7.1";
/// Stands for the api-version in an address until the request leaves.
inline constexpr char kAzureVersionPlaceholder = '\x01';
inline constexpr std::string_view kAzureTokenRefused = "the token was refused; it may have expired";
inline constexpr std::string_view kAzureVersionMarker = "VssVersionOutOfRangeException";

// The signed-in user as the organization's connection data names it.
struct AzureConnectionUser {
  std::string id;
  std::string name;
  std::optional<std::string> displayName;
};

// Who the readers recognise as the signed-in user.
struct AzureViewer {
  std::string id;
  std::string login;
};

// One changed file of an iteration or commit.
struct AzureChange {
  std::string path;
  std::optional<std::string> oldPath;
  std::string status;  // "added", "deleted", "renamed" or "modified"
  uint64_t changeTrackingId = 0;
  std::optional<std::string> objectId;
};
struct AzureChangedFiles {
  std::vector<AzureChange> files;
  bool truncated = false;
  /// Change entries that were not objects, left out.
  size_t refused = 0;
};

// The inbox tables: per account, the organization's project list, the last search results of each project and
// team, the user's teams per project and the counters that rotate the work across loads.
struct AzureProjectList {
  std::vector<std::string> names;
  uint64_t fetched_at = 0;
  bool truncated = false;
};
struct AzureProjectResults {
  std::vector<Json> reviewer_results;
  std::vector<Json> creator_results;
  uint64_t fetched_at = 0;
  bool truncated = false;
};
struct AzureTeam {
  std::string id;
  std::string name;
};
struct AzureProjectTeams {
  uint64_t fetched_at = 0;
  std::vector<AzureTeam> teams;
};
struct AzureTeamResults {
  std::string project;
  std::string team_name;
  std::vector<Json> results;
  uint64_t fetched_at = 0;
  bool truncated = false;
};
struct AzureTeamRequest {
  std::string project;
  std::string team_id;
  std::string team_name;
  bool operator==(const AzureTeamRequest&) const = default;
};
struct AzureInboxRecord {
  std::map<std::string, AzureProjectResults> projects;
  std::map<std::string, AzureProjectTeams> team_lists;
  std::map<std::string, AzureTeamResults> teams;
  uint64_t load_count = 0;
  uint64_t team_offset = 0;
};

/// Whose changes of which pull request: the account and the repository's API address as well as the
/// pull request, since the same key text can name pull requests of two Servers on one host, and one
/// account's reads must not answer another's.
struct AzureChangesKey {
  std::string account_id;
  std::string repository;
  uint64_t number = 0;
  uint64_t iteration = 0;
  auto operator<=>(const AzureChangesKey&) const = default;
};

// The adapter's process-wide memory.
struct AzureProcessState {
  Mutex mutex;
  std::map<std::string, std::string> api_versions Q7_GUARDED_BY(mutex);
  std::map<std::string, AzureConnectionUser> users Q7_GUARDED_BY(mutex);
  /// The changed files of an iteration; emptied whole past 200 entries.
  std::map<AzureChangesKey, AzureChangedFiles> iteration_changes Q7_GUARDED_BY(mutex);
  /// Per account: the projects of pull requests opened here ("opened") and of linked repositories.
  std::map<std::string, std::vector<std::string>> recent_projects Q7_GUARDED_BY(mutex);
  std::map<std::string, std::vector<std::string>> linked_projects Q7_GUARDED_BY(mutex);
  std::map<std::string, AzureProjectList> project_lists Q7_GUARDED_BY(mutex);
  std::map<std::string, AzureInboxRecord> inbox Q7_GUARDED_BY(mutex);
  /// Per account: Unix milliseconds until which the inbox does no team work (0: none).
  std::map<std::string, uint64_t> pause_until Q7_GUARDED_BY(mutex);
};
AzureProcessState& azure_process_state();

// Answer checks.
/// 203 and 300-399: auth "the token was refused; it may have expired"; other statuses as `forge_check_status`,
/// with every secret redacted.
ForgeResult<ForgeResponse> check_azure_status(ForgeResponse response, const std::vector<std::string>& secrets);
/// Empty (or white) body: null; a body starting with "<": the refused-token auth error; else JSON or network
/// "unexpected response: …".
ForgeResult<Json> parse_azure_json(std::string_view body);
/// Some "www-authenticate" scheme, and none of them Bearer or Basic (Windows sign-in: Negotiate, NTLM).
bool offers_only_windows_sign_in(const http::HeaderMap& headers);

// What the user types: an organization of Azure DevOps Services, or the address of a Server collection.
struct AzureOrganization {
  std::string name;
};
struct AzureServer {
  std::string host;
  std::string basePath;
  std::string collection;  // encoded
};
using AzureAddress = std::variant<AzureOrganization, AzureServer>;
/// An organization's name as typed, alone or in an address of either kind; failure bad "not a valid Azure
/// DevOps organization: <text>".
ForgeResult<std::string> normalize_azure_org(std::string_view text);
ForgeResult<AzureAddress> parse_azure_address(std::string_view text);
/// "%XX" decoded; other bytes, and a "%" without two hex digits, as they are.
std::string decode_azure_name(std::string_view text);
/// Lower-cased; bytes but letters, digits, "-", "." and "_" as "%XX".
std::string encode_azure_name(std::string_view text);
/// Organisation/project/repository, each name in its encoded form, at most 400 bytes.
bool is_valid_azure_project(std::string_view path);
/// The project a clone's remote names: "_git" addresses of the Services (https, SSH "v3", the legacy
/// "<org>.visualstudio.com"), or of a collection on the server of a connected Server account.
std::optional<RemoteMatch> azure_match_remote(const RemoteAddress& address, std::string_view effective,
                                              const std::vector<ForgeAccount>& accounts);

// Addresses. The view is the account's request view; its `org` is the account's organization as added.
/// The organization text: one name, or "tfs/<collection>" for a Server account.
ForgeResult<std::string> azure_account_org(const AccountApiRef& view);
bool is_valid_azure_org(std::string_view name);
/// The organization as it stands first in project paths (a Server account's collection).
ForgeResult<std::string> azure_path_org(const AccountApiRef& view);
ForgeResult<std::string> azure_org_base_url(const AccountApiRef& view);
ForgeResult<std::pair<std::string, std::string>> azure_split_project(const AccountApiRef& view, const PrKey& key);
ForgeResult<std::string> azure_repo_api_url(const AccountApiRef& view, const PrKey& key);
ForgeResult<std::string> azure_pull_request_url(const AccountApiRef& view, const PrKey& key);
ForgeResult<std::string> azure_pr_resource_url(const AccountApiRef& view, const PrKey& key, std::string_view resource,
                                               std::string_view query);
std::string azure_add_api_version(const AccountApiRef& view, std::string_view address);
/// The version learnt for the account in this process, else the account's own.
std::string azure_api_version(const AccountApiRef& view);
std::string azure_fill_api_version(const AccountApiRef& view, std::string_view text);
std::string azure_replace_api_version(std::string_view address, std::string_view old_version,
                                      std::string_view new_version);

// The request frame.
struct AzureJsonAnswer {
  Json json;
  http::HeaderMap headers;
  bool fresh = true;
};
/// Any status; a refused redirect becomes the refused-token auth error.
ForgeResult<ForgeResponse> azure_send(ForgeState& state, const AccountApiRef& view, const std::string& method,
                                      std::string_view address, const std::optional<Json>& body);
/// The checked JSON answer. A 400 naming the version marker relearns the server's version; a GET whose version
/// changed is sent once more, everything else answers bad "the server's REST API version changed; …".
ForgeResult<AzureJsonAnswer> azure_api_version_error(ForgeState& state, const AccountApiRef& view,
                                                     const std::string& method, std::string_view address,
                                                     const std::optional<Json>& body = std::nullopt);
ForgeResult<Json> azure_get_json(ForgeState& state, const AccountApiRef& view, std::string_view address);
/// A conditional read through the shared cache; `fresh` false when the host answered 304.
ForgeResult<AzureJsonAnswer> azure_get_json_cached(ForgeState& state, const AccountApiRef& view,
                                                   std::string_view address);
/// Probes the organization's versions and keeps the one found; true when it differs from the version in use.
ForgeResult<bool> azure_relearn_api_version(ForgeState& state, const AccountApiRef& view);
/// GETs "<collection>/_apis/projects?$top=1" with 7.1, 7.0 and 6.0; the first version accepted.
ForgeResult<std::string> azure_server_sign_in_probe(ForgeState& state, const std::string& collection,
                                                    const ForgeAuth& auth);

/// The organization's connection data, kept per account until `azure_forget_connection_user`.
ForgeResult<AzureConnectionUser> azure_connection_user(ForgeState& state, const AccountApiRef& view);
void azure_forget_connection_user(const std::string& account_id);
/// Everything the adapter keeps for a removed account: learnt api-version, user, changes, projects, inbox, pause.
void azure_forget_account(const std::string& account_id);

/// A Server collection connected with a token: the probe's version becomes the account's `apiVersion`.
struct AzureServerConnectRequest {
  std::filesystem::path config_dir;
  AzureServer server;
  std::string token;
  ForgeState* state = nullptr;
};
ForgeResult<ForgeAccount> connect_azure_server_account(const AzureServerConnectRequest& request);

// Readers.
/// "refs/heads/" taken off the front; other refs whole.
std::string strip_heads_prefix(std::string_view ref);
Person azure_parse_identity(const Json& identity, const std::optional<AzureViewer>& viewer);
/// The object's "/id" is `id` (non-empty, ASCII case folded).
bool json_id_matches(const Json& object, std::string_view id);
std::optional<PrSummary> azure_parse_pr_summary(const Json& pull, std::string_view host, std::string_view org_text,
                                                std::string_view account_id, const std::optional<AzureViewer>& viewer);
int64_t azure_my_vote(const Json& pull, const AzureViewer& viewer);
/// The latest change time to the second, the reviewers' ids, votes and required flags folded into the
/// milliseconds; empty when no calendar time can be written.
std::string azure_pr_change_stamp(const Json& pull, const std::vector<Json>& iterations,
                                  const std::vector<Json>& threads);
void remember_recent_azure_project(const std::string& account_key, const std::string& project);
/// The project (middle segment) of a linked repository, newest first, at most 20 per account.
void remember_linked_azure_project(const std::string& account_id, std::string_view project_path);
/// Drops the project from both remembered lists and stores empty results for it, fetched at `now_ms`.
void azure_forget_project(const std::string& account_id, const std::string& project, uint64_t now_ms);
/// The linked-projects list, then the opened-projects list (copies; empty when none).
std::pair<std::vector<std::string>, std::vector<std::string>> azure_remembered_projects(const std::string& account_id);
/// Raises the account's pause to `retry_at_s` (Unix seconds) in milliseconds; never moves it earlier.
void azure_note_rate_pause(const std::string& account_id, uint64_t retry_at_s);
/// The first min(3, priority, limit) candidates, then the rest by the age of their results (never searched
/// first, equal times in candidate order) up to `limit`.
std::vector<std::string> azure_choose_projects(const std::vector<std::string>& candidates, size_t priority,
                                               size_t limit, const std::map<std::string, AzureProjectResults>& results);
/// The cached teams of the projects (each team once, the first wins), read as a ring from the record's offset;
/// at most 10. The caller holds the state's lock.
std::vector<AzureTeamRequest> azure_pick_team_batch(const AzureInboxRecord& record,
                                                    const std::vector<std::string>& projects);
/// Removes project and team results an hour old or older at `now_ms`; team lists stay. Caller holds the lock.
void azure_expire_inbox_cache(AzureInboxRecord& record, uint64_t now_ms);
/// Appends `text` unless it is empty or already listed.
void push_unique_text(std::vector<std::string>& list, std::string_view text);
/// The non-zero integer vote of the user's entry in a reviewer's "votedFor", if any.
std::optional<int64_t> voted_for_user_vote(const Json& voted_for, const AzureViewer& viewer);
/// The user's vote through the team's reviewer entry of the pull request's "reviewers", if any.
std::optional<int64_t> team_reviewer_user_vote(const Json& reviewers, std::string_view team_id,
                                               const AzureViewer& viewer);
/// A continuation token worth sending: 1 to 512 visible ASCII characters or tabs.
bool azure_usable_continuation(std::string_view token);
/// At most five teams with a 32 to 36 character id of hex digits and "-"; "a team" when unnamed.
std::vector<AzureTeam> azure_next_team(const std::vector<Json>& teams);
/// One account's inbox: review requests of the user and the user's teams and the user's own pull requests, from
/// at most 10 projects per load (25 when `wide`), with the earlier loads' results still valid.
ForgeResult<std::vector<InboxSection>> azure_load_inbox(ForgeState& state, const PrTarget& account,
                                                        const std::optional<std::vector<std::string>>& projects,
                                                        bool wide);

// Iterations.
struct AzureIteration {
  std::string source_commit;
  std::string common_commit;
  uint64_t id = 0;
  std::string created;
};
/// The iteration with the highest "/id" (the later of equal ids), or none for an empty list.
std::optional<AzureIteration> azure_parse_latest_iteration(const std::vector<Json>& iterations);
bool is_object_id(std::string_view text);

// Files and diffs.
/// None for folders and entries without a path.
std::optional<AzureChange> azure_read_change_entry(const Json& entry);
std::vector<AzureChange> azure_parse_changes(const std::vector<Json>& entries);
/// The latest iteration; network "the pull request has no iterations" without one whose head is a commit id.
ForgeResult<AzureIteration> azure_latest_iteration(ForgeState& state, const AccountApiRef& view, const PrKey& key);
/// Up to five pages of 2000 changes (`truncated` when a sixth would be needed), kept for the process.
ForgeResult<AzureChangedFiles> azure_iteration_changes(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                                       uint64_t iteration);
/// The object id of `path` at `commit`; none when there is no such item.
ForgeResult<std::optional<std::string>> azure_get_item(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                                       std::string_view commit, std::string_view path);
/// A blob's bytes, or `too_large` (its size above `limit`: the content is then not fetched).
struct AzureBlob {
  std::string bytes;
  bool too_large = false;
  /// The size the host states for a blob too large to fetch.
  uint64_t size = 0;
};
ForgeResult<AzureBlob> azure_get_blob(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                      std::string_view blob, uint64_t limit);
/// None when the file does not exist at the commit.
ForgeResult<std::optional<AzureBlob>> azure_file_at_commit(ForgeState& state, const AccountApiRef& view,
                                                           const PrKey& key, std::string_view commit,
                                                           std::string_view path, uint64_t limit);
/// One file's two sides; an absent path means the file does not exist on that side.
struct AzureFileSides {
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::optional<AzureBlob> old_side;
  std::optional<AzureBlob> new_side;
};
/// The unified diff, computed on the blocking pool; a side too large (or too long to compare) gives the header
/// and a line that sends the user to the pull request on `web_host`.
ForgeResult<std::string> azure_compute_file_diff(const AzureFileSides& sides, std::string_view web_host);
/// One file of the pull request, between the latest iteration's merge base and head.
ForgeResult<std::string> azure_pr_file_diff(ForgeState& state, const PrTarget& target,
                                            const std::optional<std::string>& path);
/// The changed files of the latest iteration.
ForgeResult<std::vector<PrFileEntry>> azure_files(ForgeState& state, const PrTarget& target);

// Comments and review.
/// "<thread id>:<comment id>" (up to 10 and 5 digits), else bad "invalid id".
ForgeResult<std::pair<uint64_t, uint64_t>> parse_azure_comment_id(std::string_view text);
ForgeResult<void> azure_edit_comment(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                     std::string_view comment_id, std::string_view text);
/// A thread's number: 1 to 10 digits after an optional "+", within 32 bits, else bad "invalid id".
ForgeResult<uint64_t> azure_thread_number(std::string_view text);
ForgeResult<void> azure_delete_comment(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                       std::string_view comment_id);
/// Resolving sets the thread's status to "fixed", reopening to "active".
ForgeResult<void> azure_resolve_thread(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                       std::string_view thread_id, bool resolved);
/// 10, 5, -5 and -10 for the approving to rejecting verdicts; none for a comment.
std::optional<int64_t> azure_vote_of_verdict(ReviewVerdict verdict);
/// The summary (posted in a thread of its own, or the earlier attempt's edited) and the user's vote. Approving
/// is refused while auto-complete is on; a vote already cast is not sent again.
ForgeResult<void> azure_submit_review(ForgeState& state, const PrTarget& target, ReviewVerdict verdict,
                                      std::string_view head_sha, std::string_view summary, SummaryAttempt& attempt);

// Conversations.
/// No comments, or a first comment of type "system": never a conversation.
bool is_azure_system_thread(const Json& thread);
/// Threads in the host's order; deleted and system material left out, a deleted root kept as a marker. A file
/// thread made against an iteration before `latest_iteration` without tracking is outdated. A thread or comment
/// that is not an object is left out and counted in `refused` (its thread marked `truncated`).
std::vector<PrThread> azure_parse_threads(const std::vector<Json>& threads, const AzureViewer& viewer,
                                          uint64_t latest_iteration, size_t* refused = nullptr);
ForgeResult<std::vector<PrThread>> azure_load_conversations(ForgeState& state, const PrTarget& target);
/// A conversation comment (a thread of its own) or a reply to a thread's root comment; batched and summary
/// comments are refused.
ForgeResult<CommentRef> azure_add_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args);
/// {"line": line, "offset": 1}.
Json azure_file_position(uint64_t line);
/// A line thread's "threadContext": the file (a leading "/") and the start and end positions of the end's side;
/// a start on the other side, or after the end, gives the end line.
Json azure_thread_positions(const LineAnchor& anchor, std::string_view file_path);
/// The context of a new line thread: the anchored file among the latest iteration's changes with its
/// change-tracking id. Stale when the latest iteration's head is not `head_sha`; nothing is sent.
ForgeResult<Json> azure_line_thread_context(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                            const LineAnchor& anchor, std::string_view head_sha);

// History and checks.
/// Raises the account's pause deadline from an answer's rate headers (retry-after, x-ratelimit-delay, or a
/// remaining budget under a tenth of the limit); at least a minute, never moved earlier.
void azure_rate_limit_pause(const std::string& account_id, const http::HeaderMap& headers, uint64_t now_ms);
/// Unix milliseconds until which the account pauses (0: none).
uint64_t azure_pause_deadline(const std::string& account_id);
PrCommit azure_parse_commit(const Json& commit);
/// Pushes oldest first (the creating push left out), then the merged or closed status.
std::vector<TimelineItem> azure_parse_timeline(const Json& pull, const std::vector<Json>& iterations,
                                               const std::optional<AzureViewer>& viewer);
/// One check per status name (the latest kept) and one per enabled policy evaluation.
PrChecks azure_parse_checks(std::string_view host, std::string_view head, const std::vector<Json>& statuses,
                            const std::vector<Json>& policies);
/// The pull request's policy evaluations; missing rights, unknown projects and refused versions give none.
ForgeResult<std::vector<Json>> azure_policy_evaluations(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                                        const Json& pull);
ForgeResult<std::vector<PrCommit>> azure_commits(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<TimelineItem>> azure_timeline(ForgeState& state, const PrTarget& target);
ForgeResult<PrChecks> azure_checks(ForgeState& state, const PrTarget& target);

// Detail and list.
/// Reviewers with their votes as states: above 0 "approved", below 0 "changesRequested", else "pending". Elements
/// that are not objects are left out, their count added to `refused`.
std::vector<PrReviewer> collect_azure_reviewers(const Json& reviewers, const std::optional<AzureViewer>& viewer,
                                                size_t& refused);
/// The names of label objects whose "active" is not false; how many elements were not objects is added to
/// `refused`.
std::vector<PrLabel> collect_active_names(const Json& labels, size_t& refused);
struct AzureDetailAnswers {
  Json pull;
  std::vector<Json> iterations;
  std::vector<Json> threads;
};
ForgeResult<PrDetail> azure_read_detail(const AzureDetailAnswers& answers, const PrTarget& target,
                                        std::string_view org_text, const AzureViewer& viewer);
/// The iterations of the pull request (cached read; `first` true when the host answered afresh).
ForgeResult<std::pair<bool, std::vector<Json>>> azure_list_iterations(ForgeState& state, const AccountApiRef& view,
                                                                      const PrKey& key);
ForgeResult<std::vector<Json>> azure_list_threads(ForgeState& state, const AccountApiRef& view, const PrKey& key);
/// The connection user, the pull request, its iterations and threads; the project is remembered as recent.
ForgeResult<PrDetail> load_azure_detail(ForgeState& state, const PrTarget& target);
ForgeResult<PrListPage> azure_list(ForgeState& state, const PrTarget& target, const PrListRequest& request);
/// The threads with the fresh flag of the cached read (false when the host answered 304).
ForgeResult<std::pair<bool, std::vector<Json>>> azure_list_threads_fresh(ForgeState& state, const AccountApiRef& view,
                                                                         const PrKey& key);

/// The pull request, its iterations and its threads, each a cached read with whether the host answered afresh.
struct AzurePullReads {
  AzureJsonAnswer pull;
  std::pair<bool, std::vector<Json>> iterations;
  std::pair<bool, std::vector<Json>> threads;
};
ForgeResult<AzurePullReads> azure_read_pull_parts(ForgeState& state, const AccountApiRef& view, const PrKey& key);

// Changes and checks.
/// One write through the request frame, sorted as `forge_send_write` sorts it; a refused token (203 or a
/// redirect) fails as auth, and a refused api-version is learnt and answered bad (a write is never sent twice).
WriteOutcome azure_send_write(ForgeState& state, const AccountApiRef& view, const std::string& method,
                              std::string_view address, const Json& body);
/// Close (abandon) or reopen (reactivate) the pull request.
WriteOutcome azure_set_state(ForgeState& state, const PrTarget& target, StateChange change);
/// The pull request, its iterations and threads through the conditional cache: without `since`, changed when any
/// answer is fresh; with it, when the change stamp or the latest iteration's head differs.
ForgeResult<bool> azure_head_changed(ForgeState& state, const PrTarget& target, const std::optional<SinceArg>& since);
/// The conversations of the latest iteration's threads, for finding a comment that may have been posted;
/// more than 1000 threads are refused.
ForgeResult<std::vector<PrThread>> azure_find_posted(ForgeState& state, const PrTarget& target);

/// Azure DevOps: the commit's first 30 changes (30 or more set `truncated`), each file's diff computed here
/// from its two sides at the commit and its first parent.
ForgeResult<HostDiff> azure_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha);
/// notfound "no such file at that commit" when the path is not there; a blob over the cap is not fetched.
ForgeResult<LocalBlob> azure_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                          std::string_view path);

// Signing in.
ForgeResult<TokenOwner> azure_verify_token(ForgeState& state, const AccountApiRef& ref);
/// The api-version learnt for the account in this session, if any.
std::optional<std::string> cached_azure_api_version(const std::string& account_id);

/// The auto-merge an Azure DevOps pull request carries, none when nobody set it.
std::optional<AutoMerge> azure_merge_strategy(const Json& pull, const Json* set_by);

/// Microsoft Entra's device sign-in to Azure DevOps Services (signin_entra.cc), the row's `device.microsoft`.
extern const MicrosoftDeviceSteps kEntraDeviceSteps;
ForgeResult<DeviceAuthorization> request_entra_device_code(ForgeState& state, const std::string& client_id);
EntraPollOutcome read_entra_token_answer(uint16_t status, std::string_view body, std::string_view device_code,
                                         uint64_t arrived_ms);
/// The Azure DevOps Services account of an approved Entra sign-in.
ForgeResult<ForgeAccount> connect_entra_account(ForgeState& state, const std::filesystem::path& folder,
                                                const std::string& org, const TokenEnvelope& envelope);

}  // namespace q7::forge
