// Request routing by method name, the `initialize` answer, and the two tool methods.
#include "core/app_dirs.h"
#include "mcp/mcp_internal.h"
#include "mcp/texts_internal.h"

namespace q7::mcp {
namespace {

const Json* member(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it != params.end() ? &*it : nullptr;
}

std::string string_param(const Json& params, const char* key) {
  const Json* value = member(params, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

Json list_tools(const std::shared_ptr<ServerState>& state) {
  std::optional<std::string> version = poll_actions_version(*state);
  std::expected<ActionListReply, std::string> list = std::unexpected(std::string());
  if (auto connection = connect_for_session(*state); !connection) {
    list = std::unexpected(connection.error().message);
  } else {
    auto reply = client_list_actions(*connection, std::nullopt);
    if (reply) {
      list = std::move(*reply);
    } else {
      list = std::unexpected(reply.error().message);
    }
  }
  ToolListing listing = build_tool_listing(list, state->options.all_tools);
  {
    std::lock_guard lock(state->mutex);
    state->tool_names = std::move(listing.names);
    state->tools_version = std::move(version);
  }
  start_tool_list_watcher(state);
  return Json{{"tools", std::move(listing.tools)}};
}

// The registration of a call for cancellation; `serial` is 0 when no handle could be made.
struct CancelRegistration {
  bool cancelled = false;
  uint64_t serial = 0;
};

// Puts a second handle on the call's socket into `in_flight`, unless the request was cancelled already.
CancelRegistration register_for_cancel(ServerState& state, const std::string& key, control::ControlConnection& connection) {
  UniqueFd handle = connection.duplicate_socket();
  std::lock_guard lock(state.mutex);
  if (state.cancelled.contains(key)) return {true, 0};
  if (!handle) return {};
  uint64_t serial = ++state.last_cancel_serial;
  state.in_flight[key] = CancelHandle{std::move(handle), serial};
  return {false, serial};
}

// Takes the call's handle out of `in_flight` before its connection serves another request: a cancellation that
// comes late must not break someone else's call. False when a cancellation (or a request reusing the key) took
// it first; the socket may then have been shut down.
bool unregister_for_cancel(ServerState& state, const std::string& key, uint64_t serial) {
  if (serial == 0) return true;
  std::lock_guard lock(state.mutex);
  auto it = state.in_flight.find(key);
  if (it == state.in_flight.end() || it->second.serial != serial) return false;
  state.in_flight.erase(it);
  return true;
}

Json run_action_tool(control::ControlConnection& connection, const std::string& action, Json args,
                     std::optional<std::string> window) {
  auto answer = connection.call_action(action, std::move(args), std::move(window));
  return answer ? tool_action_result(std::move(*answer)) : tool_error_result(answer.error());
}

// Moves the member `key` out of `value` when it is an object; an empty object otherwise.
Json take_object(Json& value, const char* key) {
  if (!value.is_object()) return Json::object();
  auto it = value.find(key);
  if (it == value.end() || !it->is_object()) return Json::object();
  return std::move(*it);
}

Json call_tool(Json params, const std::string& key, const std::shared_ptr<ServerState>& state) {
  const std::string name = string_param(params, "name");
  Json arguments = take_object(params, "arguments");
  if (name == "q7_status") return status_tool_result(*state);

  auto connection = connect_for_session(*state);
  if (!connection) return tool_error_result(connection.error());
  CancelRegistration registration = register_for_cancel(*state, key, *connection);
  if (registration.cancelled) return tool_text_result("Cancelled.", true);
  Json result;
  if (name == "q7_actions") {
    result = actions_tool_result(*state, *connection, arguments);
  } else if (name == "q7_run") {
    const Json* action = member(arguments, "action");
    const Json* window = member(arguments, "window");
    if (action == nullptr || !action->is_string() || action->get_ref<const std::string&>().empty()) {
      result = tool_error_result(control::rpc_error(control::code::kInvalidParams, "`action` is required"));
    } else {
      auto window_label = window != nullptr && window->is_string() ? std::optional(window->get<std::string>()) : std::nullopt;
      result = run_action_tool(*connection, action->get<std::string>(), take_object(arguments, "args"),
                               std::move(window_label));
    }
  } else {
    auto action = resolve_tool_name(*state, *connection, name);
    result = action ? run_action_tool(*connection, *action, std::move(arguments), std::nullopt)
                    : tool_error_result(action.error());
  }
  if (!unregister_for_cancel(*state, key, registration.serial)) connection->discard();
  return result;
}

}  // namespace

std::string server_version() { return std::string(kAppVersion) + "+mcp.4"; }

std::string negotiated_version(const Json& params) {
  const Json* asked = member(params, "protocolVersion");
  if (asked != nullptr && asked->is_string()) {
    for (std::string_view known : kProtocolVersions) {
      if (asked->get_ref<const std::string&>() == known) return std::string(known);
    }
  }
  return std::string(kProtocolVersions[0]);
}

std::optional<std::string> client_label_from(const Json& params) {
  const Json* info = member(params, "clientInfo");
  if (info == nullptr) return std::nullopt;
  const Json* name = member(*info, "name");
  std::string label = name != nullptr && name->is_string() ? name->get<std::string>() : "mcp-client";
  if (const Json* version = member(*info, "version");
      version != nullptr && version->is_string() && !version->get_ref<const std::string&>().empty()) {
    label += " " + version->get<std::string>();
  }
  return control::first_chars(label, 80);
}

std::string instructions_for(const std::optional<std::string>& role) {
  std::string text(kInstructions);
  if (role == "orchestrator") text += "\n\n" + std::string(kOrchestratorInstructions);
  return text;
}

Json mcp_initialize_result(const Json& params, ServerState& state) {
  if (auto label = client_label_from(params)) {
    std::lock_guard lock(state.mutex);
    state.client_label = std::move(*label);
  }
  Json capabilities = Json{{"tools", Json{{"listChanged", true}}}, {"resources", Json::object()}, {"prompts", Json::object()}};
  Json server = Json{{"name", "q7"},
                     {"title", "q7"},
                     {"version", server_version()},
                     {"description",
                      "The user's terminals, boards, built-in browser, git and pull requests in the running q7 app"}};
  Json result = Json::object();
  result["protocolVersion"] = negotiated_version(params);
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server);
  result["instructions"] = instructions_for(state.options.role);
  return result;
}

MethodResult dispatch_mcp_method(std::string_view method, Json params, const std::string& key,
                                 const std::shared_ptr<ServerState>& state) {
  if (method == "ping" || method == "logging/setLevel") return Json::object();
  if (method == "tools/list") return list_tools(state);
  if (method == "tools/call") return call_tool(std::move(params), key, state);
  if (method == "prompts/list") return prompts_list();
  if (method == "prompts/get") {
    return prompt_get(params, [&](const std::optional<std::string>& area) { return guide_text(*state, area); });
  }
  if (method == "resources/list") return resources_list(*state);
  if (method == "resources/templates/list") return resource_templates_list();
  if (method == "resources/read") return read_resource(*state, string_param(params, "uri"));
  return std::unexpected(control::rpc_error(control::code::kMethodNotFound, "Method not found: " + std::string(method)));
}

}  // namespace q7::mcp
