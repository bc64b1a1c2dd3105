// Web-app pages: an installed app runs as a chromeless browser tab of the session app {id}. This module opens,
// moves, loads and closes that tab, keeps the table of open pages and the app's `lastUrl` current from the
// browser's tab reports, and answers the browser's questions about tabs of app sessions.
//
// Threads: the operations that wait on the browser (open, close, navigate) block and must run off the main
// thread; the answers to the browser's questions and the tab listeners run on any thread. The state lock is
// taken only for moments and never while the browser's lock is held; the open lock comes before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/records.h"
#include "webapps/records.h"
#include "webapps/store.h"

namespace q7::webapps {

/// What the host of an app's page (and of its sign-in pop-ups) keeps of the app.
struct WebAppPageInfo {
  std::string id;
  std::string label;                // the display label
  std::vector<std::string> scopes;  // the scope first, then the extra scopes
  bool notifications = false;
  bool keep_awake = false;  // notifications or background is set
  bool operator==(const WebAppPageInfo&) const = default;
};
WebAppPageInfo webapp_page_info(const WebApp& app);

/// Opens the app's page in `window` (a new page always asks for that window), or answers the open page; with
/// `take`, an open page in another window moves into `window` first. Errors: the lookup's text, the display
/// label and ": " with the session check's text, "the app's page closed", or the browser's text.
std::expected<browser::TabInfo, std::string> open_webapp_page(WebAppsState& state,
                                                              const std::optional<std::string>& window,
                                                              std::string_view key, bool take);
/// Closes the app's open page (none open: success).
std::expected<void, std::string> close_web_app_window(WebAppsState& state, std::string_view key);
/// Opens the page when needed and loads the typed address in it; answers the address loaded.
std::expected<std::string, std::string> navigate_web_app(WebAppsState& state, const std::optional<std::string>& window,
                                                         std::string_view id, std::string_view url);
/// The tab of the app's open page while that tab exists (the id exactly as stored; the store is not loaded).
std::optional<std::string> webapp_open_page_label(WebAppsState& state, std::string_view id);

/// The page information of the installed app that session app {id} names; none for other sessions.
std::optional<WebAppPageInfo> resolve_app_tab_info(WebAppsState& state, const browser::SessionSpec& session);
/// The session whose data a tab of `session` uses: a web app in a browser profile uses the profile's.
browser::SessionSpec effective_tab_session(WebAppsState& state, const browser::SessionSpec& session);
/// Whether a tab of `session` may load `url` in place: an app's scopes or a sign-in provider.
bool webapp_session_allows(WebAppsState& state, const browser::SessionSpec& session, std::string_view url);

/// Above how many bytes an app's hidden page is started again.
struct AppMemoryLimit {
  enum class Kind { kNever, kBytes, kUnknownApp };
  Kind kind = Kind::kUnknownApp;
  uint64_t bytes = 0;
  bool operator==(const AppMemoryLimit&) const = default;
};
AppMemoryLimit app_memory_limit(WebAppsState& state, std::string_view id, uint64_t machine_memory);

/// The key and label under which agents see an app's signed-in session.
struct SessionLabel {
  std::string key;
  std::string label;
};
SessionLabel webapp_session_label(WebAppsState& state, std::string_view id);

/// The browser reported a tab: a tab of session app {id} becomes the app's page, its in-scope address the app's
/// `lastUrl`; then the app's badge is refreshed.
void track_app_tab(WebAppsState& state, const browser::TabInfo& tab);

}  // namespace q7::webapps
