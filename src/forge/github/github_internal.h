// GitHub's GraphQL requests and documents, the readers of its pull-request nodes, and its roads of the table of
// host operations (GraphQL and REST requests), with what the pull-request commands share with them.
// Threads: every road blocks on requests (call them off the main thread).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/account_ops.h"
#include "forge/core/host_records.h"
#include "forge/core/merge_records_internal.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

// REST addresses; failure bad "GitHub projects are owner/name" for a project of another form, then the host's own.
ForgeResult<std::string> github_repo_url(std::string_view host, std::string_view project);
ForgeResult<std::string> github_pull_request_url(std::string_view host, std::string_view project, uint64_t number);
/// The GraphQL address of the server at `host`.
std::string github_graphql_url(std::string_view host);

// GraphQL.
/// What a GraphQL request needs of the account.
struct GithubView {
  ForgeHttp* http = nullptr;
  const ForgeAuth* auth = nullptr;
  std::string host;
  std::string account_id;
};
/// The error of an answer's "errors" array, by the first error's "type"; the host's message with `secrets`
/// removed, then cut as every error text is. A rate error carries `retry_second` (0: the host named no time).
ForgeError github_graphql_error(const Json& errors, std::span<const std::string> secrets, uint64_t retry_second = 0);
/// The JSON pointer into `data` of a field error's "path" (["a", 0, "b"] -> "/a/0/b"); none without one.
std::optional<std::string> github_error_pointer(const Json& error);
/// The repository status query of one chunk of head names: variables $owner, $name, $h0...; aliases open, b0...
std::string github_status_query_text(size_t heads, bool without_total_comments);
/// One mutation marking (or unmarking) `count` files viewed: variables $id and $p0..., aliases f0...
std::string github_viewed_mutation(size_t count, bool viewed);
/// The answer's `data` (null when none), or the error.
ForgeResult<Json> github_graphql(const GithubView& view, std::string_view document, Json variables);
/// An answer read in part: its `data` and the pointers of the fields an error left null (a node the token
/// may not see, a search result of an organisation that wants single sign-on), which the readers take as
/// absent, with the host's error for each.
struct PartialAnswer {
  Json data;
  std::set<std::string> unseen;
  std::map<std::string, Json> refusals;
};
/// For every GraphQL read: field errors beside the data are kept as `unseen` fields. Fails with an error (as
/// `github_graphql` maps it) only when the answer has no data, an error names no field, or a field error lies
/// at or above one of `needed` (the nodes the reader cannot do without, "/repository/pullRequest"); the first
/// such error is the failure.
ForgeResult<PartialAnswer> github_graphql_partial(const GithubView& view, std::string_view document, Json variables,
                                                  std::span<const std::string_view> needed);
/// The failure for a needed node that an answer left null. A refused field that may not be null takes its
/// parent with it, so a refusal at or below `pointer` is named with the host that refused it: "<host> refused
/// `<field>` of <what>: <its message>", of the kind its type says. Without one, not found "<what> not found".
ForgeError github_missing_node(const PartialAnswer& answer, std::string_view pointer, std::string_view what,
                               std::string_view host, std::span<const std::string> secrets);
/// How many elements of the list at `list` (a pointer) the answer left out by refusing them: elements left null
/// with an error at them or at a field inside them (a refused field that may not be null takes its element).
size_t github_refused_elements(const PartialAnswer& answer, std::string_view list);
/// The host's message of the first refusal of an element of the list at `list`, cut; none without one.
std::optional<std::string> github_refusal_message(const PartialAnswer& answer, std::string_view list,
                                                  std::span<const std::string> secrets);
/// Where the next page of a connection starts. None on its last page; `stuck` when the host says there is
/// more but names no cursor, or a cursor this read has followed before (`followed`, which takes each new one):
/// read on, and pages already read come again, round and round. `backward` reads "hasPreviousPage" and
/// "startCursor" (pages from the end).
struct NextPage {
  std::optional<Json> cursor;
  bool stuck = false;
};
NextPage github_next_page(const Json& connection, std::set<std::string>& followed, bool backward = false);
/// A server that does not know the total comment count refuses the field by name: ask again without it.
bool github_refuses_total_comments(const ForgeError& error);
/// The value at `pointer` of an answer, or null.
const Json& github_node_at(const Json& node, const char* pointer);

