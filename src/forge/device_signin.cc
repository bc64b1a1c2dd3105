// Device-code sign-in commands. The OAuth client ids of the device flows are build settings that are empty in
// this build, so no host offers the flow: `pr_device_hosts` lists none and `pr_account_device_start` refuses
// before any request. The cancel commands end a running sign-in (device flow or loopback browser sign-in) by its
// key in `ForgeState::running_sign_ins`.
#include "forge/device_signin_internal.h"
#include "forge/hosts_internal.h"

namespace q7::forge {
namespace {

// Sets the sign-in's cancel flag and forgets it; an unknown key is no error.
void cancel_sign_in(ForgeState& state, const std::string& key) {
  std::lock_guard lock(state.running_sign_ins.mutex);
  auto found = state.running_sign_ins.value.find(key);
  if (found == state.running_sign_ins.value.end()) return;
  if (found->second) found->second->store(true);
  state.running_sign_ins.value.erase(found);
}

CommandResult device_start(const Json& args) {
  ArgReader reader("pr_account_device_start", args);
  auto kind_text = reader.required<std::string>("kind");
  auto host_text = reader.required<std::string>("host");
  (void)reader.optional<std::string>("org");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto kind = parse_forge_kind(kind_text);
  if (!kind) return std::unexpected(kind.error());
  auto host = parse_server_address(host_text);
  if (!host) return std::unexpected(forge_error_display(host.error()));
  return std::unexpected(forge_error_display(ForgeError::bad("device sign-in is not configured for " + *host)));
}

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
  cancel_sign_in(state, "oauth:" + (host ? *host : host_text));
  return nullptr;
}

}  // namespace

void add_device_sign_in_commands(ForgeState& state, CommandTable& table) {
  table.push_back({"pr_device_hosts", CommandMode::kSpawned,
                   [](const CallContext&, const Json&) { return text_answer("[]"); }});
  table.push_back({"pr_account_device_start", CommandMode::kSpawned,
                   [](const CallContext&, const Json& args) { return device_start(args); }});
  table.push_back({"pr_account_device_cancel", CommandMode::kSpawned,
                   [&state](const CallContext&, const Json& args) { return device_cancel(state, args); }});
  table.push_back({"pr_account_oauth_cancel", CommandMode::kSpawned,
                   [&state](const CallContext&, const Json& args) { return oauth_cancel(state, args); }});
}

}  // namespace q7::forge
