// The web-app agent: the dispatcher behind `webapps_agent`, through which agent programs list, install, change
// and clear installed web apps, open, close and inspect them, and act in their pages through the browser agent;
// and `webapps_agent_schema`, the tool catalogue that describes these actions.
//
// A request is {"action": "<name>", ...arguments}; the answer is one JSON value or one error text for the agent.
// Page actions are handed to the browser agent as browser actions on the app's page tab, so its guards apply
// to them unchanged. Sites that agents have q7 read for an install are held to public addresses.
//
// Threads: `run_webapps_action` blocks (store writes, page loads, waits of up to 30 s); run it on the blocking
// pool. It holds no lock across a wait and works on copies of the app's record and of tab records.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/command.h"
#include "util/json.h"
#include "webapps/store.h"

namespace q7::webapps::agent {

/// Runs one browser-agent request ({"action", "tab", ...}) for the actor; the browser's answer or error text.
using BrowserActionRunner = std::function<std::expected<Json, std::string>(const Json& request, const std::string& by)>;

struct AgentContext {
  /// Null: "web apps are not available".
  std::shared_ptr<WebAppsState> apps;
  /// The browser agent's dispatcher; unset without a browser (page actions then fail with its absence).
  BrowserActionRunner run_browser_action;
  /// How long an opened page is waited for, a title after it, a hard reload, and a screenshot of a page that is
  /// not drawn; the pauses between the polls.
  std::chrono::milliseconds load_limit{30000};
  std::chrono::milliseconds title_limit{1500};
  std::chrono::milliseconds title_poll{50};
  std::chrono::milliseconds hard_reload_limit{15000};
  std::chrono::milliseconds screenshot_limit{2500};
  std::chrono::milliseconds screenshot_poll{250};
};

/// Runs one agent request; `by` names the actor ("Agent" when none or empty).
std::expected<Json, std::string> run_webapps_action(const AgentContext& context, const Json& action,
                                                    const std::optional<std::string>& by);

/// `webapps_agent` ({action, by}, or {args: {action, by} | [action, by]}) and `webapps_agent_schema`.
CommandTable webapps_agent_commands(std::shared_ptr<const AgentContext> context);

}  // namespace q7::webapps::agent
