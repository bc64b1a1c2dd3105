// Device-code sign-in commands and their polling, and the cancelling of running sign-ins (device flows and
// loopback browser sign-ins) by their key in `ForgeState::running_sign_ins`.
#include <fmt/format.h>

#include <thread>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/core/account_ops.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/device_signin_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "util/random.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// An empty result means device sign-in is not offered for this kind; both the start command and
// the host list test for that. A kind without a hook yields an empty id even if its table holds
// one. Otherwise a value set in TEST_sign_in wins over the table's id.
std::string device_client_id(const ForgeState& state, ForgeKind kind) {
  const DeviceSignIn& device = account_ops(kind).device;
  if (device.client_hook == nullptr) return "";
  return (state.TEST_sign_in.*device.client_hook).value_or(std::string(device.client_id));
}

// Sets the sign-in's cancel flag and forgets it; an unknown key is no error.
void cancel_sign_in(ForgeState& state, const std::string& key) {
  // Setting the flag and erasing the entry happen under one lock, so the polling thread's own
  // clean-up cannot interleave with them. The thread is not joined here; it notices the flag at
  // its next look.
  MutexLock lock(state.running_sign_ins.mutex);
  auto found = state.running_sign_ins.value.find(key);
  if (found == state.running_sign_ins.value.end()) return;
  if (found->second) found->second->store(true);
  state.running_sign_ins.value.erase(found);
}

// Keeps the low 32 bits as eight hex digits, so 255 becomes "flow-000000ff". Ids can repeat in
// principle, which the registration in start_device_sign_in allows for.
std::string new_flow_id() { return fmt::format("flow-{:08x}", static_cast<uint32_t>(random_u64())); }

// What one polling flow holds. The device code stays here.
struct DeviceFlow {
  // Not owned: the ForgeState must outlive the polling thread, which uses its HTTP client and its
  // sign-in map.
  ForgeState* state = nullptr;
  std::shared_ptr<Channel> events;
  // Shared with the entry in running_sign_ins. Besides carrying the cancel signal, the pointer's
  // identity tells the flow whether the map entry is still its own.
  CancelFlag cancel;
  std::string flow_id;
  std::string client_id;
  std::string device_code;
  std::string host;
  std::string token_url;
  /// Azure DevOps: the organization the Microsoft account signs in to.
  std::string org;
  ForgeKind kind = ForgeKind::kGithub;
  // Both this and the lifetime below count flow seconds, not milliseconds; the interval grows when
  // the host asks for slower polling.
  uint64_t interval = 5;
  uint64_t expires_in = 60;
  // The real length of one flow second, taken from TEST_sign_in so that the waits can be shortened
  // without changing the counts.
  std::chrono::milliseconds second{1000};
};

// Without a key the event holds only its type, as for "pending" and "expired"; with one, the value
// is stored under that key.
void send_device_event(const DeviceFlow& flow, const char* type, const char* key = nullptr,
                       OrderedJson value = nullptr) {
  OrderedJson event = OrderedJson::object();
  event["type"] = type;
  if (key != nullptr) event[key] = std::move(value);
  (void)flow.events->send(event);  // an interface that went away is no failure of the flow
}

