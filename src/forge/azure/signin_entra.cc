// The Microsoft Entra device sign-in of Azure DevOps Services: the device code, the meaning of the token
// endpoint's answers, and the account built from an approved sign-in.
#include <algorithm>

#include "forge/azure/azure_internal.h"
#include "forge/core/device_signin_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// The two pages Microsoft announces for device sign-in; no other address is shown to the user.
constexpr std::string_view kEntraVerificationPages[] = {"https://microsoft.com/devicelogin",
                                                        "https://login.microsoft.com/device"};

// A body that is not JSON reads as null: Microsoft answers some failures with an HTML page.
Json entra_json_or_null(std::string_view body) {
  // Callers can then look up members without checking the parse first: on null each look-up finds
  // nothing, and the status code decides.
  auto parsed = parse_json(body);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// The host's wording may echo the device code, which is a secret while the sign-in is pending, so
// it is blanked out before the message can be shown.
ForgeError entra_auth_error(std::string message, std::string_view device_code) {
  return ForgeError::auth(redact_secret(std::move(message), device_code));
}

}  // namespace

ForgeResult<DeviceAuthorization> request_entra_device_code(ForgeState& state, const std::string& client_id) {
  FormFields form{{"client_id", client_id}, {"scope", std::string(kEntraScope)}};
  auto answer =
      forge_execute(*state.http, {.body = form, .method = "POST", .url = entra_device_code_url(kEntraAuthority)});
  if (!answer) return std::unexpected(answer.error());
  Json body = entra_json_or_null(answer->body);
  // The status is checked first, so a refusal is told in the host's own words and not as a missing
  // page. A failure without an error code is described under the plain name "error".
  if (answer->status < 200 || answer->status > 299) {
    std::string code = json_str(body, "/error");
    return std::unexpected(
        ForgeError::auth(describe_entra_refusal(code.empty() ? "error" : code, json_str(body, "/error_description"))));
  }
  std::string page = json_str(body, "/verification_uri");
  // The page must match one of the listed addresses exactly; a trailing slash or an added query is
  // refused. A successful answer that is not JSON also ends here, as its page reads as empty.
  if (std::ranges::find(kEntraVerificationPages, page) == std::end(kEntraVerificationPages)) {
    return std::unexpected(
        ForgeError::bad("Microsoft answered with an unexpected verification page; nothing was opened"));
  }
  DeviceAuthorization authorization{.device_code = json_str(body, "/device_code"),
                                    .user_code = json_str(body, "/user_code"),
                                    .verification_uri = page};
  if (authorization.device_code.empty() || authorization.user_code.empty()) {
    return std::unexpected(ForgeError::network("unexpected device authorization response"));
  }
  // Keeps the lifetime between one and thirty minutes: 900 stays 900, 7200 becomes 1800, and a
  // missing value reads as 0 and becomes 60.
  authorization.expires_in = std::clamp<uint64_t>(json_u64_or_zero(body, "/expires_in"), 60, 1800);
  // At least five seconds pass between polls, the default of the device flow standard, even when
  // the host names a shorter interval or none.
  authorization.interval = std::max<uint64_t>(json_u64_or_zero(body, "/interval"), 5);
  return authorization;
}

// Sorts one poll answer into waiting, slowing down, expired, refused or approved. It sends nothing
// and keeps nothing; the caller acts on the step. `arrived_ms` is handed to the token parser as
// the time of the answer.
EntraPollOutcome read_entra_token_answer(uint16_t status, std::string_view body, std::string_view device_code,
                                         uint64_t arrived_ms) {
  using Step = EntraPollOutcome::Step;
  auto refused = [&](std::string message) {
    return EntraPollOutcome{.step = Step::kRefused, .error = entra_auth_error(std::move(message), device_code)};
  };
  // Status 0 gives the same outcome as "authorization_pending", so an attempt without an HTTP
  // answer does not end the sign-in.
  if (status == 0) return {};
  Json answer = entra_json_or_null(body);
  // Both a success status and an "access_token" member are required. A success without the member
  // falls through to the error codes and, having none, is refused.
  if (status >= 200 && status <= 299 && answer.is_object() && answer.contains("access_token")) {
    auto envelope = parse_oauth_token_response(answer, arrived_ms, std::nullopt);
    if (!envelope) return refused(envelope.error().message);
    return {.step = Step::kApproved, .envelope = std::move(*envelope)};
  }
  std::string code = json_str(answer, "/error");
  // Without an error code the status decides: a 503 with an HTML page is treated as passing and
  // polling goes on, while a 400 with such a page ends the sign-in.
  if (code.empty()) return status >= 500 ? EntraPollOutcome{} : refused("unexpected token response");
  if (code == "authorization_pending") return {};
  if (code == "slow_down") return {.step = Step::kSlowDown};
  if (code == "expired_token" || code == "code_expired") return {.step = Step::kExpired};
  if (code == "authorization_declined" || code == "access_denied") return refused("the sign-in was declined");
  return refused(describe_entra_refusal(code, json_str(answer, "/error_description")));
}

// The account is checked against the chosen organization before anything is saved, so a valid
// Microsoft sign-in without access to `org` leaves no account behind.
ForgeResult<ForgeAccount> connect_entra_account(ForgeState& state, const std::filesystem::path& folder,
                                                const std::string& org, const TokenEnvelope& envelope) {
  std::string host(kAzureServicesHost);
  ForgeAccount account = new_forge_account(new_account_id(ForgeKind::kAzure), ForgeKind::kAzure, host);
  account.org = org;
  account.basePath = "/" + org;
  account.authMethod = AuthMethod::kDevice;
  auto checked_base = api_base_for_host_checked(ForgeKind::kAzure, host);
  if (!checked_base) return std::unexpected(checked_base.error());
  // The access token goes as a bearer token, and only under the organization's own addresses.
  ForgeAuth auth =
      sign_in_auth(account.id, envelope.access, *checked_base, std::nullopt, "/" + org + "/", ForgeKind::kAzure);
  auto identity = verify_account_token(state, new_account_api_ref(account, auth));
  if (!identity) {
    ForgeErrorKind kind = identity.error().kind;
    // Both kinds mean that the sign-in itself worked but this organization is closed to it or not
    // found, so the message names the organization instead of the token.
    if (kind == ForgeErrorKind::kScope || kind == ForgeErrorKind::kNotFound) {
      return std::unexpected(ForgeError::auth("this Microsoft account has no access to " + org));
    }
    // The refresh token is blanked out along with the access token, since it outlives it and could
    // otherwise reach the user in an error text.
    std::vector<std::string> secrets{envelope.access};
    if (envelope.refresh) secrets.push_back(*envelope.refresh);
    return std::unexpected(redact_token_error(identity.error(), secrets));
  }
  auto api_base = api_base_for_host(ForgeKind::kAzure, host);
  if (!api_base) return std::unexpected(api_base.error());
  account.apiBase = *api_base;
  adopt_token_owner(account, *identity);
  // The whole envelope is stored as the account's secret, not just the access token, so the
  // refresh token is kept when there is one.
  auto text = write_token_envelope(envelope);
  if (!text) return std::unexpected(text.error());
  return save_forge_account(folder, account, *text);
}

// The link between these functions and the shared device flow, reached through the `device` entry
// of `kAzureAccount`. They run in the order listed, the middle one once per poll.
const MicrosoftDeviceSteps kEntraDeviceSteps{.request_code = request_entra_device_code,
                                             .read_token_answer = read_entra_token_answer,
                                             .connect_account = connect_entra_account};

}  // namespace q7::forge
