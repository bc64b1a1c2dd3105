// Pull requests: the key text that names one ("host/project#number"), the target it resolves to (account and
// credential), the account upkeep after a host call, the GraphQL refusals hosts share and the pull-request list.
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

/// A parsed key and the stored account that serves its repository, without touching its token.
struct KeyedAccount {
  PrKey key;
  ForgeAccount account;
  std::filesystem::path config_dir;
};
ForgeResult<KeyedAccount> account_for_pr_key(std::string_view key_text);
ForgeResult<PrTarget> resolve_pr_target(ForgeState& state, std::string_view key_text);
/// Health and api-version of the stored account kept in step with a host call's outcome; storing may fail
/// silently (the command's answer does not depend on it).
void update_account_health(ForgeState& state, const PrTarget& target, const ForgeError* failure);
/// A command's host call: the account's health brought up to date from its outcome, a failure in the
/// interface's words.
template <class T>
std::expected<T, std::string> command_outcome(ForgeState& state, const PrTarget& target, ForgeResult<T> outcome) {
  update_account_health(state, target, outcome ? nullptr : &outcome.error());
  if (!outcome) return std::unexpected(forge_error_display(outcome.error()));
  return std::move(*outcome);
}

/// After a write: success clears the account's read-only flag; an auth refusal sets it (for sign-ins that renew
/// themselves only when no newer sign-in replaced the refused one) and drops a cached `gh` token; other
/// failures change nothing. The account is stored only when the flag changed.
void update_account_read_only(ForgeState& state, const std::filesystem::path& config_dir, const ForgeAccount& account,
                              const ForgeError* failure);

// GraphQL refusals, on every host that speaks it.
/// An untyped GraphQL error of a mutation is the host refusing the change (bad, message alone), unless it speaks
/// of a time-out or of something going wrong; every other error passes unchanged.
ForgeError graphql_error_to_refusal(ForgeError error);
/// The host's refusal says the pull request's head moved.
bool is_head_mismatch_message(std::string_view message);

/// A file's fingerprint for viewed marks: SHA-256 over path, one zero byte and the content, first 10 bytes hex.
std::string blob_fingerprint(std::string_view path, std::string_view content);
/// Two update times name the same instant (RFC 3339, any offset), or, when either is not such a time, the same
/// text.
bool same_update_time(std::string_view a, std::string_view b);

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
/// Every list reads at most this many pages of this many pull requests.
inline constexpr uint32_t kListLastPage = 20;
inline constexpr uint32_t kListPageSize = 25;
ForgeResult<SearchPage> parse_cursor_page_token(const std::optional<std::string>& token);
ForgeResult<uint32_t> parse_page_token(const std::optional<std::string>& token);
std::optional<std::string> next_page_token(uint32_t page, size_t returned);

inline constexpr std::string_view kOneRepoMessage =
    "This list shows one repository's pull requests: leave out OR / AND / NOT, parentheses and repo:, org:, user:, "
    "owner:, type:, is:issue";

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
  /// What the page does not show and why (results the host refused); the answer's "notes" when there are any.
  std::vector<std::string> notes;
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
/// Issues and pull requests of a pull request's repository whose number or title matches; the error text.
std::expected<std::vector<IssueRef>, std::string> search_pr_items(ForgeState& state, std::string_view key,
                                                                  std::string_view query);

// Loading one pull request.
/// CRLF line ends become LF, then white space at both ends goes.
std::string normalize_comment_text(std::string_view text);
/// Every CRLF as LF; a lone CR stays.
std::string lf_line_ends(std::string_view text);

/// What the interface last saw of a pull request.
struct SinceArg {
  std::string updatedAt;
  std::string headSha;
};
/// Whether a pull request moved: its update time (as instants when both read as RFC 3339) or its head.
bool pr_changed_since(const SinceArg& since, const Json& answer, const char* updated_pointer, const char* head_pointer);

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

/// The key of `ForgeState::refused_elements` for a list ("files", "threads") of a pull request.
std::string refused_list_key(std::string_view list, const PrTarget& target);
/// How many elements the latest read of that list left out because the host refused them (0 when none).
size_t refused_in_latest_read(ForgeState& state, std::string_view list, const PrTarget& target);

/// The `pr_` commands of pull requests (added to the area's table).
void add_pull_request_commands(ForgeState& state, CommandTable& table);
/// `pr_get`, `pr_files` and `pr_threads`.
void add_pull_request_loading_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
