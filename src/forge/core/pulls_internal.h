// Pull requests: the key text that names one ("host/project#number"), the target it resolves to (account and
// credential), the account upkeep after a host call, GitHub GraphQL requests and the pull-request list.
//
// Key texts come from the page and end up in request addresses: a key's host must be lower-case and its
// project path pass its kind's check before any address is built, and every path segment taken from it goes
// through `encode_url_segment`. GraphQL documents are constants; page and host text travel only in variables.
// Threads: the parsers are pure; the rest blocks on files and requests (call them off the main thread).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/accounts_internal.h"
#include "forge/core/http_internal.h"
#include "forge/core/records_internal.h"

namespace q7::forge {

struct PrKey {
  std::string host;
  std::string project;
  uint64_t number = 0;
  /// host + "/" + project + "#" + number in plain decimal: the key of the detail cache.
  std::string canonical() const;
  bool operator==(const PrKey&) const = default;
};

/// Organisation/project/repository, each name in its encoded form, at most 400 bytes.
bool is_valid_azure_project(std::string_view path);
/// Failure: "bad:invalid pull request key " and the key as a quoted, escaped string.
std::expected<PrKey, std::string> parse_pr_key(std::string_view text);
/// The host, or for Azure DevOps Services the host and the organisation.
std::string account_host_label(const PrKey& key);

struct PrTarget {
  PrKey key;
  ForgeAccount account;
  ForgeAuth auth;
  std::filesystem::path config_dir;
};

ForgeResult<PrTarget> resolve_pr_target(ForgeState& state, std::string_view key_text);
/// Health and api-version of the stored account kept in step with a host call's outcome; storing may fail
/// silently (the command's answer does not depend on it).
void update_account_health(ForgeState& state, const PrTarget& target, const ForgeError* failure);

/// After a write: success clears the account's read-only flag; an auth refusal sets it (for sign-ins that renew
/// themselves only when no newer sign-in replaced the refused one) and drops a cached `gh` token; other
/// failures change nothing. The account is stored only when the flag changed.
void update_account_read_only(ForgeState& state, const std::filesystem::path& config_dir, const ForgeAccount& account,
                              const ForgeError* failure);

// GitHub GraphQL.
struct GithubView {
  ForgeHttp* http = nullptr;
  const ForgeAuth* auth = nullptr;
  std::string host;
  std::string account_id;
};
/// The error of an answer's "errors" array, by the first error's "type"; the host's message with `secrets`
/// removed, then cut as every error text is.
ForgeError github_graphql_error(const Json& errors, std::span<const std::string> secrets);
/// An untyped GraphQL error of a mutation is the host refusing the change (bad, message alone), unless it speaks
/// of a time-out or of something going wrong; every other error passes unchanged.
ForgeError graphql_error_to_refusal(ForgeError error);
/// The host's refusal says the pull request's head moved.
bool is_head_mismatch_message(std::string_view message);
/// The repository status query of one chunk of head names: variables $owner, $name, $h0...; aliases open, b0...
std::string github_status_query_text(size_t heads, bool without_total_comments);
/// One mutation marking (or unmarking) `count` files viewed: variables $id and $p0..., aliases f0...
std::string github_viewed_mutation(size_t count, bool viewed);
/// The answer's `data` (null when none), or the error.
ForgeResult<Json> github_graphql(const GithubView& view, std::string_view document, Json variables);

/// The variables {"name","number","owner"} of the queries that reach one pull request through its repository.
ForgeResult<Json> github_owner_and_name(const PrKey& key);
/// "MERGE", "SQUASH" or "REBASE" for the interface's merge-method name.
ForgeResult<std::string> github_merge_method(std::string_view method);
/// " repo:<name>" qualifiers packed in order into batches of at most 189 bytes (longer ones dropped).
std::vector<std::string> github_search_repo_filters(const std::vector<std::string>& names);

/// A file's fingerprint for viewed marks: SHA-256 over path, one zero byte and the content, first 10 bytes hex.
std::string blob_fingerprint(std::string_view path, std::string_view content);
/// Two update times name the same instant (RFC 3339, any offset), or, when either is not such a time, the same
/// text.
bool same_update_time(std::string_view a, std::string_view b);

Person github_parse_person(const Json& value);
/// A REST user object: "login" (empty when missing), "avatar_url" when a non-empty string.
Person github_parse_rest_person(const Json& value);
/// The pending auto-merge of a loaded pull-request node, or none.
std::optional<AutoMerge> github_parse_auto_merge(const Json& node);
std::optional<PrSummary> github_parse_pr_summary(const Json& node, std::string_view host, std::string_view account_id);

// The list.
enum class ListState { kOpen, kClosed, kMerged, kAll };
std::optional<ListState> parse_list_state(std::string_view text);

struct Author {
  bool me = false;
  std::string login;
};
/// {"kind":"me"} or {"kind":"login","login":...}.
std::expected<Author, std::string> read_author(const Json& value);

bool is_login_valid(std::string_view login);
bool is_repo_search_query(std::string_view text);
struct SearchPage {
  uint32_t page = 1;
  std::optional<std::string> cursor;
};
ForgeResult<SearchPage> parse_cursor_page_token(const std::optional<std::string>& token);
ForgeResult<uint32_t> parse_page_token(const std::optional<std::string>& token);
std::optional<std::string> next_page_token(uint32_t page, size_t returned);

inline constexpr std::string_view kOneRepoMessage =
    "This list shows one repository's pull requests: leave out OR / AND / NOT, parentheses and repo:, org:, user:, "
    "owner:, type:, is:issue";

/// The GitHub search text of a page.
std::string github_list_search_text(std::string_view project, ListState state, const std::optional<Author>& author,
                                    std::string_view query);
/// The fragment `PR` that every pull-request node query selects, with or without the total comment count.
std::string github_pr_fragment(bool with_total_comments);
/// The list document, with or without the total comment count.
std::string github_list_document(bool with_total_comments);

struct PrListRequest {
  std::string project;
  std::string query;
  std::optional<Author> author;
  std::optional<std::string> cursor;
  ListState listState = ListState::kOpen;
};
struct PrListPage {
  std::vector<PrSummary> items;
  std::optional<std::string> next;
  std::string querySyntax;
  std::string authorFilter;
};
ForgeResult<PrListPage> list_pull_requests(ForgeState& state, const PrTarget& target, const PrListRequest& request);
std::string pr_list_page_to_json(const PrListPage& page);

/// One issue or pull request found for linking.
struct IssueRef {
  uint64_t number = 0;
  std::string title;
  std::string state;
  bool isPr = false;
};
std::optional<IssueRef> github_read_search_item(const Json& hit);
/// Issues and pull requests of a pull request's repository whose number or title matches; the error text.
std::expected<std::vector<IssueRef>, std::string> search_pr_items(ForgeState& state, std::string_view key,
                                                                  std::string_view query);

// Loading one pull request.
/// The detail document: with or without the auto-merge and merge-queue fields, with or without the total
/// comment count.
std::string github_detail_document(bool auto_merge, bool total_comments);
std::string github_files_document();
std::string github_threads_document();

struct HostPull;  // forge/core/host_records.h
/// Reads the `data` of a detail answer; `ref_text` names the pull request in the not-found message.
ForgeResult<HostPull> github_read_pull_request(const Json& data, std::string_view ref_text, std::string_view host,
                                               std::string_view account_id);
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
/// CRLF line ends become LF, then white space at both ends goes.
std::string normalize_comment_text(std::string_view text);

/// The entries of one page's "files" value, appended to `out`.
void github_read_file_page(const Json& files, std::vector<PrFileEntry>& out);
/// The threads of one page's pull-request node, appended to `out`: its own comments (first page only asks for
/// them) as threads of one comment, then its review threads.
void github_read_thread_page(const Json& pull, std::vector<PrThread>& out);

/// What the interface last saw of a pull request.
struct SinceArg {
  std::string updatedAt;
  std::string headSha;
};
/// Whether a pull request moved: its update time (as instants when both read as RFC 3339) or its head.
bool pr_changed_since(const SinceArg& since, const Json& answer, const char* updated_pointer, const char* head_pointer);

ForgeResult<PrDetail> load_pr_detail(ForgeState& state, const PrTarget& target);
/// Loads the detail and keeps what the other commands need of it in the detail cache (cleared whole past 500).
ForgeResult<PrDetail> fetch_pr_detail(ForgeState& state, const PrTarget& target);
/// The cached entry, loading the pull request once when there is none.
ForgeResult<CachedPrDetail> cached_pr_detail(ForgeState& state, const PrTarget& target);
/// The detail, or none when `if_changed` was asked and the host shows no change.
ForgeResult<std::optional<PrDetail>> detect_pr_head_change(ForgeState& state, const PrTarget& target, bool if_changed,
                                                           const std::optional<SinceArg>& since);
ForgeResult<std::vector<PrFileEntry>> load_pr_files(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<PrThread>> load_pr_threads(ForgeState& state, const PrTarget& target,
                                                   const std::optional<std::string>& head);
inline constexpr size_t kDetailCacheBound = 500;

/// The `pr_` commands of pull requests (added to the area's table).
void add_pull_request_commands(ForgeState& state, CommandTable& table);
/// `pr_get`, `pr_files` and `pr_threads`.
void add_pull_request_loading_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
