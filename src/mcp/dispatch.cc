// Request routing by method name, the `initialize` answer, and the two tool methods.
#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <thread>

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
  ToolFeatures features;
  {
    MutexLock lock(state->mutex);
    features = tool_features_of(state->protocol_version);
  }
  ToolListing listing = build_tool_listing(list, state->options.all_tools, features);
  {
    MutexLock lock(state->mutex);
    state->tool_names = std::move(listing.names);
    if (list) state->output_actions = actions_with_output(list->actions);
    state->tools_version = version;
  }
  tell_relay_tools_version(*state, version);
  start_tool_list_watcher(state);
  return Json{{"tools", std::move(listing.tools)}};
}

// A `tools/call` registered for cancellation: its socket sits in `in_flight` while the call runs. The
// registration ends before the connection can serve another request or be closed (declare it after the lease),
// so that a cancellation that comes late never breaks someone else's call; when a cancellation (or a request
// reusing the key) took the entry first, the socket may have been shut down and the lease is discarded.
class CancelScope {
 public:
  CancelScope(ServerState& state, const std::string& key, PooledConnection& lease)
      : state_(state), key_(key), lease_(lease) {
    const int socket = lease.get().socket_to_shut_down();
    MutexLock lock(state.mutex);
    if (state.cancelled.contains(key)) {
      cancelled_ = true;
      return;
    }
    if (socket < 0) return;
    serial_ = ++state.last_cancel_serial;
    state.in_flight[key] = CancelHandle{socket, serial_};
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() {
    if (serial_ != 0 && !unregister()) lease_.discard();
  }

  /// The request was cancelled before its call began.
  bool cancelled() const { return cancelled_; }

 private:
  bool unregister() {
    MutexLock lock(state_.mutex);
    auto it = state_.in_flight.find(key_);
    if (it == state_.in_flight.end() || it->second.serial != serial_) return false;
    state_.in_flight.erase(it);
    return true;
  }

  ServerState& state_;
  const std::string& key_;
  PooledConnection& lease_;
  uint64_t serial_ = 0;  // 0: nothing registered
  bool cancelled_ = false;
};

// The calls that wait on something outside q7's control: a terminal, a command, a page loading, a download, the
// user finishing a step in a page, the update server or a code host.
bool is_long_call(std::string_view action) {
  static constexpr std::string_view kLong[] = {
      "terminal.wait", "terminal.run",     "browser.wait",    "browser.downloadWait",
      "browser.open",  "browser.navigate", "browser.handoff", "app.updates",
  };
  return std::ranges::find(kLong, action) != std::end(kLong) || action.starts_with("pulls.");
}

// While a long call waits, tells a client that asked for progress (`_meta.progressToken`) that it still runs:
// once a second, the seconds waited so far. Ends, and stops writing, before the call's answer is written.
class ProgressTicker {
 public:
  ProgressTicker(ServerState& state, Json token, bool with_message) {
    thread_ = std::jthread([&state, token = std::move(token), with_message](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      for (int seconds = 1;; ++seconds) {
        {
          std::unique_lock lock(mutex);
          if (wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) || stop.stop_requested()) return;
        }
        if (state.hung_up) return;
        Json params = Json{{"progressToken", token}, {"progress", seconds}};
        if (with_message) params["message"] = "Still waiting (" + std::to_string(seconds) + " s)";
        state.writer.write(
            Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}});
      }
    });
  }

 private:
  std::jthread thread_;
};

// The request's progress token: a string or an integer in `_meta.progressToken`.
std::optional<Json> progress_token_of(const Json& params) {
  const Json* meta = member(params, "_meta");
  const Json* token = meta != nullptr ? member(*meta, "progressToken") : nullptr;
  if (token == nullptr || !(token->is_string() || token->is_number_integer())) return std::nullopt;
  return *token;
}

struct CallContext {
  ServerState& state;
  ToolFeatures features;
  std::optional<Json> progress_token;
};

Json run_action_tool(control::ControlConnection& connection, const std::string& action, Json args,
                     std::optional<std::string> window, const CallContext& call) {
  std::optional<ProgressTicker> ticker;
  if (call.progress_token && is_long_call(action)) {
    ticker.emplace(call.state, *call.progress_token, call.features.progress_message);
  }
  auto answer = connection.call_action(action, std::move(args), std::move(window));
  ticker.reset();
  if (!answer) return tool_error_result(answer.error());
  if (!call.features.structured) return tool_action_result(*answer);
  StructuredForm form = StructuredForm::kNone;
  {
    MutexLock lock(call.state.mutex);
    if (auto it = call.state.output_actions.find(action); it != call.state.output_actions.end()) {
      form = it->second ? StructuredForm::kWrapped : StructuredForm::kAsIs;
    }
  }
  std::vector<Json> links = resource_links_for(action, *answer);
  Json result = tool_action_result(*answer, form);
  for (auto& link : links) result["content"].push_back(std::move(link));
  return result;
}

// Moves the member `key` out of `value` when it is an object; an empty object otherwise.
Json take_object(Json& value, const char* key) {
  if (!value.is_object()) return Json::object();
  auto it = value.find(key);
  if (it == value.end() || !it->is_object()) return Json::object();
  return std::move(*it);
}