/// The variables {"name","number","owner"} of the queries that reach one pull request through its repository.
ForgeResult<Json> github_owner_and_name(const PrKey& key);
/// "MERGE", "SQUASH" or "REBASE" for the interface's merge-method name.
ForgeResult<std::string> github_merge_method(std::string_view method);
/// " repo:<name>" qualifiers packed in order into batches of at most 189 bytes (longer ones dropped).
std::vector<std::string> github_search_repo_filters(const std::vector<std::string>& names);

// Readers of pull-request nodes and REST users.
Person github_parse_person(const Json& value);
/// The pending auto-merge of a loaded pull-request node, or none.
std::optional<AutoMerge> github_parse_auto_merge(const Json& node);
std::optional<PrSummary> github_parse_pr_summary(const Json& node, std::string_view host, std::string_view account_id);

// The project view's status of a linked repository: one query per 20 of `heads`, the open count and default
// branch from the last.
ForgeResult<LinkStatus> github_link_status(ForgeState& state, const PrTarget& target, const std::string& project,
                                           const std::set<std::string>& heads);

// The list and the search for items to link.
/// The GitHub search text of a page.
std::string github_list_search_text(std::string_view project, ListState state, const std::optional<Author>& author,
                                    std::string_view query);
/// The fragment `PR` that every pull-request node query selects, with or without the total comment count.
std::string github_pr_fragment(bool with_total_comments);
/// The list document, with or without the total comment count.
std::string github_list_document(bool with_total_comments);
/// One search hit as an item to link (a merged pull request's state is "merged"); none without a number.
std::optional<IssueRef> github_read_search_item(const Json& hit);

// Loading one pull request.
/// The detail document: with or without the auto-merge and merge-queue fields, with or without the total
/// comment count.
std::string github_detail_document(bool auto_merge, bool total_comments);

/// Reads the `data` of a detail answer; `ref_text` names the pull request in the not-found message. `unseen`: the
/// fields a field error left null (github_graphql_partial), read as absent.
ForgeResult<HostPull> github_read_pull_request(const Json& data, std::string_view ref_text, std::string_view host,
                                               std::string_view account_id, const std::set<std::string>& unseen = {});
/// One query, asked again without the fields a server refuses (at most three queries).
ForgeResult<HostPull> github_load_pull_request(const GithubView& view, const PrKey& key);

PrComment github_read_issue_comment(const Json& node);
/// The text at `pointer` of a mutation's answer; network "GitHub did not return the comment" otherwise.
ForgeResult<std::string> github_expect_comment_id(const Json& answer, const char* pointer);
struct ReviewSearch {
  const Json* nodes = nullptr;  // oldest first
  std::string viewer;
  std::string state;
  std::string commit;
  uint64_t earliest_ms = 0;
  std::string body;  // normalised
  std::vector<std::string> earlier_bodies;
};
/// The newest review that an uncertain submission may already have made, or none.
std::optional<Json> github_find_posted_review(const ReviewSearch& search);

/// The entries of one page's "files" value, appended to `out`. An element the host refused (null) is left out;
/// how many were.
size_t github_read_file_page(const Json& files, std::vector<PrFileEntry>& out);
/// The threads of one page's pull-request node, appended to `out`: its own comments as threads of one comment,
/// then its review threads. A comment or thread the host refused (null) is left out, and how many were is the
/// answer; a refused comment of a review thread marks that thread `truncated`.
size_t github_read_thread_page(const Json& pull, std::vector<PrThread>& out);

// Reviews.
/// "COMMENT", "APPROVE", "REQUEST_CHANGES" (none for the Azure DevOps verdicts).
std::optional<std::string_view> github_review_event(ReviewVerdict verdict);
/// "COMMENTED", "APPROVED", "CHANGES_REQUESTED": the state a submitted review of the verdict shows.
std::optional<std::string_view> github_review_state_of(ReviewVerdict verdict);
/// The query of the last 20 reviews of a pull request, sent only when an uncertain attempt may have posted.
std::string github_recent_reviews_document();

// The inbox.
/// The one GitHub document that runs the five searches ($q0..$q4), with or without the total comment count.
std::string github_inbox_document(bool with_total_comments);
/// The five search texts of one repository chunk (empty, or " repo:a repo:b ...").
Json github_inbox_variables(std::string_view chunk);

// Diffs.
/// GitHub's file entries ("filename", "previous_filename", "status", "patch", "changes") as git diff text, in
/// the given order; with `path` only the entries whose new name is exactly that path.
std::string github_files_to_diff_text(std::span<const Json> entries, const std::optional<std::string>& path);

