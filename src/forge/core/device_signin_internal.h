// The device-code sign-in (OAuth 2.0 device authorization grant) for GitHub and GitLab, and for Azure DevOps
// Services through Microsoft Entra, and the cancelling of running sign-ins.
//
// A flow needs the OAuth client id of an application registered with the provider. The ids are build settings
// (Q7_GITHUB_DEVICE_CLIENT_ID, Q7_GITLAB_DEVICE_CLIENT_ID, Q7_ENTRA_DEVICE_CLIENT_ID), empty by default: then no
// host offers the flow and a start is refused before any request. A started flow registers its cancel flag under its
// flow id in `ForgeState::running_sign_ins` and polls the token endpoint on the blocking pool, reporting on the
// caller's channel: {"type":"pending"} first, then at most one of "done" (with the account), "error" (with the message)
// and "expired"; a cancelled flow says nothing more. The device code never leaves the polling.
// Threads: any; the start blocks on the provider's answer, the polling runs on a pool thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.h"
#include "forge/core/accounts_internal.h"
#include "forge/forge.h"

namespace q7::forge {

struct DeviceFlowEndpoints {
  std::string device_code_url;
  std::string token_url;
  std::string scope;
};
/// GitHub and GitLab from the host's own origin (Enterprise and self-managed servers alike); empty otherwise.
DeviceFlowEndpoints device_flow_endpoints(ForgeKind kind, std::string_view host);

/// The message of a refused Microsoft sign-in: the code and the description's first line (at most 200
/// characters), with the advice to use a token when the tenant asks for consent or blocks the device.
std::string describe_entra_refusal(std::string_view code, std::string_view description);

// Microsoft Entra, for Azure DevOps Services only.
/// Microsoft's sign-in origin; the tenant "organizations" takes work and school accounts.
inline constexpr std::string_view kEntraAuthority = "https://login.microsoftonline.com";
/// The Azure DevOps resource, with offline access so that the answer carries a refresh token.
inline constexpr std::string_view kEntraScope = "499b84ac-1321-427f-aa17-267ca6975798/.default offline_access";

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  uint64_t expires_in = 60;
  uint64_t interval = 5;
};
/// What one answer of the Entra token endpoint means for the polling.
struct EntraPollOutcome {
  enum class Step { kContinue, kSlowDown, kExpired, kApproved, kRefused };
  Step step = Step::kContinue;
  TokenEnvelope envelope;  // kApproved
  ForgeError error;        // kRefused, always of kind auth
};

/// The steps of a device sign-in through Microsoft's identity platform, which its host's room provides (Azure
/// DevOps Services: azure/signin_entra.cc) as the member `microsoft` of its account row.
struct MicrosoftDeviceSteps {
  /// Asks Microsoft for a device code. Only Microsoft's own two verification pages are accepted; the code lives
  /// 60 to 1800 seconds, and the interval is at least 5 seconds.
  ForgeResult<DeviceAuthorization> (*request_code)(ForgeState& state, const std::string& client_id) = nullptr;
  /// `status` 0 means no answer. The device code is redacted from every error text.
  EntraPollOutcome (*read_token_answer)(uint16_t status, std::string_view body, std::string_view device_code,
                                        uint64_t arrived_ms) = nullptr;
  /// The account of an approved sign-in: checked against the organization, then stored with its envelope. No
  /// token reaches an error text.
  ForgeResult<ForgeAccount> (*connect_account)(ForgeState& state, const std::filesystem::path& folder,
                                               const std::string& org, const TokenEnvelope& envelope) = nullptr;
};

/// `pr_device_hosts`, `pr_account_device_start`, `pr_account_device_cancel` and `pr_account_oauth_cancel`.
void add_device_sign_in_commands(ForgeState& state, CommandTable& table);

/// The Microsoft identity platform addresses of the device sign-in under `authority`.
std::string entra_device_code_url(std::string_view authority);
std::string entra_token_url(std::string_view authority);

}  // namespace q7::forge
