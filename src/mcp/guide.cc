// The agent guide, with the running application's map of actions by area (or one area's help) from `app.help`.
#include "mcp/mcp_internal.h"
#include "mcp/texts_internal.h"

namespace q7::mcp {

std::string_view agent_guide() { return kAgentGuide; }

std::string guide_with_area_map(const std::expected<std::string, std::string>& map_or_failure) {
  std::string text(agent_guide());
  text += "\n\n";
  if (map_or_failure) return text + *map_or_failure;
  return text + "(The map of actions by area needs the running q7: " + map_or_failure.error() + ")\n";
}

GuideRead read_guide(ServerState& state, const std::optional<std::string>& area) {
  Json args = Json::object();
  if (area) args["area"] = *area;
  control::RpcResult help = std::unexpected(control::RpcError{});
  if (auto connection = connect_for_session(state); !connection) {
    help = std::unexpected(connection.error());
  } else {
    help = connection->call_action("app.help", std::move(args));
  }
  auto render = [&](const Json& answer) {
    return state.render_area_help ? state.render_area_help(answer) : result_to_text(answer);
  };
  if (!area) {
    if (!help) return {guide_with_area_map(std::unexpected(help.error().message))};
    return {guide_with_area_map(render(*help))};
  }
  if (!help) return {"Area " + *area + ": q7 is not reachable (" + help.error().message + ")"};
  // An area the application does not know answers {error, areas}.
  const bool unknown = help->is_object() && help->contains("error");
  return {render(*help), unknown};
}

std::string guide_text(ServerState& state, const std::optional<std::string>& area) {
  return read_guide(state, area).text;
}

}  // namespace q7::mcp
