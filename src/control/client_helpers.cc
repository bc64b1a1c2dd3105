// Small helpers shared by the command-line client, the MCP server and the action bodies.
#include "control/client.h"
#include "util/text.h"

namespace q7::control {

// The connection is closed on failure too, so the caller cannot send anything more on it.
RpcResult open_settings_section(ControlConnection& connection, std::string_view section) {
  Json args = Json::object();
  args["section"] = section;
  RpcResult result = connection.call_action("settings.open", std::move(args), std::nullopt, 10000);
  connection.close();
  return result;
}

// A failed connect is returned as its own error, and no call is made then.
RpcResult fetch_area_help(const ConnectTarget& target, std::string_view area, std::optional<uint64_t> timeout_ms) {
  auto connection = client_connect(target, "q7-cli", std::nullopt);
  if (!connection) return std::unexpected(connection.error());
  RpcResult result = connection->call_action("app.help", area_args(area), std::nullopt, timeout_ms);
  connection->close();
  return result;
}

std::expected<std::string, RpcError> fetch_help_overview(const ConnectTarget& target,
                                                         const std::function<std::string(const Json&)>& render,
                                                         std::optional<uint64_t> timeout_ms) {
  auto connection = client_connect(target, "q7-cli", std::nullopt);
  if (!connection) return std::unexpected(connection.error());
  RpcResult result = connection->call_action("app.help", Json::object(), std::nullopt, timeout_ms);
  connection->close();
  // `render` sees only a successful result, and runs after the connection has been closed.
  if (!result) return std::unexpected(result.error());
  return render(*result);
}

Json area_args(std::string_view area) {
  Json out = Json::object();
  out["area"] = area;
  return out;
}

// Keys a, b and c on {"a": 1, "b": null, "d": 2} give {"a": 1}: null and missing fields are left
// out alike, and no match at all gives an empty object.
Json pick_json_fields(const std::vector<std::string>& keys, const Json& value) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& key : keys) {
    auto it = value.find(key);
    if (it != value.end() && !it->is_null()) out[key] = *it;
  }
  return out;
}

// A wrong shape at any level gives none, the same as a missing argument, so callers cannot tell
// them apart.
std::optional<std::string> prompt_argument(const Json& params, std::string_view name) {
  if (!params.is_object()) return std::nullopt;
  auto arguments = params.find("arguments");
  if (arguments == params.end() || !arguments->is_object()) return std::nullopt;
  auto it = arguments->find(name);
  if (it == arguments->end() || !it->is_string()) return std::nullopt;
  // Copied into a string within this statement, because the text being trimmed is a temporary that
  // ends with it.
  std::string trimmed(trim_unicode_space(it->get<std::string>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The elements are copied without a look at their shape; `find_json_by_id` skips those that are
// not objects.
std::vector<Json> read_actions_list_reply(const Json& answer) {
  if (!answer.is_object()) return {};
  auto it = answer.find("actions");
  if (it == answer.end() || !it->is_array()) return {};
  return std::vector<Json>(it->begin(), it->end());
}

// Returns a copy, so it stays valid when the list changes. With duplicate ids the earliest wins.
std::optional<Json> find_json_by_id(const std::vector<Json>& values, std::string_view id) {
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    auto it = value.find("id");
    // The string test must come before `get_ref`, which fails on other types.
    if (it != value.end() && it->is_string() && it->get_ref<const std::string&>() == id) return value;
  }
  return std::nullopt;
}

}  // namespace q7::control
