// The device-code sign-in (OAuth 2.0 device authorization grant) for GitHub and GitLab, and the cancelling of
// running sign-ins.
//
// A flow needs the OAuth client id of an application registered with the provider. The ids are build settings
// (Q7_GITHUB_DEVICE_CLIENT_ID, Q7_GITLAB_DEVICE_CLIENT_ID), empty by default: then no host offers the flow and a
// start is refused before any request. A started flow registers its cancel flag under its flow id in
// `ForgeState::running_sign_ins` and polls the token endpoint on the blocking pool, reporting on the caller's
// channel: {"type":"pending"} first, then at most one of "done" (with the account), "error" (with the message)
// and "expired"; a cancelled flow says nothing more. The device code never leaves the polling.
// Threads: any; the start blocks on the provider's answer, the polling runs on a pool thread of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command.h"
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

/// `pr_device_hosts`, `pr_account_device_start`, `pr_account_device_cancel` and `pr_account_oauth_cancel`.
void add_device_sign_in_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
