// What the web-app agent shows of an app and its page: the app's settings as an agent may see and change them,
// the state of the app's page tab, the reduced state of a session the user keeps from agents, and the texts
// that point an agent at the web-app actions instead of the browser's.
//
// Threads: pure over copies (the app record, a tab record the caller looked up); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser/data/records.h"
#include "util/json.h"
#include "webapps/records.h"

namespace q7::webapps::agent {

inline constexpr std::string_view kDialogAnswerHint = "webapps.dialog {accept, …}";

/// {name (the display label), account, startUrl, scope, hasIcon, notifications, background, restoreLast,
/// zoomPercent, session, restartAboveMb ("auto" when unset)}; no id.
Json web_app_agent_view(const WebApp& app);
/// The zoom factor as a whole percentage: rounded half away from zero, saturated, 0 for not-a-number.
int64_t zoom_percent(double zoom);

/// {app, tab, url, title, loading} of the app's page tab `tab` as `info` shows it (none: the tab is gone, and
/// url, title and loading are null), with its load error and the "could not load" text.
Json app_tab_state_value(const WebApp& app, const std::string& tab, const std::optional<browser::TabInfo>& info);
/// Adds `loadError` (and with `with_error`, `error`: "could not load <url>: <load error>") when the tab has one.
void add_load_error_fields(Json& state, const browser::TabInfo& tab, bool with_error);
/// Hides url and title (when set), drops load errors, keeps only a dialog's kind, and puts `shared`: false.
void hide_unshared_app_state(Json& state);
/// A page dialog's description whose `answer` names the web-app `dialog` action (objects with `answer` only).
Json rewrite_dialog_answer_hint(Json dialog);
/// The refusal for a screenshot of an app page that is not drawn.
std::string app_not_drawn_message(const WebApp& app);

}  // namespace q7::webapps::agent