// Waits `seconds` of the flow's seconds; false when cancelled (looked at first, then several times a second).
bool wait_unless_cancelled(const DeviceFlow& flow, uint64_t seconds) {
  // The steady clock keeps the wait right when the system time is changed. An interval of 5 with a
  // 1000 ms second ends 5000 ms from now.
  auto deadline = std::chrono::steady_clock::now() + flow.second * static_cast<int64_t>(seconds);
  while (!flow.cancel->load()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // Sleeps at most 100 ms at a time, which bounds how long a cancel goes unnoticed; the last
    // slice is shortened to what is left.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
  return false;
}

// The account of an approved flow. GitLab's tokens expire within hours, so a GitLab sign-in keeps what renews
// it (refresh token, expiry, application) and is renewed like an OAuth sign-in; GitHub's tokens keep.
void connect_approved(const DeviceFlow& flow, const Json& answer, const std::string& token) {
  auto folder = app_config_dir();
  if (!folder) {
    send_device_event(flow, "error", "message",
                      forge_error_display(ForgeError::bad("cannot resolve config dir: " + folder.error())));
    return;
  }
  TokenConnectRequest request{.config_dir = *folder,
                              .host = flow.host,
                              .token = token,
                              .state = flow.state,
                              .kind = flow.kind,
                              .auth_method = AuthMethod::kDevice};
  // If the answer cannot be read as a token response or the envelope cannot be written, the
  // credential stays unset and the connection goes ahead with the access token alone.
  if (account_ops(flow.kind).device.renews) {
    int64_t now = unix_millis_now();
    if (auto envelope = parse_oauth_token_response(answer, now < 0 ? 0 : static_cast<uint64_t>(now), std::nullopt)) {
      envelope->clientId = flow.client_id;
      if (auto text = write_token_envelope(*envelope)) request.credential = *text;
    }
  }
  auto account = connect_token_account(request);
  if (!account) {
    // The error text may repeat the token that was just sent, so it is taken out before the
    // message reaches the interface.
    send_device_event(flow, "error", "message", redact_secret(forge_error_display(account.error()), token));
    return;
  }
  send_device_event(flow, "done", "account", account_to_ordered_json(*account));
}

// What the polling loop does next: wait and ask again, or stop. After kEnded the loop sends no
// event of its own, so a round that ends the flow has to report the outcome itself.
enum class PollRound { kContinue, kEnded };

// A negative clock value becomes 0, since a plain conversion to unsigned would turn it into a time
// far in the future.
uint64_t device_now_ms() {
  int64_t now = unix_millis_now();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// An approved Microsoft sign-in: the envelope keeps what renews it (refresh token, expiry, application).
void connect_approved_entra(const DeviceFlow& flow, TokenEnvelope envelope) {
  auto folder = app_config_dir();
  if (!folder) {
    send_device_event(flow, "error", "message",
                      forge_error_display(ForgeError::bad("cannot resolve config dir: " + folder.error())));
    return;
  }
  // The application id is added from the flow because renewing the tokens later has to name the
  // application they were issued to.
  envelope.clientId = flow.client_id;
  auto account = account_ops(flow.kind).device.microsoft->connect_account(*flow.state, *folder, flow.org, envelope);
  if (!account) {
    // Both tokens are removed from the error text; the refresh token is optional and is listed
    // only when there is one.
    std::vector<std::string> secrets{envelope.access};
    if (envelope.refresh) secrets.push_back(*envelope.refresh);
    send_device_event(flow, "error", "message", remove_secrets(forge_error_display(account.error()), secrets));
    return;
  }
  send_device_event(flow, "done", "account", account_to_ordered_json(*account));
}

PollRound poll_entra_once(DeviceFlow& flow) {
  FormFields form{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                  {"client_id", flow.client_id},
                  {"device_code", flow.device_code}};
  auto answer = forge_execute(*flow.state->http, {.body = form, .method = "POST", .url = flow.token_url});
  using Step = EntraPollOutcome::Step;
  EntraPollOutcome outcome = answer ? account_ops(flow.kind).device.microsoft->read_token_answer(
                                          answer->status, answer->body, flow.device_code, device_now_ms())
                                    : EntraPollOutcome{};
  switch (outcome.step) {
    case Step::kContinue:
      return PollRound::kContinue;
    case Step::kSlowDown:
      // The flow is passed by reference so that the longer interval reaches the loop's next wait:
      // 5 becomes 10, then 15 on another such answer.
      flow.interval += 5;
      return PollRound::kContinue;
    case Step::kExpired:
      send_device_event(flow, "expired");
      return PollRound::kEnded;
    case Step::kRefused:
      send_device_event(flow, "error", "message", forge_error_display(outcome.error));
      return PollRound::kEnded;
    case Step::kApproved:
      connect_approved_entra(flow, std::move(outcome.envelope));
      return PollRound::kEnded;
  }
  return PollRound::kEnded;
}

// One token request and what its answer means; the HTTP status is not looked at.
PollRound poll_once(DeviceFlow& flow) {
  if (account_ops(flow.kind).device.microsoft) return poll_entra_once(flow);
  FormFields form{{"client_id", flow.client_id},
                  {"device_code", flow.device_code},
                  {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
  auto answer = forge_execute(*flow.state->http, {.body = form, .method = "POST", .url = flow.token_url});
  // A failed request, like an unreadable body below, counts as "not yet": a short network fault
  // does not end the sign-in, and the loop's expiry check still bounds the retries.
  if (!answer) return PollRound::kContinue;
  auto body = parse_json_answer(answer->body);
  if (!body) return PollRound::kContinue;
  // The token is looked for before the error. An empty token does not count as approval and falls
  // through to the error handling.
  if (auto token = json_opt_str(*body, "/access_token"); token && !token->empty()) {
    connect_approved(flow, *body, *token);
    return PollRound::kEnded;
  }
  auto refuse = [&](std::string message) {
    send_device_event(flow, "error", "message", forge_error_display(ForgeError::auth(std::move(message))));
    return PollRound::kEnded;
  };
  const Json* error = json_find(*body, "/error");
  // An answer with neither a usable token nor a textual error code gives nothing to wait for, so
  // the flow ends.
  if (error == nullptr || !error->is_string()) return refuse("unexpected token response");
  const std::string& code = error->get_ref<const std::string&>();
  if (code == "authorization_pending") return PollRound::kContinue;
  if (code == "slow_down") {
    flow.interval += 5;
    return PollRound::kContinue;
  }
  if (code == "expired_token") {
    send_device_event(flow, "expired");
    return PollRound::kEnded;
  }
  if (code == "access_denied") return refuse("access denied");
  // An error code not handled above is final and is itself the message shown.
  return refuse(code);
}

// Runs on its own thread with its own copy of the flow. With a lifetime of 60 and an interval of 5
// it asks after 5, 10 and so on up to 60, twelve times, and then reports "expired". Only waiting
// time is counted, not the time the requests take.
void poll_device_token(DeviceFlow flow) {
  send_device_event(flow, "pending");
  uint64_t elapsed = 0;
  while (true) {
    if (elapsed >= flow.expires_in) {
      send_device_event(flow, "expired");
      break;
    }
    // The wait comes before the first request too, since the user has to enter the code first. A
    // cancelled flow leaves without a closing event.
    if (!wait_unless_cancelled(flow, flow.interval)) break;
    // Added before polling, because the poll may raise the interval and the wait just finished has
    // to be counted at its old length.
    elapsed += flow.interval;
    if (flow.cancel->load()) break;
    if (poll_once(flow) == PollRound::kEnded) break;
  }
  // A cancelled flow was already taken out by whoever cancelled it.
  if (flow.cancel->load()) return;
  MutexLock lock(flow.state->running_sign_ins.mutex);
  auto it = flow.state->running_sign_ins.value.find(flow.flow_id);
  // Compares the flags, not just the id: if a later flow took the same id, the entry is that
  // flow's and must stay, or it could no longer be cancelled.
  if (it != flow.state->running_sign_ins.value.end() && it->second == flow.cancel)
    flow.state->running_sign_ins.value.erase(it);
}

// GitHub's and GitLab's device code, asked of the host itself; the verification page must be on the host.
ForgeResult<DeviceAuthorization> request_host_device_code(ForgeState& state, ForgeKind kind, const std::string& host,
                                                          const std::string& client_id) {
  DeviceFlowEndpoints endpoints = device_flow_endpoints(kind, host);
  FormFields form{{"client_id", client_id}, {"scope", endpoints.scope}};
  auto answer = forge_execute(*state.http, {.body = form, .method = "POST", .url = endpoints.device_code_url});
  if (!answer) return std::unexpected(answer.error());
  // Unlike the token polls, this request treats an HTTP error status as a failure, because there
  // is no pending state to wait out yet.
  auto checked = forge_check_status(std::move(*answer), {});
  if (!checked) return std::unexpected(checked.error());
  auto body = parse_json_answer(checked->body);
  if (!body) return std::unexpected(body.error());
  // The complete address is preferred because it already carries the user code; the plain one
  // requires typing it.
  std::string verification =
      json_opt_str(*body, "/verification_uri_complete").value_or(json_str(*body, "/verification_uri"));
  auto page = parse_url(verification);
  auto origin = parse_url(host_origin(host));
  std::string device_code = json_str(*body, "/device_code");
  // Origins are compared, so scheme, host and port must all match the chosen host. A missing
  // device code is refused here as well, since polling could not work without it.
  if (!page || !origin || page->origin() != origin->origin() || device_code.empty()) {
    return std::unexpected(ForgeError::network("unexpected device authorization response"));
  }
  // Missing or small numbers are raised to a floor: a lifetime of 0 becomes 60 and an interval of
  // 1 becomes 5, while 900 and 10 stay. The floor on the interval also keeps the polling loop from
  // spinning.
  return DeviceAuthorization{.device_code = device_code,
                             .user_code = json_str(*body, "/user_code"),
                             .verification_uri = verification,
                             .expires_in = std::max<uint64_t>(json_u64_or_zero(*body, "/expires_in"), 60),
                             .interval = std::max<uint64_t>(json_u64_or_zero(*body, "/interval"), 5)};
}

// The device authorization: the provider's answer checked and clamped, the flow registered and its polling
// started.
CommandResult start_device_sign_in(ForgeState& state, const CallContext& call, const Json& args) {
  ArgReader reader("pr_account_device_start", args);
  auto kind_text = reader.required<std::string>("kind");
  auto host_text = reader.required<std::string>("host");
  auto org_text = reader.optional<std::string>("org");
  auto channel_value = reader.optional<Json>("onEvent");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto fail = [](const ForgeError& error) { return std::unexpected(forge_error_display(error)); };
  auto kind = parse_forge_kind(kind_text);
  if (!kind) return std::unexpected(kind.error());
  auto host = parse_server_address(host_text);
  if (!host) return fail(host.error());
  std::string client_id = device_client_id(state, *kind);
  const AccountOps& ops = account_ops(*kind);
  std::string org;
  if (ops.device.microsoft) {
    // Microsoft signs in to Azure DevOps Services only; a Server takes a personal access token.
    if (client_id.empty() || *host != kAzureServicesHost) {
      return fail(ForgeError::bad("Microsoft sign-in is not configured for Azure DevOps"));
    }
    // A missing organization is passed on as empty text, so the same check decides about both
    // cases. This runs before any request is made.
    auto normalized = ops.organization(org_text.value_or(""));
    if (!normalized) return fail(normalized.error());
    org = *normalized;
  } else if (client_id.empty()) {
    return fail(ForgeError::bad("device sign-in is not configured for " + *host));
  }
  // Checked before a code is requested, because the outcome of the flow is reported only through
  // this channel.
  auto channel = channel_value && call.channel ? call.channel(*channel_value) : nullptr;
  if (!channel) {
    return std::unexpected("invalid args `onEvent` for command `pr_account_device_start`: expected a channel");
  }
  auto authorization = ops.device.microsoft ? ops.device.microsoft->request_code(state, client_id)
                                            : request_host_device_code(state, *kind, *host, client_id);
  if (!authorization) return fail(authorization.error());
  std::string token_url =
      ops.device.microsoft ? entra_token_url(kEntraAuthority) : device_flow_endpoints(*kind, *host).token_url;
  DeviceFlow flow{.state = &state,
                  .events = channel,
                  .cancel = std::make_shared<std::atomic<bool>>(false),
                  .flow_id = new_flow_id(),
                  .client_id = client_id,
                  .device_code = authorization->device_code,
                  .host = *host,
                  .token_url = token_url,
                  .org = org,
                  .kind = *kind,
                  .interval = authorization->interval,
                  .expires_in = authorization->expires_in,
                  .second = state.TEST_sign_in.poll_second};
  {
    // Registered before the thread starts, so the flow can be cancelled as soon as its id is known
    // and its own clean-up finds the entry. The block releases the lock before the rest runs.
    MutexLock lock(state.running_sign_ins.mutex);
    auto& slot = state.running_sign_ins.value[flow.flow_id];
    // Should the new id match a running flow, that flow is cancelled before its entry is replaced;
    // otherwise it would poll on with no way to reach it.
    if (slot) slot->store(true);
    slot = flow.cancel;
  }
  OrderedJson start = OrderedJson::object();
  // Built before the flow is moved into the thread, as its strings must not be read afterwards.
  // The device code is left out of the answer.
  put_fields(start, "flowId", flow.flow_id, "userCode", authorization->user_code, "verificationUri",
             authorization->verification_uri, "expiresIn", flow.expires_in, "interval", flow.interval);
  spawn_blocking([flow = std::move(flow)]() mutable { poll_device_token(std::move(flow)); });
  return start;
}

CommandResult device_hosts(const ForgeState& state) {
  OrderedJson hosts = OrderedJson::array();
  for (ForgeKind kind : kForgeKinds) {
    std::string_view host = account_ops(kind).device.host;
    // A host is listed only if it has a fixed device host and a client id, the latter including a
    // test override.
    if (host.empty() || device_client_id(state, kind).empty()) continue;
    OrderedJson entry = OrderedJson::object();
    entry["kind"] = forge_kind_text(kind);
    entry["host"] = host;
    hosts.push_back(std::move(entry));
  }
  return hosts;
}

// Answers null whether or not the flow was still running, so cancelling twice or after the end
// succeeds.
CommandResult device_cancel(ForgeState& state, const Json& args) {
  ArgReader reader("pr_account_device_cancel", args);
  auto flow = reader.required<std::string>("flowId");
  if (!reader.ok()) return std::unexpected(reader.error());
  cancel_sign_in(state, flow);
  return nullptr;
}

CommandResult oauth_cancel(ForgeState& state, const Json& args) {
  ArgReader reader("pr_account_oauth_cancel", args);
  auto host_text = reader.required<std::string>("host");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto host = parse_server_address(host_text);
  if (!host) return std::unexpected(forge_error_display(host.error()));
  // The key uses the parsed address, not the raw argument, so different spellings that parse to
  // one host reach the same sign-in. The prefix keeps these keys apart from the "flow-" ids in the
  // same map.
  cancel_sign_in(state, "oauth:" + *host);
  return nullptr;
}

}  // namespace

// A kind without a device code path gets empty endpoints; otherwise each path is appended to the
// host's origin.
DeviceFlowEndpoints device_flow_endpoints(ForgeKind kind, std::string_view host) {
  const DevicePaths& paths = account_ops(kind).device.paths;
  if (paths.code.empty()) return {};
  std::string origin = host_origin(host);
  return {origin + std::string(paths.code), origin + std::string(paths.token), std::string(paths.scope)};
}

// Builds a one-line message from the first line of the description. The code "invalid_grant" with
// "Bad code", a CRLF and further lines gives "Microsoft refused the sign-in (invalid_grant: Bad
// code)".
std::string describe_entra_refusal(std::string_view code, std::string_view description) {
  std::string_view line = description.substr(0, description.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The first 200 characters, not bytes.
  size_t end = 0;
  // Each pass takes one lead byte and then its UTF-8 continuation bytes (10xxxxxx), so a two-byte
  // "é" counts once and the cut does not split a character.
  for (size_t chars = 0; end < line.size() && chars < 200; ++chars) {
    ++end;
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
  }
  line = line.substr(0, end);
  std::string head = "Microsoft refused the sign-in (" + std::string(code);
  // Searches the whole description rather than the shortened line, so a marker beyond the first
  // line or the 200th character still counts.
  bool consent = description.find("AADSTS65001") != std::string_view::npos ||
                 description.find("AADSTS53003") != std::string_view::npos || code == "consent_required";
  if (consent) return head + ": " + std::string(line) + "). Use a personal access token instead";
  if (!line.empty()) return head + ": " + std::string(line) + ")";
  return head + ")";
}

// The handlers keep a reference to the state, so it must outlive the table.
void add_device_sign_in_commands(ForgeState& state, CommandTable& table) {
  table.push_back({"pr_device_hosts", CommandMode::kSpawned,
                   [&state](const CallContext&, const Json&) { return device_hosts(state); }});
  table.push_back(
      {"pr_account_device_start", CommandMode::kSpawned,
       [&state](const CallContext& call, const Json& args) { return start_device_sign_in(state, call, args); }});
  table.push_back(state_command(state, "pr_account_device_cancel", device_cancel));
  table.push_back(state_command(state, "pr_account_oauth_cancel", oauth_cancel));
}

// The authority must come without a trailing slash, because the format adds one.
std::string entra_device_code_url(std::string_view authority) {
  return fmt::format("{}/organizations/oauth2/v2.0/devicecode", authority);
}

std::string entra_token_url(std::string_view authority) {
  return fmt::format("{}/organizations/oauth2/v2.0/token", authority);
}

}  // namespace q7::forge