// While a call waits on q7, the session's input is watched on the same wait; the turn at reading it is handed on
// only when something comes in. Ends before the lease does, so a kept connection watches nothing.
class InputWatchScope {
 public:
  InputWatchScope(PooledConnection& lease, RequestTurn* turn) : lease_(lease) {
    if (turn == nullptr || turn->input_fd() < 0) return;
    lease.get().watch_input({turn->input_fd(), [turn] { turn->hand_on(); }});
  }
  InputWatchScope(const InputWatchScope&) = delete;
  InputWatchScope& operator=(const InputWatchScope&) = delete;
  ~InputWatchScope() { lease_.get().stop_watching_input(); }

 private:
  PooledConnection& lease_;
};

Json run_tool(const std::string& name, Json params, const std::string& key, const std::shared_ptr<ServerState>& state,
              RequestTurn* turn) {
  Json arguments = take_object(params, "arguments");
  auto hand_on = [turn] {
    if (turn != nullptr) turn->hand_on();
  };
  if (name == "q7_status") {
    hand_on();
    Json status = status_tool_result(*state);
    bool structured = false;
    {
      MutexLock lock(state->mutex);
      structured = tool_features_of(state->protocol_version).structured;
    }
    if (structured) {
      for (auto& link : status_resource_links(status["structuredContent"]))
        status["content"].push_back(std::move(link));
    }
    return status;
  }

  if (name == "q7_actions") {
    if (auto refused = actions_arguments_error(arguments)) return tool_error_result(*refused);
  }
  CallContext call{*state, {}, progress_token_of(params)};
  {
    MutexLock lock(state->mutex);
    call.features = tool_features_of(state->protocol_version);
  }
  auto connection = connect_for_session(*state, hand_on);
  if (!connection) return tool_error_result(connection.error());
  CancelScope registration(*state, key, *connection);
  if (registration.cancelled()) return tool_text_result("Cancelled.", true);
  InputWatchScope watch(*connection, turn);
  Json result;
  if (name == "q7_actions") {
    result = actions_tool_result(*state, *connection, arguments);
  } else if (name == "q7_run") {
    const Json* action = member(arguments, "action");
    const Json* window = member(arguments, "window");
    if (action == nullptr || !action->is_string() || action->get_ref<const std::string&>().empty()) {
      result = tool_error_result(control::rpc_error(control::code::kInvalidParams, "`action` is required"));
    } else {
      auto window_label =
          window != nullptr && window->is_string() ? std::optional(window->get<std::string>()) : std::nullopt;
      result = run_action_tool(*connection, action->get<std::string>(), take_object(arguments, "args"),
                               std::move(window_label), call);
    }
  } else {
    auto action = resolve_tool_name(*state, *connection, name, hand_on);
    result = action ? run_action_tool(*connection, *action, std::move(arguments), std::nullopt, call)
                    : tool_error_result(action.error());
  }
  return result;
}

// Whether a result may carry structured content: only where the protocol version has it, and never for a
// failure. Clients check any structured content against the outputSchema they were given for the tool, a
// failure's too, and what this client was told may differ from the tools listed now (q7 went away since), so a
// failure is told as text alone, or the client would see a schema violation in place of the error.
bool keeps_structured_content(ServerState& state, bool is_error) {
  if (is_error) return false;
  MutexLock lock(state.mutex);
  return tool_features_of(state.protocol_version).structured;
}

Json call_tool(Json params, const std::string& key, const std::shared_ptr<ServerState>& state, RequestTurn* turn) {
  const std::string name = string_param(params, "name");
  Json result = run_tool(name, std::move(params), key, state, turn);
  if (!keeps_structured_content(*state, result.value("isError", false))) result.erase("structuredContent");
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
    MutexLock lock(state.mutex);
    state.client_label = std::move(*label);
  }
  Json capabilities =
      Json{{"tools", Json{{"listChanged", true}}}, {"resources", Json::object()}, {"prompts", Json::object()}};
  Json server = Json{
      {"name", "q7"},
      {"title", "q7"},
      {"version", server_version()},
      {"description", "The user's terminals, boards, built-in browser, git and pull requests in the running q7 app"}};
  Json result = Json::object();
  result["protocolVersion"] = negotiated_version(params);
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server);
  result["instructions"] = instructions_for(state.options.role);
  return result;
}

MethodResult dispatch_mcp_method(std::string_view method, Json params, const std::string& key,
                                 const std::shared_ptr<ServerState>& state, RequestTurn* turn) {
  if (method == "ping" || method == "logging/setLevel") return Json::object();
  if (method == "tools/call") return call_tool(std::move(params), key, state, turn);
  if (turn != nullptr) turn->hand_on();
  if (method.ends_with("/list")) {
    // Every list is answered whole, with no nextCursor: a cursor was never given out, so one is refused rather
    // than read as "from the start".
    if (const Json* cursor = member(params, "cursor"); cursor != nullptr && !cursor->is_null()) {
      return std::unexpected(control::rpc_error(control::code::kInvalidParams, "Invalid params: unknown cursor"));
    }
  }
  if (method == "tools/list") return list_tools(state);
  if (method == "prompts/list") return prompts_list();
  if (method == "prompts/get") {
    return prompt_get(params, [&](const std::optional<std::string>& area) { return guide_text(*state, area); });
  }
  if (method == "resources/list") return resources_list(*state);
  if (method == "resources/templates/list") return resource_templates_list();
  if (method == "resources/read") return read_resource(*state, string_param(params, "uri"));
  return std::unexpected(
      control::rpc_error(control::code::kMethodNotFound, "Method not found: " + std::string(method)));
}

}  // namespace q7::mcp