// State changes and auto-merge.

// Merging.
/// Fills the auto-merge members of `info` (its state and methods already read) from the pull-request node: the
/// methods, or the reason auto-merge is not offered.
void github_auto_merge_options(const Json& pull, AutoMergeOptions& info);

// The roads of the host table.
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

/// The pull request whose "/requested_reviewers" asks a reviewer again.
ForgeResult<std::string> github_review_requests_at(const PrTarget& target);
ForgeResult<TextEditRoad> github_text_edit(const PrTarget& target);

/// One element of GitHub's pull-request commit list (REST).
PrCommit read_github_commit(const Json& commit);
/// Timeline nodes oldest first, with the indices of those the host refused (its message) and of the review
/// requests whose reviewer it would not show.
struct TimelineNodes {
  Json nodes = Json::array();
  std::map<size_t, std::string> refused;
  std::set<size_t> hidden_reviewers;
};
/// The text of a review request whose reviewer the host would not show to this account.
inline constexpr std::string_view kHiddenReviewerText = "a reviewer this account cannot see";
/// GitHub's timeline nodes in answer order; a run of commits not interrupted by another event is one item. A
/// refused node is an item of kind "hidden" with the host's message as its text.
std::vector<TimelineItem> read_github_timeline(const TimelineNodes& timeline);
std::vector<TimelineItem> read_github_timeline(const Json& nodes);
/// The pull-request node of GitHub's checks query. `host` places the checks' links on or off the code host.
PrChecks github_parse_checks(std::string_view host, const Json& pull);

std::string github_review_state_document();
/// The GraphQL view of the target's account.
GithubView github_view(ForgeState& state, const PrTarget& target);
/// "mutation($input: <type>!) { <name>(input: $input) { <selection> } }".
std::string github_mutation_document(std::string_view name, std::string_view input_type, std::string_view selection);
/// The member named like the mutation in the answer's data, or null.
ForgeResult<Json> github_run_mutation(const GithubView& view, std::string_view name, std::string_view input_type,
                                      Json input, std::string_view selection);
/// "path", and for a line anchor "line"/"side" of its end and "startLine"/"startSide" of a start.
Json github_thread_input(const Anchor& anchor);

/// The readiness query: "full" (with the auto-merge fields), "lean" (without), and the third form made from a
/// failed one (without the default merge texts).
std::string github_merge_readiness_document(bool auto_merge_fields);
std::string github_merge_readiness_fallback(std::string_view failed);
/// Reads the `repository` node of a readiness answer.
MergeReadiness github_merge_readiness(const Json& repository);

// Signing in.
/// "/user", its scopes from the "x-oauth-scopes" header.
ForgeResult<TokenOwner> github_verify_token(ForgeState& state, const AccountApiRef& ref);
/// The server check: "<base>/meta" answering 200-299 or 401 (a GitHub server takes no path of its own).
std::expected<OrderedJson, std::string> github_server_probe(ForgeState& state, const std::string& host,
                                                            const std::string& base_path);

/// "success", "failure", "pending" or "none" for GitHub's combined check state.
std::string github_rollup_state(const std::optional<std::string>& state);

// Opening a pull request.
ForgeResult<CreateCall> github_create_call(ForgeState& state, const PrTarget& target, const NewPull& pull);
ForgeResult<std::optional<NumberAndPage>> github_find_created(ForgeState& state, const PrTarget& target,
                                                              const NewPull& pull);

// Viewed marks.
ForgeResult<void> github_mark_viewed(ForgeState& state, const PrTarget& target, const std::string& node,
                                     const std::string& path, bool viewed);
/// One document for the batch; failure when the answer carries no data (its errors, or network "GraphQL: empty
/// answer").
ForgeResult<ViewedBatchOutcome> github_mark_viewed_batch(ForgeState& state, const PrTarget& target,
                                                         const std::string& node, const std::vector<std::string>& batch,
                                                         bool viewed);
/// The batch's paths whose alias "f<i>" is missing or null in `data`; all of them when it is not an object.
std::vector<std::string> github_refused_viewed_paths(const std::vector<std::string>& batch, const Json& data);

/// The user's last submitted review and the commit it names.
std::optional<std::optional<std::string>> github_last_reviewed_head(ForgeState& state, const PrTarget& target);

}  // namespace q7::forge
