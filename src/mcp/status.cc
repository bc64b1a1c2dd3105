// `q7_status`: whether q7 can be reached and what is open in it, a few fields of each record, every list capped.
#include "mcp/mcp_internal.h"

namespace q7::mcp {
namespace {

using Keys = std::vector<std::string>;

// Returns a reference, never a copy: either into value or to the static null. It is valid only
// while value lives, so callers keep the parsed answer in a named local. Since a non-object also
// gives null, lookups can be nested without checks.
const Json& member_or_null(const Json& value, const char* key) {
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it != value.end() ? *it : kNull;
}

// A status waits for a window once: after that wait ran out, the other window-routed reads would only wait again.
bool no_window_is_ready(const control::RpcResult& answer) {
  // Code and wording must both match. If the message is reworded, this turns false and
  // status_tool_result calls browser.tabs after a wait that already ran out.
  return !answer && answer.error().code == control::code::kUnreachable &&
         answer.error().message.find("no q7 window is ready") != std::string::npos;
}

}  // namespace

// With 13 entries and a limit of 10, the result is 10 trimmed objects followed by the string "… 3
// more", so readers must expect a last element that is not an object. A value that is not an array
// is trimmed as a single record and limit is ignored.
Json pick_list_fields(const Json& value, const std::vector<std::string>& keys, size_t limit) {
  if (!value.is_array()) return control::pick_json_fields(keys, value);
  Json out = Json::array();
  for (size_t i = 0; i < value.size() && i < limit; ++i) out.push_back(control::pick_json_fields(keys, value[i]));
  if (value.size() > limit) out.push_back("\u2026 " + std::to_string(value.size() - limit) + " more");
  return out;
}

Json status_from_answers(const control::RpcResult& info, const control::RpcResult& snapshot,
                         const control::RpcResult& tabs) {
  Json status = Json::object();
  status["running"] = true;
  const Json info_value = info ? Json(*info) : Json();
  status["version"] = member_or_null(info_value, "version");
  status["caller"] = pick_list_fields(member_or_null(info_value, "caller"), Keys{"kind", "window", "pty", "client"}, 1);
  status["windows"] = pick_list_fields(member_or_null(info_value, "windows"), Keys{"label", "kind", "focused"}, 10);
  if (snapshot) {
    const Json snapshot_value = *snapshot;
    for (const char* key : {"workspace", "callerWorkspace", "activeProject", "focusedApp", "activeBoard"}) {
      // Absent and null members are left out here, while version above stays in the status as
      // null.
      if (const Json& value = member_or_null(snapshot_value, key); !value.is_null()) status[key] = value;
    }
    status["projects"] =
        pick_list_fields(member_or_null(snapshot_value, "projects"), Keys{"root", "name", "active"}, 20);
    status["views"] = pick_list_fields(member_or_null(member_or_null(snapshot_value, "stage"), "views"),
                                       Keys{"id", "app", "root", "where", "focused"}, 30);
    status["terminals"] = pick_list_fields(member_or_null(snapshot_value, "terminals"),
                                           Keys{"id", "title", "root", "state", "program", "message"}, 30);
  } else {
    // A failed snapshot does not fail the status: its message takes the place of the lists.
    status["snapshot"] = snapshot.error().message;
    if (auto hint = next_step_hint(snapshot.error(), HintAudience::kMcp)) status["next"] = *hint;
  }
  if (tabs) {
    const Json tabs_value = *tabs;
    // Accepts an object holding "tabs" or the bare list. The contains check must come first,
    // because operator[] on a const object must not be given a missing key.
    const Json& list = tabs_value.is_object() && tabs_value.contains("tabs") ? tabs_value["tabs"] : tabs_value;
    status["browserTabs"] = pick_list_fields(list, Keys{"id", "url", "title"}, 20);
  }
  return status;
}

Json status_tool_result(ServerState& state) {
  auto connection = connect_for_session(state);
  if (!connection) {
    const control::RpcError& e = connection.error();
    std::string next =
        next_step_hint(e, HintAudience::kMcp).value_or("Follow the message above, then call q7_status again.");
    Json result = tool_text_result("q7 is not reachable: " + e.message + "\nNext: " + next, false);
    result["structuredContent"] = Json{{"running", false}, {"reason", e.message}, {"next", next}};
    return result;
  }
  auto info = connection->call_action("app.info", Json::object(), std::nullopt, 10000);
  auto snapshot = connection->call_action("state.snapshot", Json::object(), std::nullopt, 15000);
  // Needs the snapshot's outcome, so it runs after it. Reusing that error skips the call, and
  // browserTabs is then left out.
  control::RpcResult tabs = no_window_is_ready(snapshot)
                                ? control::RpcResult(std::unexpected(snapshot.error()))
                                : connection->call_action("browser.tabs", Json::object(), std::nullopt, 10000);
  Json status = status_from_answers(info, snapshot, tabs);
  // The text is made before status is moved from.
  Json result = tool_text_result(result_to_text(status), false);
  result["structuredContent"] = std::move(status);
  return result;
}

}  // namespace q7::mcp
