// The web-app area's front: the "webapps_" command table and the live listing of installed apps.
//
// Threads: command bodies run as tasks on the async runtime; file work goes to the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/engine/engine.h"
#include "core/command.h"
#include "webapps/records.h"
#include "webapps/store.h"

namespace q7::webapps {

/// One installed app with what is live about it.
struct AppRunningState {
  WebApp app;
  std::string label;
  std::optional<std::string> tab;
  std::optional<std::string> liveTheme;
  std::optional<uint32_t> badge;
};

/// The installed apps in list order with their live state; loads the store first.
std::expected<std::vector<AppRunningState>, std::string> web_apps_running_state(WebAppsState& state);
/// The answer of `webapps_list`: {"apps", "catalog", "problem", "readOnly"}, keys sorted at every level.
std::expected<Json, std::string> webapps_list(WebAppsState& state);

CommandTable webapps_commands(std::shared_ptr<WebAppsState> state);

/// What the browser asks of this area about tabs of app sessions (pages, their script, messages, new
/// windows, and the tab reports that keep the open pages current).
browser::AppTabHooks web_app_tab_hooks(std::shared_ptr<WebAppsState> state);

}  // namespace q7::webapps
