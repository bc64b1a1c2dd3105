/*
 * Connects a forge account from a token and answers the host checks around it. What differs
 * between the code hosts comes from the `AccountOps` table that `account_ops` returns for a kind;
 * where an entry is null, the step is skipped or answered as not supported. Connecting first
 * checks the request's fields, then builds the credentials and a provisional account, asks the
 * host whose token it is, and saves only after that succeeded. The same file runs the `gh` tool
 * for its token and strips secrets from errors before they reach the user.
 */
#include <fmt/format.h>

#include "core/tool_path.h"
#include "forge/core/account_ops.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"
#include "util/process.h"

namespace q7::forge {
namespace {

// With "checking a X token" the message reads "not-supported: checking a X token is not available
// in this version of q7".
ForgeError signin_not_supported(std::string what) {
  return ForgeError::bad("not-supported: " + what + " is not available in this version of q7");
}

// The token rule of every road: trimmed, 1 to 1024 bytes, no white space inside.
std::optional<std::string> checked_token(std::string_view token) {
  // The length counts after trimming, so a 1024-byte token pasted with a trailing newline still
  // passes.
  std::string trimmed(trim_unicode_space(token));
  if (trimmed.empty() || trimmed.size() > 1024 || has_unicode_space(trimmed)) return std::nullopt;
  return trimmed;
}

// A field of blanks counts as not filled in, so it neither satisfies a required field nor trips
// the refusals of unwanted ones.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(trim_unicode_space(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

ForgeResult<std::vector<std::string>> read_review_features(std::string_view host, ForgeState& state,
                                                           const ForgeAuth& auth, ForgeKind kind) {
  // A kind without a probe yields an empty list as a success; an error can only come from the
  // probe itself.
  auto probe = account_ops(kind).review_features;
  if (probe == nullptr) return std::vector<std::string>{};
  return probe(state, auth, host);
}

}  // namespace

ForgeAuth sign_in_auth(const std::string& id, const std::string& token, const std::string& api_base,
                       const std::optional<std::string>& basic_user, const std::optional<std::string>& scope,
                       ForgeKind kind) {
  ForgeAuth auth;
  auth.account_id = id;
  auth.token = token;
  auth.origin = url_origin(api_base).value_or("");
  auth.basic_user = basic_user;
  auth.org_prefix = scope;
  auth.hourly_limit = account_ops(kind).hourly_limit;
  auth.full_limit = true;
  return auth;
}

std::optional<std::filesystem::path> find_executable_on_path(std::string_view path, std::string_view name) {
  return find_program(name, path);
}

// A nonzero exit is no error here: it goes back in `GhRun` for the caller to judge. Only a missing
// tool, a failed start and a timeout become error texts.
std::expected<GhRun, std::string> run_gh_auth_token(std::string_view host, std::chrono::milliseconds deadline) {
  const std::string& search = tool_search_path();
  auto gh = find_executable_on_path(search, "gh");
  if (!gh) return std::unexpected("GitHub CLI (gh) is not installed");
  ProcessSpec spec;
  spec.argv = {gh->string(), "auth", "token", "--hostname", std::string(host)};
  // The child gets the same search path that located `gh`, and prompting is off because nobody
  // could answer it.
  spec.env_set = {{"PATH", search}, {"GH_PROMPT_DISABLED", "1"}};
  spec.timeout = deadline;
  spec.output_limit = 64 * 1024;
  auto ran = run_process(spec);
  if (!ran) return std::unexpected("cannot run gh: " + ran.error().message);
  if (ran->timed_out) return std::unexpected("gh auth token timed out");
  return GhRun{ran->exit_code, std::move(ran->out)};
}

std::expected<std::string, std::string> gh_cli_token_job(std::string_view host) {
  // The lambda is needed because the runner is called with the host alone; it leaves the deadline
  // at its default of 5 seconds.
  auto token = read_gh_cli_token(host, [](std::string_view h) { return run_gh_auth_token(h); });
  if (!token) return std::unexpected(forge_error_display(token.error()));
  return *token;
}

// Works on the display form, so the secret is replaced in all the text a user would see, then cuts
// that form back to a bare message. The other fields are kept from `error`, so the result can be
// displayed or redacted again.
ForgeError redact_sign_in_error(const ForgeError& error, std::string_view secret) {
  std::string text = redact_secret(forge_error_display(error), secret);
  ForgeError out = error;
  if (error.kind == ForgeErrorKind::kRate) {
    // A rate error's message starts after the second colon: "a:b:c" leaves "c". With fewer than
    // two colons the message is emptied.
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    out.message = second == std::string::npos ? "" : text.substr(second + 1);
    return out;
  }
  // Displaying the result adds the kind's prefix again, so every leading copy is removed here.
  std::string prefix = std::string(forge_error_kind_text(error.kind)) + ":";
  while (text.starts_with(prefix)) text.erase(0, prefix.size());
  out.message = text;
  return out;
}

// Nothing is stored until the host has confirmed the token; each earlier return leaves the saved
// accounts as they were.
ForgeResult<ForgeAccount> connect_token_account(const TokenConnectRequest& request) {
  auto bad = [](std::string m) { return std::unexpected(ForgeError::bad(std::move(m))); };
  auto server_path = normalize_server_path(request.server_path);
  if (!server_path) return std::unexpected(server_path.error());
  const AccountOps& ops = account_ops(request.kind);
  if (!server_path->empty() && !ops.server_path) return bad("this code host takes no server path");
  if (ops.server_path) {
    for (const auto& stored : load_forge_accounts(request.config_dir)) {
      // The same host under the same path passes, so an account can be connected again; only a
      // different path is refused.
      if (stored.kind == request.kind && stored.host == request.host && stored.basePath != *server_path) {
        return bad(request.host + " is already connected under another server path; disconnect it first");
      }
    }
  }
  auto token = checked_token(request.token);
  if (!token) return bad("the token looks malformed");
  auto user = trimmed_or_none(request.user);
  if (request.kind == ForgeKind::kBitbucket) {
    if (!user) return bad("Bitbucket needs the email of your Atlassian account with the API token");
    if (!is_plausible_email(*user)) return bad("enter the email of your Atlassian account");
  } else if (user) {
    return bad("this code host takes a token only");
  }
  auto org_text = trimmed_or_none(request.org);
  std::optional<std::string> org;
  if (ops.organization != nullptr) {
    if (!org_text) return bad("Azure DevOps needs the name of your organization");
    auto normalized = ops.organization(*org_text);
    if (!normalized) return std::unexpected(normalized.error());
    org = *normalized;
  } else if (org_text) {
    return bad("only Azure DevOps takes an organization");
  }
  std::string id = new_account_id(request.kind);
  auto checked_base = api_base_for_host_checked(request.kind, request.host);
  if (!checked_base) return std::unexpected(checked_base.error());
  // Past the checks above, `user` is set for Bitbucket only and is none for the other kinds.
  std::optional<std::string> basic_user = ops.token_as_basic_password ? std::optional<std::string>("") : user;
  // A server path "/git" gives the scope "/git/". The closing slash matters for a prefix: "/git/"
  // does not match "/git2/x", while "/git" would.
  std::optional<std::string> scope = server_path->empty() ? credential_scope_for_org(request.kind, org)
                                                          : std::optional<std::string>(*server_path + "/");
  ForgeAuth auth = sign_in_auth(id, *token, *checked_base, basic_user, scope, request.kind);

  ForgeAccount account = new_forge_account(id, request.kind, request.host);
  // Path and organization must be set before the call below, because `new_account_api_ref` copies
  // them into the view.
  account.basePath = *server_path;
  account.org = org;
  auto identity = verify_account_token(*request.state, new_account_api_ref(account, auth));
  if (!identity) {
    ForgeError error = redact_sign_in_error(identity.error(), *token);
    // The second pass takes out the email as well, since a host may echo either half of the
    // credentials.
    if (user) error = redact_sign_in_error(error, *user);
    return std::unexpected(error);
  }
  auto api_base = ops.server_path ? ops.api_base_at_path(request.host, *server_path)
                                  : api_base_for_host(request.kind, request.host);
  if (!api_base) return std::unexpected(api_base.error());
  std::vector<std::string> features;
  if (identity->serviceAccount) {
    features = {"service-account"};
  } else if (auto probed = read_review_features(request.host, *request.state, auth, request.kind)) {
    features = *probed;
  }
  account.apiBase = *api_base;
  adopt_token_owner(account, *identity);
  account.authMethod = request.auth_method;
  account.authUser = user;
  account.org = org;
  account.features = std::move(features);
  // Azure without a server path uses its organization as the path: "acme" gives "/acme". Reading
  // `*org` relies on the Azure entry having an `organization` function, as only that branch fills
  // it.
  account.basePath = request.kind == ForgeKind::kAzure && server_path->empty() ? "/" + *org : *server_path;
  std::optional<std::string> credential;
  // A `gh` account is saved without a credential. Otherwise the request's own credential goes
  // before the trimmed token.
  if (request.auth_method != AuthMethod::kGhCli) credential = request.credential.value_or(*token);
  return save_forge_account(request.config_dir, account, credential);
}

// Overwrites name and avatar even when the owner has none. `serviceAccount` is not carried over;
// the caller turns it into a feature.
void adopt_token_owner(ForgeAccount& account, const TokenOwner& owner) {
  account.login = owner.login;
  account.name = owner.name;
  account.avatarUrl = owner.avatarUrl;
  account.scopes = owner.scopes;
  account.readOnly = owner.readOnly;
  account.health = AccountHealth::kOk;
}

// The view keeps a pointer to `auth`, so `auth` must outlive it. The account's fields are copied,
// and later changes to the account do not show in the view.
AccountApiRef new_account_api_ref(const ForgeAccount& account, const ForgeAuth& auth) {
  return AccountApiRef{.kind = account.kind,
                       .auth = &auth,
                       .host = account.host,
                       .account_id = account.id,
                       .api_version = account.apiVersion.value_or("7.1"),
                       .base_path = account.basePath,
                       .features = account.features,
                       .org = account.org};
}

ForgeResult<TokenOwner> verify_account_token(ForgeState& state, const AccountApiRef& ref) {
  const AccountOps& ops = account_ops(ref.kind);
  if (ops.verify_token != nullptr) return ops.verify_token(state, ref);
  return std::unexpected(signin_not_supported(fmt::format("checking a {} token", ops.title)));
}

std::expected<OrderedJson, std::string> pr_server_probe(ForgeState& state, const Json& args) {
  ArgReader reader("pr_server_probe", args);
  auto kind_text = reader.required<std::string>("kind");
  auto base_url = reader.required<std::string>("baseUrl");
  // Both arguments are read before this one check, so neither value may be used above it.
  if (!reader.ok()) return std::unexpected(reader.error());
  auto kind = parse_forge_kind(kind_text);
  if (!kind) return std::unexpected(kind.error());
  auto fail = [](const ForgeError& error) { return std::unexpected(forge_error_display(error)); };
  const AccountOps& ops = account_ops(*kind);
  std::string host;
  std::string base_path;
  if (ops.server_path) {
    auto read = parse_server_address_and_path(base_url);
    if (!read) return fail(read.error());
    host = read->host;
    base_path = read->path;
  } else {
    auto read = parse_server_address(base_url);
    if (!read) return fail(read.error());
    host = *read;
  }
  // The address is parsed first, so a malformed one is reported even for kinds that offer no
  // check. A nonempty `no_server_check` is itself the message shown.
  if (!ops.no_server_check.empty()) return fail(ForgeError::bad(std::string(ops.no_server_check)));
  if (ops.server_probe == nullptr) return fail(signin_not_supported(fmt::format("the {} server check", ops.title)));
  return ops.server_probe(state, host, base_path);
}

}  // namespace q7::forge
