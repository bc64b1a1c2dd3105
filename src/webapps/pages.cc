/*
 * Ties each installed app to the browser tab that shows it, through the table `state.open_pages`.
 * Opening runs the lookup, the session check and then reuse or creation under `open_mutex`;
 * `track_app_tab` updates the same table from the browser's reports. Entries are not removed here
 * when a tab closes, so readers go through `webapp_open_page_label`, which asks the engine whether
 * the tab still exists. The answers about sessions, memory and labels work on a copy of the app's
 * record.
 */
#include "webapps/pages.h"

#include <unistd.h>

#include "browser/engine/engine.h"
#include "core/command.h"
#include "webapps/badges.h"
#include "webapps/install.h"
#include "webapps/lookup.h"
#include "webapps/scopes.h"

namespace q7::webapps {
namespace {

constexpr uint64_t kMiB = 1048576;

std::shared_ptr<browser::BrowserEngine> engine_of(WebAppsState& state) { return state.browser.lock(); }

// Answers a copy, so callers can use the record after the lock is gone. A store that does not load
// looks the same as an unknown id.
std::optional<WebApp> installed_app(WebAppsState& state, std::string_view id) {
  if (!ensure_web_apps_loaded(state)) return std::nullopt;
  MutexLock lock(state.mutex);
  for (const auto& app : state.apps) {
    if (app.id == id) return app;
  }
  return std::nullopt;
}

browser::TabOpenRequest page_request(const WebApp& app, const std::optional<std::string>& window) {
  browser::TabOpenRequest request;
  request.session = browser::SessionSpec::app(app.id);
  request.url = app.startUrl;
  // The remembered address must still lie in the app's present scopes; otherwise the page starts
  // at `startUrl`.
  if (app.restoreLast && app.lastUrl && webapp_scope_contains(app, *app.lastUrl)) request.url = *app.lastUrl;
  request.opened_by = "user";
  request.window = window;
  auto nav = webapp_nav_scope(app);
  request.scope = browser::NavScope{nav.origin, nav.pathPrefix, nav.also};
  request.chromeless = true;
  return request;
}

}  // namespace

WebAppPageInfo webapp_page_info(const WebApp& app) {
  // The values are matched to the fields by position, so a new order in `WebAppPageInfo` could
  // swap the two flags without an error.
  return {app.id, webapp_display_name(app), webapp_all_scopes(app), app.notifications,
          app.notifications || app.background};
}

std::optional<std::string> webapp_open_page_label(WebAppsState& state, std::string_view id) {
  std::optional<std::string> tab;
  {
    // The tab id is copied out and the lock released before the engine is asked, which keeps the
    // state lock and the browser's lock apart.
    MutexLock lock(state.mutex);
    if (auto it = state.open_pages.find(std::string(id)); it != state.open_pages.end()) tab = it->second;
  }
  auto engine = engine_of(state);
  if (!tab || !engine || !engine->tab_info(*tab)) return std::nullopt;
  return tab;
}

std::expected<browser::TabInfo, std::string> open_webapp_page(WebAppsState& state,
                                                              const std::optional<std::string>& window,
                                                              std::string_view key, bool take) {
  auto app = lookup_web_app(state, key);
  if (!app) return std::unexpected(app.error());
  auto engine = engine_of(state);
  if (!engine) return std::unexpected("web apps are not available");
  // Held from the check for an open page until the new tab is recorded. Without it, two calls at
  // once could both find no page and create two tabs for one app.
  std::lock_guard opening(state.open_mutex);
  if (auto checked = check_app_session(state, app->session); !checked) {
    return std::unexpected(webapp_display_name(*app) + ": " + checked.error());
  }
  if (auto tab = webapp_open_page_label(state, app->id)) {
    auto info = engine->tab_info(*tab);
    // The tab can close between the label's check and this one; then a new page is created below.
    if (info) {
      if (!window || !take || info->window == *window) return *info;
      if (auto moved = engine->move_tab_to_window(*tab, *window); !moved) return std::unexpected(moved.error());
      // `info` still names the old window after the move, so the tab is read again.
      auto fresh = engine->tab_info(*tab);
      if (!fresh) return std::unexpected("the app's page closed");
      return *fresh;
    }
  }
  auto created = engine->create_tab(page_request(*app, window));
  if (!created) return std::unexpected(created.error());
  {
    // Recorded at once, so the next open finds this tab without waiting for the browser's report.
    MutexLock lock(state.mutex);
    state.open_pages[app->id] = created->id;
  }
  return *created;
}

std::expected<void, std::string> close_web_app_window(WebAppsState& state, std::string_view key) {
  auto app = lookup_web_app(state, key);
  if (!app) return std::unexpected(app.error());
  auto tab = webapp_open_page_label(state, app->id);
  auto engine = engine_of(state);
  if (!tab || !engine) return {};
  return engine->close_tab(*tab, {});
}

std::expected<std::string, std::string> navigate_web_app(WebAppsState& state, const std::optional<std::string>& window,
                                                         std::string_view id, std::string_view url) {
  auto tab = webapp_open_page_label(state, id);
  if (!tab) {
    // The label needs the id as stored, while this call looks it up as a key, so it may still
    // answer a page that is open already. With `take` false that page stays in its window.
    auto opened = open_webapp_page(state, window, id, false);
    if (!opened) return std::unexpected(opened.error());
    tab = opened->id;
  }
  auto address = normalize_app_address(url);
  if (!address) return std::unexpected(address.error());
  auto engine = engine_of(state);
  if (!engine) return std::unexpected("web apps are not available");
  return engine->navigate_tab(*tab, *address, browser::LoadBy::kUser);
}

std::optional<WebAppPageInfo> resolve_app_tab_info(WebAppsState& state, const browser::SessionSpec& session) {
  if (session.kind != browser::SessionSpec::Kind::kApp) return std::nullopt;
  auto app = installed_app(state, session.text);
  if (!app) return std::nullopt;
  return webapp_page_info(*app);
}

browser::SessionSpec effective_tab_session(WebAppsState& state, const browser::SessionSpec& session) {
  if (session.kind != browser::SessionSpec::Kind::kApp) return session;
  auto app = installed_app(state, session.text);
  // An app with its own session, or one that is not found, keeps the session it came with.
  if (app && app->session.kind == AppSession::Kind::kProfile)
    return browser::SessionSpec::profile(app->session.profile);
  return session;
}

bool webapp_session_allows(WebAppsState& state, const browser::SessionSpec& session, std::string_view url) {
  if (session.kind != browser::SessionSpec::Kind::kApp) return false;
  auto app = lookup_web_app(state, session.text);
  // The lookup takes a key, so the record found must carry exactly the session's id before its
  // scopes count.
  if (!app || app->id != session.text) return false;
  return webapp_scope_contains(*app, url) || is_sign_in_address(url);
}

AppMemoryLimit app_memory_limit(WebAppsState& state, std::string_view id, uint64_t machine_memory) {
  auto app = installed_app(state, id);
  if (!app) return {};
  if (!app->restartAboveMb) {
    // Up to 16 GiB of memory gives 1024 MiB, more gives 1536 MiB. A machine size of 0 does not
    // count as small and gets 1536 MiB too.
    bool small = machine_memory >= 1 && machine_memory <= 16 * 1024 * kMiB;
    return {AppMemoryLimit::Kind::kBytes, small ? 1024 * kMiB : 1536 * kMiB};
  }
  auto mb = *app->restartAboveMb;
  if (mb == 0) return {AppMemoryLimit::Kind::kNever, 0};
  // The setting has a floor of 256: 100 gives 268435456 bytes. `max` works in 64 bits, so 4096
  // gives 4294967296 without overflow.
  return {AppMemoryLimit::Kind::kBytes, std::max<uint64_t>(mb, 256) * kMiB};
}

SessionLabel webapp_session_label(WebAppsState& state, std::string_view id) {
  auto app = installed_app(state, id);
  if (!app) return {"app:" + std::string(id), std::string(id)};
  if (app->session.kind == AppSession::Kind::kOwn) return {"app:" + app->id, webapp_display_name(*app)};
  const auto& profile = app->session.profile;
  // The profile's id stands in for its name when the engine is gone, its stores do not load, or no
  // profile matches.
  std::string name = profile;
  if (auto engine = engine_of(state); engine && engine->state().ensure_loaded()) {
    auto guard = engine->state().lock();
    for (const auto& p : engine->state().stores().profile_file.profiles) {
      if (p.id == profile) name = p.name;
    }
  }
  // The key is the profile's id, so apps that share a browser profile share one key and differ in
  // the label.
  return {profile, webapp_display_name(*app) + " (browser profile " + name + ")"};
}

void track_app_tab(WebAppsState& state, const browser::TabInfo& tab) {
  if (tab.session.kind != browser::SessionSpec::Kind::kApp) return;
  const auto& id = tab.session.text;
  {
    MutexLock lock(state.mutex);
    state.open_pages[id] = tab.id;
    for (auto& app : state.apps) {
      if (app.id != id) continue;
      // An unchanged address is skipped, so repeated reports of one page do not write the store
      // each time.
      if (webapp_scope_contains(app, tab.url) && app.lastUrl != tab.url && parse_http_url(tab.url)) {
        app.lastUrl = tab.url;
        write_web_apps_store(state);
      }
      break;
    }
  }
  refresh_app_badge(state, id, tab);
}

}  // namespace q7::webapps
