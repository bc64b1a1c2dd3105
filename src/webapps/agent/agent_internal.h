// Shared between the dispatcher's files: the frame's helpers and the actions on a running app.
#pragma once

#include <string>

#include "browser/engine/engine.h"
#include "webapps/agent/agent.h"
#include "webapps/records.h"

namespace q7::webapps::agent {

/// One call: the context, the action object and the actor.
struct Call {
  const AgentContext& context;
  const Json& action;
  std::string name;
  std::string actor;
  WebAppsState& apps() const { return *context.apps; }
  std::shared_ptr<browser::BrowserEngine> engine() const { return context.apps->browser.lock(); }
};

inline constexpr std::string_view kTakenOver =
    "the user took over this app \u2014 ask them to hand it back (\u201cLet agent continue\u201d)";

/// Names the app by the "app" member; `short_text` picks "\"app\" is required" for its absence.
std::expected<WebApp, std::string> named_app(const Call& call, bool short_text);

/// open, close, state, stop, the hard reload and the page actions; none for any other name.
std::optional<std::expected<Json, std::string>> run_app_action(const Call& call);

/// The refusal of a session that the user keeps from agents (a web app's named by its display label).
std::expected<void, std::string> check_session_shared(const Call& call, const browser::SessionSpec& session);
/// The app's open page tab, or the page opened now ("webapps:open", then a wait for its load).
std::expected<std::string, std::string> open_app_and_wait(const Call& call, const WebApp& app);
/// Refuses a tab that the user took over, then one whose session the user does not share; unknown tabs pass.
std::expected<void, std::string> check_app_tab_for_agent(const Call& call, const std::string& tab);

}  // namespace q7::webapps::agent
