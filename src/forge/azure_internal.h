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
#include <vector>

#include "forge/hosts_internal.h"
#include "forge/http_internal.h"
#include "forge/pulls_internal.h"
#include "forge/records_internal.h"
#include "forge/signin_internal.h"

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

struct AzureChangedFiles;

// The adapter's process-wide memory.
struct AzureScan {
  std::vector<std::string> reviewing;
  std::vector<std::string> created;
  uint64_t scanned_at = 0;
};
struct AzureProcessState {
  std::mutex mutex;
  std::map<std::string, std::string> api_versions;
  std::map<std::string, AzureConnectionUser> users;
  std::map<std::pair<std::string, uint64_t>, std::pair<std::vector<PrFileEntry>, bool>> iteration_changes;
  std::map<std::string, std::vector<std::string>> recent_projects;
  std::map<std::string, std::vector<std::string>> linked_projects;
  std::map<std::string, std::map<std::string, AzureScan>> scans;
  /// Per account: Unix milliseconds until which the inbox pauses (0: none).
  std::map<std::string, uint64_t> pause_until;
};
AzureProcessState& azure_process_state();

// Answer checks.
/// 203 and 300-399: auth "the token was refused; it may have expired"; other statuses as `forge_check_status`,
/// with every secret redacted.
ForgeResult<ForgeResponse> check_azure_status(ForgeResponse response, const std::vector<std::string>& secrets);
/// Empty (or white) body: null; a body starting with "<": the refused-token auth error; else JSON or network
/// "unexpected response: …".
ForgeResult<Json> parse_azure_json(std::string_view body);
std::optional<std::string> cached_azure_api_version(const std::string& account_id);
/// Some "www-authenticate" scheme, and none of them Bearer or Basic (Windows sign-in: Negotiate, NTLM).
bool offers_only_windows_sign_in(const http::HeaderMap& headers);
std::string entra_device_code_url(std::string_view authority);
std::string entra_token_url(std::string_view authority);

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
ForgeResult<AzureJsonAnswer> azure_request_json(ForgeState& state, const AccountApiRef& view,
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
ForgeResult<TokenOwner> azure_verify_token(ForgeState& state, const AccountApiRef& ref);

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
void azure_remember_recent_project(const std::string& account_key, const std::string& project);
std::vector<std::string> azure_recent_projects(const std::string& account_key);
void azure_reset_inbox_project(const std::string& account_key, const std::string& project, uint64_t now_ms);
std::vector<std::string> azure_pick_inbox_projects(const std::vector<std::string>& candidates, size_t recent,
                                                   size_t limit, const std::map<std::string, AzureScan>& scans);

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

// Detail and list.
/// Reviewers with their votes as states: above 0 "approved", below 0 "changesRequested", else "pending".
std::vector<PrReviewer> collect_azure_reviewers(const Json& reviewers, const std::optional<AzureViewer>& viewer);
/// The names of label objects whose "active" is not false.
std::vector<PrLabel> collect_active_names(const Json& labels);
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

}  // namespace q7::forge
