// Sign-in: connecting an account from a token, the credential each operation uses (`refresh_token`, which
// renews OAuth sign-ins one at a time per account), the in-memory renewal state, OAuth token answers, the `gh`
// token query, and the host checks that sign-in relies on (server probe, token check).
//
// The renewal state (per-account states, refused-credential digests, renewal gates) is process-wide and in
// memory only, each map behind its own lock; no operation holds two of them at once.
// Threads: every function blocks (requests, the secret store, child processes); call them off the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "forge/core/accounts_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/http_internal.h"

namespace q7::forge {

// Renewal state.
/// OAuth sign-ins, and device sign-ins on GitLab and Azure DevOps, renew themselves: a refused request asks
/// for a renewal before the account is flagged.
bool renews_itself(const ForgeAccount& account);
struct SignInState {
  uint64_t renew_requested_at = 0;
  uint64_t renewed_at = 0;
  uint64_t forced_renewal_at = 0;
  bool needs_reconnect = false;
};
SignInState sign_in_state_get(const std::string& id);
bool sign_in_still_valid(const std::filesystem::path& folder, const std::string& id);
void mark_account_reauth(const std::filesystem::path& folder, const std::string& id);
void remember_rejected_credential(const std::string& id, const std::string& credential);
void forget_sign_in_state(const std::string& id);
ForgeError renewal_refused_error();
struct RenewalEndpoint {
  std::string token_url;
  std::string client_id;
  FormFields extra;
};
ForgeResult<RenewalEndpoint> renewal_endpoint(const ForgeAccount& account, const TokenEnvelope& envelope);
bool sign_in_due(const std::string& id, const TokenEnvelope& envelope);

// OAuth token answers.
ForgeResult<TokenEnvelope> parse_oauth_token_response(const Json& answer, uint64_t arrived_ms,
                                                      const std::optional<TokenEnvelope>& earlier);
ForgeError redact_token_error(const ForgeError& error, const std::vector<std::string>& secrets);
/// POSTs the form to a token endpoint without credentials; refusals become auth errors, secrets redacted.
ForgeResult<Json> request_oauth_token(ForgeHttp& http, const std::string& url, const FormFields& form,
                                      const std::vector<std::string>& secrets);

/// The account's credential and bounds for ordinary operations: the stored token, the `gh` token of a ghCli
/// account, or a renewed OAuth sign-in.
ForgeResult<ForgeAuth> refresh_token(const std::filesystem::path& folder, ForgeState& state,
                                     const ForgeAccount& account);

// The `gh` tool and program lookup.
/// The first executable file `name` in the ":"-separated `path`, entries taken as written, empty ones skipped.
std::optional<std::filesystem::path> find_executable_on_path(std::string_view path, std::string_view name);
/// Runs `gh auth token --hostname <host>`, ended after `deadline`.
std::expected<GhRun, std::string> run_gh_auth_token(std::string_view host,
                                                    std::chrono::milliseconds deadline = std::chrono::seconds(5));
/// The token, or the text form of the ForgeError.
std::expected<std::string, std::string> gh_cli_token_job(std::string_view host);

// Token sign-in.
struct TokenConnectRequest {
  std::optional<std::string> user;
  std::optional<std::string> org;
  std::filesystem::path config_dir;
  std::string host;
  std::string server_path;
  std::string token;
  /// Stored in place of the bare token (the JSON of a TokenEnvelope for sign-ins that renew).
  std::optional<std::string> credential;
  ForgeState* state = nullptr;
  ForgeKind kind = ForgeKind::kGithub;
  AuthMethod auth_method = AuthMethod::kPat;
};
ForgeResult<ForgeAccount> connect_token_account(const TokenConnectRequest& request);
ForgeError redact_sign_in_error(const ForgeError& error, std::string_view secret);

// Host checks.
struct TokenOwner {
  std::string login;
  std::optional<std::string> avatarUrl;
  std::vector<std::string> scopes;
  std::optional<std::string> name;
  bool readOnly = false;
  bool serviceAccount = false;
};
/// The request view of one account: what its host's requests need besides the shared HTTP state.
struct AccountApiRef {
  ForgeKind kind = ForgeKind::kGithub;
  const ForgeAuth* auth = nullptr;
  std::string host;
  std::string account_id;
  /// Azure DevOps: the account's api-version, "7.1" when it keeps none.
  std::string api_version;
  std::string base_path;
  std::vector<std::string> features;
  /// Azure DevOps: the organization as the account was added (a Server account: its collection).
  std::optional<std::string> org;
};
/// A new account takes who its token belongs to (login, name, avatar, scopes, read-only) and counts as healthy.
void adopt_token_owner(ForgeAccount& account, const TokenOwner& owner);
/// The view of an account that is being added, so that its token can be checked before it is stored.
AccountApiRef new_account_api_ref(const ForgeAccount& account, const ForgeAuth& auth);
/// Whom the token belongs to (GitHub; the other kinds answer bad "not-supported: ...").
ForgeResult<TokenOwner> verify_account_token(ForgeState& state, const AccountApiRef& ref);
/// The `pr_server_probe` body: {apiBase, version?, deviceFlow, flavor?} or the error text.
std::expected<OrderedJson, std::string> pr_server_probe(ForgeState& state, const Json& args);

/// The credentials of a sign-in's own requests (full hourly budget).
ForgeAuth sign_in_auth(const std::string& id, const std::string& token, const std::string& api_base,
                       const std::optional<std::string>& basic_user, const std::optional<std::string>& scope,
                       ForgeKind kind);

}  // namespace q7::forge
