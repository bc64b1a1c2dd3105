#include "util/runtime.h"
#include "webapps/catalog.h"
#include "webapps/inspect.h"
#include "webapps/install.h"
#include "webapps/lookup.h"
#include "webapps/scopes.h"
#include "webapps/webapps.h"

namespace q7::webapps {
namespace {

Json optional_value(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

Json app_value(const AppRunningState& live) {
  const WebApp& app = live.app;
  Json out{{"id", app.id},
           {"name", app.name},
           {"startUrl", app.startUrl},
           {"scope", app.scope},
           {"extraScopes", app.extraScopes},
           {"icon", optional_value(app.icon)},
           {"themeColor", optional_value(app.themeColor)},
           {"backgroundColor", optional_value(app.backgroundColor)},
           {"manifestUrl", optional_value(app.manifestUrl)},
           {"account", optional_value(app.account)},
           {"catalog", optional_value(app.catalog)},
           {"lastUrl", optional_value(app.lastUrl)},
           {"shortcuts", shortcuts_to_value(app.shortcuts)},
           {"restoreLast", app.restoreLast},
           {"notifications", app.notifications},
           {"background", app.background},
           {"zoom", app.zoom},
           {"installedAt", app.installedAt},
           {"session", app_session_to_value(app.session)},
           {"label", live.label},
           {"tab", optional_value(live.tab)},
           {"badge", live.badge ? Json(*live.badge) : Json()},
           {"liveTheme", optional_value(live.liveTheme)}};
  if (app.nameSource == NameSource::kUser) out["nameSource"] = "user";
  if (app.restartAboveMb) out["restartAboveMb"] = *app.restartAboveMb;
  return out;
}

// Runs `body` on the blocking pool, folding a failed task into the error.
template <class F>
CommandResult blocking(F&& body) {
  auto done = run_blocking(std::forward<F>(body));
  if (!done) return std::unexpected(done.error());
  return std::move(*done);
}

}  // namespace

std::expected<std::vector<AppRunningState>, std::string> web_apps_running_state(WebAppsState& state) {
  if (auto loaded = ensure_web_apps_loaded(state); !loaded) return std::unexpected(loaded.error());
  std::lock_guard lock(state.mutex);
  std::vector<AppRunningState> out;
  out.reserve(state.apps.size());
  for (const auto& app : state.apps) {
    AppRunningState live{app, webapp_display_name(app), std::nullopt, std::nullopt, std::nullopt};
    // Pages and badges come with the app pages; until a page is open there is no tab and so no badge.
    if (auto theme = state.live_theme.find(app.id); theme != state.live_theme.end()) live.liveTheme = theme->second;
    out.push_back(std::move(live));
  }
  return out;
}

std::expected<Json, std::string> webapps_list(WebAppsState& state) {
  auto live = web_apps_running_state(state);
  if (!live) return std::unexpected(live.error());
  std::optional<std::string> read_only;
  std::optional<std::string> problem;
  {
    std::lock_guard lock(state.mutex);
    read_only = state.readOnly;
    problem = state.problem;
  }
  Json apps = Json::array();
  for (const auto& app : *live) apps.push_back(app_value(app));
  return Json{{"apps", std::move(apps)},
              {"catalog", web_app_catalog_to_value(webapp_catalog())},
              {"readOnly", optional_value(read_only)},
              {"problem", optional_value(problem)}};
}

CommandTable webapps_commands(std::shared_ptr<WebAppsState> state) {
  CommandTable table;
  table.push_back({"webapps_list", CommandMode::kSpawned, [state](const CallContext&, const Json&) -> CommandResult {
                     return blocking([&] { return webapps_list(*state); });
                   }});
  table.push_back({"webapps_install", CommandMode::kSpawned, [state](const CallContext& call, const Json& args) -> CommandResult {
                     ArgReader reader("webapps_install", args);
                     auto value = reader.required<Json>("args");
                     if (!reader.ok()) return std::unexpected(reader.error());
                     auto install = read_install_args(value);
                     if (!install) {
                       return std::unexpected("invalid args `args` for command `webapps_install`: " + install.error());
                     }
                     auto saved = run_blocking([&] { return save_web_app(*state, *install); });
                     if (!saved) return std::unexpected(saved.error());
                     if (!*saved) return std::unexpected(saved->error());
                     call.events->emit("webapps:changed", nullptr);
                     return ordered_answer(web_app_to_ordered(**saved));
                   }});
  table.push_back({"webapps_inspect", CommandMode::kSpawned, [state](const CallContext&, const Json& args) -> CommandResult {
                     ArgReader reader("webapps_inspect", args);
                     auto url = reader.required<std::string>("url");
                     auto tab = reader.optional<std::string>("tab");
                     if (!reader.ok()) return std::unexpected(reader.error());
                     auto suggestion = run_blocking([&] {
                       // A tab that cannot be read falls back to the typed address.
                       std::optional<TabHead> head;
                       if (tab && state->tab_script) {
                         auto value = state->tab_script(*tab, std::string(kHeadScript), kTabScriptLimit);
                         if (value) head = read_tab_head_value(*value);
                       }
                       return read_page_install_metadata(url, head);
                     });
                     if (!suggestion) return std::unexpected(suggestion.error());
                     if (!*suggestion) return std::unexpected(suggestion->error());
                     return ordered_answer(site_suggestion_to_ordered(**suggestion));
                   }});
  table.push_back({"webapps_import_login", CommandMode::kSpawned, [state](const CallContext&, const Json& args) -> CommandResult {
                     ArgReader reader("webapps_import_login", args);
                     auto id = reader.required<std::string>("id");
                     auto from = reader.required<Json>("from");
                     if (!reader.ok()) return std::unexpected(reader.error());
                     if (auto checked = check_sign_in_source(from); !checked) {
                       return std::unexpected("invalid args `from` for command `webapps_import_login`: " + checked.error());
                     }
                     return blocking([&] { return copy_sign_in_session(*state, id); });
                   }});
  return table;
}

}  // namespace q7::webapps
