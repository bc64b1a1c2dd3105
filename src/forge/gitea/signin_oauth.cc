/*
 * Signs a user in to a Gitea or Forgejo server through the browser, using the OAuth authorization
 * code flow with PKCE. The start command registers a cancel flag per host and then blocks in the
 * loopback sign-in. That opens a local receiver, sends the browser to the authorization page,
 * waits for the callback and trades the code for tokens. The tokens are checked against the server
 * before the account is saved, so a failed sign-in stores no account. A second sign-in for the
 * same host cancels the first through the shared flag.
 */
#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/core/account_ops.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/signin_loopback_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/signin_oauth_internal.h"
#include "platform/web_opener.h"

namespace q7::forge {
namespace {

constexpr std::string_view kOAuthScope = "read:user write:repository write:issue";

ForgeError oauth_cancelled() { return ForgeError::bad("cancelled"); }

// The range check comes first because isalnum depends on the locale and could accept bytes above
// ASCII. Taking an unsigned char also keeps its argument within the range it is defined for.
bool is_client_id_char(unsigned char c) {
  return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Surrounding space from pasting is removed before the checks; the rest must be 1 to 128
// characters from the allowed set. Callers must use the returned text, not their input.
std::optional<std::string> checked_client_id(std::string_view text) {
  std::string trimmed(trim_unicode_space(text));
  if (trimmed.empty() || trimmed.size() > 128) return std::nullopt;
  for (unsigned char c : trimmed) {
    if (!is_client_id_char(c)) return std::nullopt;
  }
  return trimmed;
}

// The first opener that is set wins: the test hook, then the one installed in the state, then the
// default browser.
std::expected<void, std::string> open_sign_in_page(const ForgeState& state, const std::string& url) {
  if (state.TEST_sign_in.open_link) return state.TEST_sign_in.open_link(url);
  if (state.show_sign_in_page) return state.show_sign_in_page(url);
  return platform::open_in_default_browser(url);
}

// A request without a flag counts as not cancelled.
bool flag_is_set(const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(); }

// The code for tokens: the answer read into an envelope that remembers the application for renewals.
ForgeResult<TokenEnvelope> exchange_code(ForgeState& state, const OAuthSignInRequest& request,
                                         const std::string& client_id, const std::string& redirect_uri,
                                         const std::string& code, const std::string& verifier) {
  // PKCE ties the two halves together: the authorization page got only the challenge, and the
  // verifier sent here proves that the same client is asking. OAuth also expects redirect_uri to
  // equal the one used in the authorization request.
  FormFields form{{"grant_type", "authorization_code"},
                  {"code", code},
                  {"redirect_uri", redirect_uri},
                  {"client_id", client_id},
                  {"code_verifier", verifier}};
  std::string token_url = host_origin(request.host) + std::string(account_ops(ForgeKind::kGitea).oauth_token_path);
  auto answer = request_oauth_token(*state.http, token_url, form, {code, verifier});
  if (!answer) return std::unexpected(answer.error());
  // The exchange can take a while, so cancellation is checked again afterwards; tokens that
  // arrived in the meantime are dropped and not stored.
  if (flag_is_set(request.cancel)) return std::unexpected(oauth_cancelled());
  int64_t now = unix_millis_now();
  // A clock set before 1970 gives a negative time, which would wrap to a huge value when
  // converted, so 0 is used instead.
  auto envelope = parse_oauth_token_response(*answer, now < 0 ? 0 : static_cast<uint64_t>(now), std::nullopt);
  if (!envelope) return std::unexpected(envelope.error());
  envelope->clientId = client_id;
  return envelope;
}

// The account of a new credential: checked on the server, its review features probed, stored with it.
ForgeResult<ForgeAccount> store_oauth_account(ForgeState& state, const OAuthSignInRequest& request,
                                              const TokenEnvelope& envelope) {
  // The id is made before the account exists on disk, because the credentials used for
  // verification already carry it.
  std::string id = new_account_id(ForgeKind::kGitea);
  auto checked_base = api_base_for_host_checked(ForgeKind::kGitea, request.host);
  if (!checked_base) return std::unexpected(checked_base.error());
  ForgeAuth auth = sign_in_auth(id, envelope.access, *checked_base, std::nullopt, std::nullopt, ForgeKind::kGitea);
  ForgeAccount account = new_forge_account(id, ForgeKind::kGitea, request.host);
  auto owner = verify_account_token(state, new_account_api_ref(account, auth));
  if (!owner) {
    // The error may be shown to the user, so the access token and, if there is one, the refresh
    // token are removed from its text.
    ForgeError error = redact_forge_error(owner.error(), envelope.access);
    if (envelope.refresh) error = redact_forge_error(error, *envelope.refresh);
    return std::unexpected(error);
  }
  auto api_base = api_base_for_host(ForgeKind::kGitea, request.host);
  if (!api_base) return std::unexpected(api_base.error());
  account.apiBase = *api_base;
  adopt_token_owner(account, *owner);
  account.authMethod = AuthMethod::kOauth;
  // A failed probe does not stop the sign-in; the account then keeps the features it was created
  // with.
  if (auto features = account_ops(ForgeKind::kGitea).review_features(state, auth, request.host)) {
    account.features = *features;
  }
  // The whole envelope is saved as the account's secret, not just the access token, so the refresh
  // token and client id stay available for renewals.
  auto text = write_token_envelope(envelope);
  if (!text) return std::unexpected(text.error());
  auto saved = save_forge_account(request.config_dir, account, *text);
  if (!saved) return std::unexpected(saved.error());
  forget_sign_in_state(saved->id);
  return saved;
}

CommandResult oauth_start(ForgeState& state, const Json& args) {
  ArgReader reader("pr_account_oauth_start", args);
  auto kind_text = reader.required<std::string>("kind");
  auto host_text = reader.required<std::string>("host");
  auto client_id = reader.required<std::string>("clientId");
  auto port = reader.optional<uint16_t>("port");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto kind = parse_forge_kind(kind_text);
  if (!kind) return std::unexpected(kind.error());
  // An empty token path marks a forge kind without OAuth sign-in, so the check needs no list of
  // kinds.
  if (account_ops(*kind).oauth_token_path.empty()) {
    return std::unexpected(forge_error_display(ForgeError::bad("OAuth sign-in is offered for Gitea / Forgejo only")));
  }
  auto host = parse_server_address(host_text);
  if (!host) return std::unexpected(forge_error_display(host.error()));
  auto folder = app_config_dir();
  if (!folder)
    return std::unexpected(forge_error_display(ForgeError::bad("cannot resolve config dir: " + folder.error())));
  // Shared ownership is needed because the flag is held both by the running sign-in and by the
  // table, where a newer sign-in for the host can set it and replace it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const std::string key = "oauth:" + *host;
  {
    // The lock covers only the exchange of flags. Holding it through the sign-in would block the
    // newer call that is meant to cancel this one.
    MutexLock lock(state.running_sign_ins.mutex);
    auto& slot = state.running_sign_ins.value[key];
    if (slot) slot->store(true);  // a newer sign-in for the host ends the older one
    slot = flag;
  }
  auto account = oauth_loopback_sign_in(
      state, {.config_dir = *folder, .host = *host, .client_id = client_id, .port = port, .cancel = flag});
  {
    MutexLock lock(state.running_sign_ins.mutex);
    // The entry is removed only if it still holds this call's flag. If sign-in B replaced A's
    // flag, A must leave the entry alone when it ends, or a third sign-in could no longer cancel
    // B.
    auto it = state.running_sign_ins.value.find(key);
    if (it != state.running_sign_ins.value.end() && it->second == flag) state.running_sign_ins.value.erase(it);
  }
  if (!account) return std::unexpected(forge_error_display(account.error()));
  return ordered_answer(account_to_ordered_json(*account));
}

}  // namespace

ForgeResult<void> check_oauth_server(std::string_view host) {
  auto base = api_base_for_host(ForgeKind::kGitea, host);
  if (!base) return std::unexpected(base.error());
  // Loopback hosts are already refused above; anything that would still go over http is refused here too.
  if (!host_origin(host).starts_with("https://"))
    return std::unexpected(ForgeError::bad("only https servers are supported"));
  return {};
}

// Builds the address of the authorization page with each name and value form-encoded. The result
// must have the same origin as the host; a path without a leading slash, for instance, could
// otherwise extend the host name.
ForgeResult<std::string> oauth_authorize_url(std::string_view host, std::string_view path, std::string_view client_id,
                                             std::string_view redirect_uri, std::string_view state,
                                             std::string_view challenge) {
  const ForgeError invalid = ForgeError::bad("invalid OAuth server address");
  std::string origin = host_origin(host);
  auto parsed_origin = parse_url(origin);
  if (!parsed_origin) return std::unexpected(invalid);
  std::string url = origin + std::string(path);
  auto parsed_base = parse_url(url);
  // The parameters start with their own '?', so a path that already brings a query is refused.
  if (!parsed_base || !parsed_base->query.empty()) return std::unexpected(invalid);
  const std::pair<std::string_view, std::string_view> pairs[] = {{"client_id", client_id},
                                                                 {"redirect_uri", redirect_uri},
                                                                 {"response_type", "code"},
                                                                 {"scope", kOAuthScope},
                                                                 {"state", state},
                                                                 {"code_challenge", challenge},
                                                                 {"code_challenge_method", "S256"}};
  char separator = '?';
  for (const auto& [name, value] : pairs) {
    url += separator;
    url += form_encode(name) + "=" + form_encode(value);
    separator = '&';
  }
  auto parsed = parse_url(url);
  if (!parsed || parsed->origin() != parsed_origin->origin()) return std::unexpected(invalid);
  return url;
}

// Runs the sign-in from start to end and blocks until the callback arrives, fails or is cancelled.
// The server and client id are checked before a port is opened or a browser shown.
ForgeResult<ForgeAccount> oauth_loopback_sign_in(ForgeState& state, const OAuthSignInRequest& request) {
  if (auto server = check_oauth_server(request.host); !server) return std::unexpected(server.error());
  auto client_id = checked_client_id(request.client_id);
  if (!client_id)
    return std::unexpected(ForgeError::bad("enter the Client ID of the OAuth2 application you registered"));
  // The receiver must be open before the address is built, since the redirect address comes from
  // it, and before the browser opens, so that the callback finds a listener.
  auto receiver = open_loopback_receiver(request.port);
  if (!receiver) return std::unexpected(ForgeError::bad(receiver.error()));
  const std::string verifier = random_url_token(32);
  const std::string challenge = pkce_challenge(verifier);
  // This random value goes out in the address and is handed to wait_for_callback, which lets a
  // callback be matched to this sign-in.
  const std::string sign_in_state = random_url_token(24);
  // Copied now because the receiver is moved into wait_for_callback, while the exchange afterwards
  // still needs the same address.
  const std::string redirect_uri = receiver->redirect_uri();
  auto url = oauth_authorize_url(request.host, account_ops(ForgeKind::kGitea).oauth_authorize_path, *client_id,
                                 redirect_uri, sign_in_state, challenge);
  if (!url) return std::unexpected(url.error());
  if (auto opened = open_sign_in_page(state, *url); !opened) {
    return std::unexpected(ForgeError::bad("cannot open the browser: " + opened.error()));
  }
  CallbackLimits limits{.total = state.TEST_sign_in.callback_limit,
                        .per_connection = state.TEST_sign_in.connection_limit};
  CallbackOutcome outcome = wait_for_callback(std::move(*receiver), sign_in_state, limits, request.cancel.get());
  if (outcome.kind == CallbackOutcome::Kind::kCancelled) return std::unexpected(oauth_cancelled());
  // The outcome's text has two meanings: an error message when the wait failed, and the
  // authorization code when it succeeded.
  if (outcome.kind == CallbackOutcome::Kind::kFailed) return std::unexpected(ForgeError::auth(outcome.text));
  auto envelope = exchange_code(state, request, *client_id, redirect_uri, outcome.text, verifier);
  if (!envelope) return std::unexpected(envelope.error());
  return store_oauth_account(state, request, *envelope);
}

void add_oauth_sign_in_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_account_oauth_start", oauth_start));
}

}  // namespace q7::forge
