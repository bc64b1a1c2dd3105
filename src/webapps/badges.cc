#include "webapps/badges.h"

#include "webapps/normalize.h"
#include "webapps/scopes.h"
#include "webapps/site_names.h"

namespace q7::webapps {
namespace {

Json badge_payload(const std::string& id, const ShownBadge& badge) {
  return Json{{"app", id}, {"count", badge.present ? Json(badge.count) : Json()}};
}

}  // namespace

void set_page_badge(WebAppsState& state, const std::string& id, PageBadge badge) {
  MutexLock lock(state.mutex);
  state.page_badges[id] = badge;
}

void clear_page_badge(WebAppsState& state, const std::string& id) {
  MutexLock lock(state.mutex);
  state.page_badges.erase(id);
}

void refresh_app_badge(WebAppsState& state, const std::string& id, const browser::TabInfo& tab) {
  ShownBadge candidate;
  {
    MutexLock lock(state.mutex);
    auto app = std::ranges::find(state.apps, id, &WebApp::id);
    // The page counts only while it shows the app itself (not a sign-in provider's page, say).
    if (app != state.apps.end() && webapp_scope_contains(*app, tab.url)) {
      if (auto page = state.page_badges.find(id); page != state.page_badges.end()) {
        switch (page->second.kind) {
          case PageBadge::Kind::kCount:
            candidate = {true, page->second.count};
            break;
          case PageBadge::Kind::kFlag:
            candidate = {true, 0};
            break;
          case PageBadge::Kind::kCleared:
            break;
        }
      } else if (auto title = title_badge(tab.title); title.shown) {
        candidate = {true, title.count};
      }
    }
    auto shown = state.shown_badges.find(id);
    if (shown != state.shown_badges.end()) {
      bool same = (!shown->second.present && !candidate.present) || shown->second == candidate;
      if (same) return;
    }
    state.shown_badges[id] = candidate;
  }
  emit_webapps_event(state, "webapps:badge", badge_payload(id, candidate));
}

void set_live_theme(WebAppsState& state, const std::string& id, const std::optional<std::string>& color) {
  std::optional<std::string> clean = color ? clean_hex_color(*color) : std::nullopt;
  {
    MutexLock lock(state.mutex);
    state.live_theme[id] = clean;
  }
  emit_webapps_event(state, "webapps:theme", Json{{"app", id}, {"color", clean ? Json(*clean) : Json()}});
}

void forget_closed_app_page(WebAppsState& state, const std::string& tab) {
  std::vector<std::string> apps;
  {
    MutexLock lock(state.mutex);
    for (auto it = state.open_pages.begin(); it != state.open_pages.end();) {
      if (it->second != tab) {
        ++it;
        continue;
      }
      apps.push_back(it->first);
      state.page_badges.erase(it->first);
      state.shown_badges.erase(it->first);
      it = state.open_pages.erase(it);
    }
  }
  for (const auto& id : apps) emit_webapps_event(state, "webapps:badge", Json{{"app", id}, {"count", nullptr}});
}

void reset_app_page_state(WebAppsState& state, const std::string& id) {
  {
    MutexLock lock(state.mutex);
    state.page_badges.erase(id);
    state.shown_badges.erase(id);
    state.live_theme.erase(id);
    state.notify_windows.erase(id);
  }
  emit_webapps_event(state, "webapps:badge", Json{{"app", id}, {"count", nullptr}});
  emit_webapps_event(state, "webapps:theme", Json{{"app", id}, {"color", nullptr}});
}

}  // namespace q7::webapps
