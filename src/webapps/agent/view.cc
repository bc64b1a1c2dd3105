#include "webapps/agent/view.h"

#include <cmath>
#include <limits>

#include "browser/agent/agent.h"
#include "webapps/scopes.h"

namespace q7::webapps::agent {

int64_t zoom_percent(double zoom) {
  double percent = std::round(zoom * 100);  // std::round rounds half away from zero
  if (std::isnan(percent)) return 0;
  if (percent >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (percent <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(percent);
}

Json web_app_agent_view(const WebApp& app) {
  Json view = Json::object();
  put_fields(view, "name", webapp_display_name(app), "account", app.account ? Json(*app.account) : Json(), "startUrl",
             app.startUrl, "scope", app.scope, "hasIcon", app.icon.has_value(), "notifications", app.notifications,
             "background", app.background, "restoreLast", app.restoreLast, "zoomPercent", zoom_percent(app.zoom),
             "session", app_session_to_value(app.session));
  view["restartAboveMb"] = app.restartAboveMb ? Json(*app.restartAboveMb) : Json("auto");
  return view;
}

Json app_tab_state_value(const WebApp& app, const std::string& tab, const std::optional<browser::TabInfo>& info) {
  Json state = {{"app", app.id}, {"tab", tab}};
  state["url"] = info ? Json(info->url) : Json();
  state["title"] = info ? Json(info->title) : Json();
  state["loading"] = info ? Json(info->loading) : Json();
  if (info) add_load_error_fields(state, *info, true);
  return state;
}

void add_load_error_fields(Json& state, const browser::TabInfo& tab, bool with_error) {
  if (!tab.load_error) return;
  state["loadError"] = *tab.load_error;
  if (with_error) state["error"] = "could not load " + tab.url + ": " + *tab.load_error;
}

void hide_unshared_app_state(Json& state) {
  for (const char* key : {"url", "title"}) {
    if (auto it = state.find(key); it != state.end() && !it->is_null()) *it = std::string(browser::kHiddenSessionText);
  }
  state.erase("loadError");
  state.erase("error");
  if (auto dialog = state.find("dialog"); dialog != state.end()) {
    Json kind;
    if (dialog->is_object()) {
      if (auto k = dialog->find("kind"); k != dialog->end()) kind = *k;
    }
    *dialog = Json{{"kind", std::move(kind)}};
  }
  state["shared"] = false;
}

Json rewrite_dialog_answer_hint(Json dialog) {
  if (dialog.is_object() && dialog.contains("answer")) dialog["answer"] = std::string(kDialogAnswerHint);
  return dialog;
}

std::string app_not_drawn_message(const WebApp& app) {
  return "the page of web app \u201c" + webapp_display_name(app) +
         "\u201d is not drawn (its view is not on screen): show it with stage.open {app: \"web:" + app.id +
         "\"} (or webapps.open), then retry";
}

}  // namespace q7::webapps::agent
