/*
 * Hands out a ready-to-use ForgeAuth for an account, and renews OAuth and device sign-ins before
 * they expire or once the host refuses them. refresh_token is the way in: it picks the token
 * source by sign-in method and, when a renewal is due, enters renew_locked under a per-account
 * gate. A refused token is handled in two calls: remember_rejected_credential must store its
 * digest before sign_in_still_valid decides whether another try makes sense, possibly by
 * requesting a renewal that the next refresh_token carries out. Renewal times and the reconnect
 * mark live in process-wide maps keyed by account id, while the tokens themselves are read from
 * and saved to storage each time.
 */
#include <fmt/format.h>

#include <map>

#include "core/clock.h"
#include "forge/core/account_ops.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/device_signin_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"
#include "util/mutex.h"
#include "util/runtime.h"
#include "util/thread_annotations.h"

namespace q7::forge {
namespace {

// A clock set before 1970 reads as 0; the cast alone would turn -1 into a huge time and make every
// sign-in look expired.
uint64_t renewal_clock_ms() {
  int64_t now = unix_millis_now();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// The three process-wide maps of the renewal state, each with its own lock. They are process-wide because a
// sign-in's state outlives every request and command that touches it.
template <class T>
struct LockedMap {
  Mutex mutex;
  std::map<std::string, T> map Q7_GUARDED_BY(mutex);
};
LockedMap<SignInState>& sign_in_states() {
  static LockedMap<SignInState> states;
  return states;
}
// Holds SHA-256 digests, so the refused token itself is not kept in memory here.
LockedMap<std::string>& refused_credentials() {
  static LockedMap<std::string> digests;
  return digests;
}
// The gates are shared pointers because a caller locks its gate after leaving the map's lock; its
// own copy keeps the mutex alive if forget_sign_in_state erases the entry meanwhile.
LockedMap<std::shared_ptr<std::mutex>>& refresh_gates() {
  static LockedMap<std::shared_ptr<std::mutex>> gates;
  return gates;
}

// Accepts 1 to 128 characters from ASCII letters, digits and "-._~". The bytes are read as
// unsigned because isalnum is undefined for negative values, and the 0x80 test keeps out letters
// that a locale might add.
bool valid_client_id(const std::optional<std::string>& id) {
  if (!id || id->empty() || id->size() > 128) return false;
  for (unsigned char c : *id) {
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

// A token of exactly 32768 bytes still passes; an empty one, or one with white space anywhere in
// it, does not.
bool valid_access_token(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 32768 && !has_unicode_space(text);
}

// The stored credential of a renewable account: its envelope, or the plain token that is used as it is.
struct StoredSecret {
  std::optional<TokenEnvelope> envelope;
  // Filled with the whole stored text even when an envelope was read from it, so use it as a token
  // only when `envelope` is empty.
  std::string plain;
};
ForgeResult<StoredSecret> read_secret(const std::filesystem::path& folder, const ForgeAccount& account) {
  auto stored = read_stored_credential(folder, account.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(ForgeError::auth("no token stored for " + account.host));
  return StoredSecret{read_token_envelope(**stored), **stored};
}

ForgeAuth account_auth(const ForgeAccount& account, const std::string& origin, std::string token) {
  ForgeAuth auth;
  auth.account_id = account.id;
  auth.token = std::move(token);
  auth.origin = origin;
  // OAuth and device tokens leave basic_user unset. For the two methods here, an empty user name
  // is a value of its own and differs from none.
  if (account.authMethod == AuthMethod::kPat || account.authMethod == AuthMethod::kGhCli) {
    if (account_ops(account.kind).token_as_basic_password) {
      auth.basic_user = "";
    } else if (account.authUser) {
      auth.basic_user = account.authUser;
    }
  }
  // The account's base path wins over its organisation: "team" becomes the prefix "team/".
  if (!account.basePath.empty()) {
    auth.org_prefix = account.basePath + "/";
  } else {
    auth.org_prefix = credential_scope_for_org(account.kind, account.org);
  }
  auth.hourly_limit = account_ops(account.kind).hourly_limit;
  auth.full_limit = false;
  return auth;
}

// The renewal with the account's gate held: the secret is read again, as another caller may have renewed.
ForgeResult<std::string> renew_locked(const std::filesystem::path& folder, ForgeState& state,
                                      const ForgeAccount& account) {
  auto secret = read_secret(folder, account);
  if (!secret) return std::unexpected(secret.error());
  if (!secret->envelope) return secret->plain;
  const TokenEnvelope& envelope = *secret->envelope;
  // A caller that waited at the gate while another renewed leaves here with the new access token
  // and sends no second request. A second one could present a refresh token that the host has
  // already replaced.
  if (!sign_in_due(account.id, envelope)) return envelope.access;
  // Reached when the caller ahead at the gate was refused: the sign-in is still due, and this
  // stops the same refresh token from being sent again.
  if (sign_in_state_get(account.id).needs_reconnect) return std::unexpected(renewal_refused_error());
  SignInState before = sign_in_state_get(account.id);
  // Read before the request, since the update of renewed_at at the end wipes out the difference.
  bool forced = before.renew_requested_at > before.renewed_at;
  // Only a requested renewal gets here without a refresh token, because the expiry test in
  // sign_in_due demands one.
  if (!envelope.refresh) {
    mark_account_reauth(folder, account.id);
    return std::unexpected(ForgeError::auth("the sign-in expired and cannot be renewed; reconnect"));
  }
  auto endpoint = mark_reauth_on_auth_error(renewal_endpoint(account, envelope), folder, account.id);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Taken before the request, so the time spent waiting for the answer makes the computed expiry
  // early rather than late.
  uint64_t requested_at = renewal_clock_ms();
  FormFields form{
      {"grant_type", "refresh_token"}, {"refresh_token", *envelope.refresh}, {"client_id", endpoint->client_id}};
  for (auto& field : endpoint->extra) form.push_back(field);
  std::vector<std::string> secrets{*envelope.refresh, envelope.access};
  auto answer = request_oauth_token(*state.http, endpoint->token_url, form, secrets);
  ForgeResult<TokenEnvelope> renewed = answer ? parse_oauth_token_response(*answer, requested_at, envelope)
                                              : ForgeResult<TokenEnvelope>(std::unexpected(answer.error()));
  if (!renewed) {
    ForgeError error = redact_token_error(renewed.error(), secrets);
    // Only an auth error ends the sign-in. After any other failure renewed_at stays as it was, so
    // the renewal remains due and the next call tries again.
    if (error.kind == ForgeErrorKind::kAuth) mark_account_reauth(folder, account.id);
    return std::unexpected(error);
  }
  auto text = write_token_envelope(*renewed);
  if (!text) return std::unexpected(text.error());
  auto saved = save_renewed_sign_in(folder, account.id, *text);
  if (!saved) return std::unexpected(saved.error());
  // False means there was no account left to save to; the new token is then dropped instead of
  // being handed out.
  if (!*saved) return std::unexpected(ForgeError::auth("the account was disconnected"));
  {
    auto& states = sign_in_states();
    MutexLock lock(states.mutex);
    auto& entry = states.map[account.id];
    // Taking the larger value settles the request even if the clock went back: requested at 1001
    // and finished at 950 gives 1001, which is no longer below the request. Plain 950 would leave
    // the sign-in due for good.
    entry.renewed_at = std::max(entry.renew_requested_at, renewal_clock_ms());
    if (forced) entry.forced_renewal_at = entry.renewed_at;
  }
  return renewed->access;
}

}  // namespace

// Returns a copy, and a default state for an unknown id without adding an entry, so callers may
// act on it without the lock but must expect it to age.
SignInState sign_in_state_get(const std::string& id) {
  auto& states = sign_in_states();
  MutexLock lock(states.mutex);
  auto it = states.map.find(id);
  return it == states.map.end() ? SignInState{} : it->second;
}

// Tells a caller whose token was refused whether to try again. True means either that storage
// already holds a different token or that a renewal has now been requested; the renewal itself
// happens in the next refresh_token.
bool sign_in_still_valid(const std::filesystem::path& folder, const std::string& id) {
  if (sign_in_state_get(id).needs_reconnect) return false;
  std::optional<std::string> refused;
  {
    auto& digests = refused_credentials();
    MutexLock lock(digests.mutex);
    if (auto it = digests.map.find(id); it != digests.map.end()) {
      // The digest is taken out as it is read, so one refusal answers one call and cannot
      // influence a later one.
      refused = std::move(it->second);
      digests.map.erase(it);
    }
  }
  if (refused) {
    auto stored = read_stored_credential(folder, id);
    // A different token in storage means the refused one was merely outdated, so a retry needs no
    // renewal.
    if (stored && *stored && sha256_bytes(access_token_from_credential(**stored)) != *refused) return true;
  }
  uint64_t now = renewal_clock_ms();
  auto& states = sign_in_states();
  MutexLock lock(states.mutex);
  auto& entry = states.map[id];
  // Asked again under the lock, as another thread may have set the mark since the check at the
  // top.
  if (entry.needs_reconnect) return false;
  uint64_t since = now > entry.forced_renewal_at ? now - entry.forced_renewal_at : 0;
  // At most one forced renewal a minute: 59999 ms after the last one the answer is still false, at
  // 60000 ms it is true. Without this limit, a host that refuses even fresh tokens would cause
  // endless renewals. Renewals due to expiry do not set forced_renewal_at and so do not count.
  if (entry.forced_renewal_at == 0 || since > 59999) {
    // The request must lie above renewed_at to count as open. With renewed_at at 1000 and a clock
    // that reads 900, it becomes 1001.
    entry.renew_requested_at = std::max(entry.renewed_at + 1, now);
    return true;
  }
  return false;
}

// Sets the mark in memory first, which stops renewals in this process at once, even if the account
// record cannot be found. The lock is released before the record is read and written.
void mark_account_reauth(const std::filesystem::path& folder, const std::string& id) {
  {
    auto& states = sign_in_states();
    MutexLock lock(states.mutex);
    states.map[id].needs_reconnect = true;
  }
  auto account = find_forge_account(folder, id);
  if (!account || account->health == AccountHealth::kReauth) return;
  account->health = AccountHealth::kReauth;
  (void)update_forge_account(folder, *account);
}

// The credential must be the bare access token, not the stored envelope, because
// sign_in_still_valid compares the digest with that of the stored access token. A newer refusal
// replaces the older one.
void remember_rejected_credential(const std::string& id, const std::string& credential) {
  std::string digest = sha256_bytes(credential);
  auto& digests = refused_credentials();
  MutexLock lock(digests.mutex);
  digests.map[id] = std::move(digest);
}

// Clears the reconnect mark along with the rest, so the id starts afresh. Each lock is released
// before the next is taken; no two are held together.
void forget_sign_in_state(const std::string& id) {
  {
    auto& states = sign_in_states();
    MutexLock lock(states.mutex);
    states.map.erase(id);
  }
  {
    auto& digests = refused_credentials();
    MutexLock lock(digests.mutex);
    digests.map.erase(id);
  }
  auto& gates = refresh_gates();
  MutexLock lock(gates.mutex);
  gates.map.erase(id);
}

ForgeError renewal_refused_error() { return ForgeError::auth("the code host refused to renew the sign-in; reconnect"); }

bool renews_itself(const ForgeAccount& account) {
  return account.authMethod == AuthMethod::kOauth ||
         (account.authMethod == AuthMethod::kDevice && account_ops(account.kind).device.renews);
}

ForgeResult<RenewalEndpoint> renewal_endpoint(const ForgeAccount& account, const TokenEnvelope& envelope) {
  const AccountOps& ops = account_ops(account.kind);
  bool oauth = !ops.oauth_token_path.empty() && account.authMethod == AuthMethod::kOauth;
  bool device = ops.device.renews && account.authMethod == AuthMethod::kDevice;
  if (!oauth && !device) {
    return std::unexpected(ForgeError::auth("this sign-in cannot be renewed; reconnect"));
  }
  // Both endpoints below dereference the client id, so this check has to come first.
  if (!valid_client_id(envelope.clientId)) {
    return std::unexpected(ForgeError::auth("the sign-in has no OAuth application; reconnect"));
  }
  // Microsoft renews for the resource the sign-in was granted, and only when asked for it again.
  if (device && ops.device.microsoft) {
    return RenewalEndpoint{entra_token_url(kEntraAuthority), *envelope.clientId, {{"scope", std::string(kEntraScope)}}};
  }
  std::string_view path = oauth ? ops.oauth_token_path : ops.device.paths.token;
  return RenewalEndpoint{host_origin(account.host) + std::string(path), *envelope.clientId, {}};
}

bool sign_in_due(const std::string& id, const TokenEnvelope& envelope) {
  SignInState state = sign_in_state_get(id);
  // An open request counts whatever the expiry says; this is how a token refused before its time
  // gets renewed.
  if (state.renew_requested_at > state.renewed_at) return true;
  // Due from one minute before expiry: with expiresAt at 1000000, from 940000 on. Without an
  // expiry or a refresh token the clock never makes it due.
  return envelope.refresh && envelope.expiresAt && renewal_clock_ms() + 60000 >= *envelope.expiresAt;
}

ForgeResult<TokenEnvelope> parse_oauth_token_response(const Json& answer, uint64_t arrived_ms,
                                                      const std::optional<TokenEnvelope>& earlier) {
  if (!answer.is_object() || !answer.contains("access_token") || !valid_access_token(answer["access_token"])) {
    return std::unexpected(ForgeError::auth("the code host answered without an access token"));
  }
  // A missing token type is accepted, and the comparison ignores case, so "Bearer" and "bearer"
  // both pass.
  if (auto type = answer.find("token_type"); type != answer.end() && type->is_string()) {
    if (ascii_lower(type->get<std::string>()) != "bearer") {
      return std::unexpected(ForgeError::auth("unsupported token type " + type->get<std::string>()));
    }
  }
  TokenEnvelope envelope{.access = answer["access_token"].get<std::string>()};
  // An absent or empty refresh token means the earlier one stays in use; dropping it would make
  // this the last renewal.
  if (auto refresh = answer.find("refresh_token");
      refresh != answer.end() && refresh->is_string() && !refresh->get<std::string>().empty()) {
    envelope.refresh = refresh->get<std::string>();
  } else if (earlier) {
    envelope.refresh = earlier->refresh;
  }
  std::optional<uint64_t> seconds;
  // The lifetime may come as a number or as text such as "3600". A negative or fractional number
  // leaves the expiry unset.
  if (auto expires = answer.find("expires_in"); expires != answer.end()) {
    if (expires->is_number_unsigned()) {
      seconds = expires->get<uint64_t>();
    } else if (expires->is_number_integer() && expires->get<int64_t>() >= 0) {
      seconds = static_cast<uint64_t>(expires->get<int64_t>());
    } else if (expires->is_string()) {
      seconds = parse_u64_text(expires->get<std::string>());
    }
  }
  // The cap keeps the multiplication from overflowing on an absurd lifetime. An answer of 3600 at
  // 5000 ms gives 3605000.
  if (seconds) envelope.expiresAt = arrived_ms + std::min<uint64_t>(*seconds, 315360000) * 1000;
  if (earlier) envelope.clientId = earlier->clientId;
  return envelope;
}

// Secrets are removed from the full display text, and the kind prefix is then cut off so that it
// does not appear twice when the error is displayed again: "auth:refused" yields the message
// "refused". Kind and retry time are kept.
ForgeError redact_token_error(const ForgeError& error, const std::vector<std::string>& secrets) {
  std::string text = remove_secrets(forge_error_display(error), secrets);
  std::string prefix = std::string(forge_error_kind_text(error.kind)) + ":";
  if (error.kind == ForgeErrorKind::kRate) prefix += std::to_string(error.retry_at) + ":";
  ForgeError out = error;
  out.message = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  return out;
}

// Returns the parsed JSON of a 2xx answer. Whether a failure comes back as an auth error matters
// to renew_locked, which marks the account for reconnecting on that kind alone.
ForgeResult<Json> request_oauth_token(ForgeHttp& http, const std::string& url, const FormFields& form,
                                      const std::vector<std::string>& secrets) {
  auto redacted = [&](ForgeError error) { return std::unexpected(redact_token_error(error, secrets)); };
  auto answer = forge_execute(http, {.body = form, .method = "POST", .url = url});
  if (!answer) return redacted(answer.error());
  if (answer->status >= 200 && answer->status <= 299) {
    auto parsed = parse_json_answer(answer->body);
    if (!parsed) return redacted(parsed.error());
    return parsed;
  }
  auto body = parse_json(answer->body);
  if (body && body->is_object() && body->contains("error") && (*body)["error"].is_string()) {
    std::string code = (*body)["error"].get<std::string>();
    static const std::set<std::string> kRefusals{"invalid_grant", "invalid_client", "unauthorized_client",
                                                 "unsupported_grant_type"};
    // With status 400 or 401 any error code is a refusal; with other statuses only the listed
    // codes are. A 503 with another code falls through to the general error mapping.
    if (answer->status == 400 || answer->status == 401 || kRefusals.contains(code)) {
      std::string detail;
      if (auto description = json_opt_str(*body, "/error_description")) {
        // The first 200 characters, not bytes.
        size_t chars = 0;
        size_t end = 0;
        // Each round takes one lead byte and its UTF-8 continuation bytes: "é" moves `end` by 2
        // and `chars` by 1, so the cut never splits a character.
        while (end < description->size() && chars < 200) {
          ++end;
          while (end < description->size() && (static_cast<unsigned char>((*description)[end]) & 0xC0) == 0x80) ++end;
          ++chars;
        }
        detail = " \u2014 " + description->substr(0, end);
      }
      // Code and description are the host's own words and may echo a token that was sent, so they
      // are cleaned too.
      return std::unexpected(ForgeError::auth(
          remove_secrets(fmt::format("the code host refused the sign-in ({}{})", code, detail), secrets)));
    }
  }
  return redacted(forge_error_from_response(answer->status, answer->headers, answer->body, {}));
}

ForgeResult<ForgeAuth> refresh_token(const std::filesystem::path& folder, ForgeState& state,
                                     const ForgeAccount& account) {
  auto base = api_base_for_host_checked(account.kind, account.host);
  if (!base) return std::unexpected(base.error());
  std::string origin = *url_origin(*base);
  if (account.authMethod == AuthMethod::kGhCli) {
    {
      MutexLock lock(state.gh_cli_tokens.mutex);
      if (auto it = state.gh_cli_tokens.value.find(account.id); it != state.gh_cli_tokens.value.end()) {
        return account_auth(account, origin, it->second);
      }
    }
    // Runs with the cache lock released, so lookups for other accounts do not wait for the job.
    auto token = run_blocking([host = account.host] { return gh_cli_token_job(host); });
    // Two layers can fail: this one is the running of the job, the next is the job's own answer.
    if (!token) return std::unexpected(ForgeError::auth(token.error()));
    if (!*token) {
      // The job answers the error's text form; its message, not the whole text, is the auth error's.
      std::string_view message = token->error();
      if (message.starts_with("auth:")) message.remove_prefix(5);
      return std::unexpected(ForgeError::auth(std::string(message)));
    }
    MutexLock lock(state.gh_cli_tokens.mutex);
    state.gh_cli_tokens.value[account.id] = **token;
    return account_auth(account, origin, **token);
  }
  if (!renews_itself(account)) {
    auto token = stored_access_token(folder, account);
    if (!token) return std::unexpected(token.error());
    if (!*token) return std::unexpected(ForgeError::auth("no token stored for " + account.host));
    return account_auth(account, origin, **token);
  }
  // This first read takes no gate, so callers with a current token do not wait for each other.
  auto secret = read_secret(folder, account);
  if (!secret) return std::unexpected(secret.error());
  if (!secret->envelope) return account_auth(account, origin, secret->plain);
  if (sign_in_state_get(account.id).needs_reconnect) return std::unexpected(renewal_refused_error());
  if (!sign_in_due(account.id, *secret->envelope)) return account_auth(account, origin, secret->envelope->access);
  std::shared_ptr<std::mutex> gate;
  {
    auto& gates = refresh_gates();
    MutexLock lock(gates.mutex);
    auto& slot = gates.map[account.id];
    if (!slot) slot = std::make_shared<std::mutex>();
    // The gate is copied out and locked only after the map's lock is gone; otherwise one account's
    // network request would hold up every other account here.
    gate = slot;
  }
  std::lock_guard held(*gate);
  auto token = renew_locked(folder, state, account);
  if (!token) return std::unexpected(token.error());
  return account_auth(account, origin, *token);
}

}  // namespace q7::forge
