#include "webapps/agent/lists.h"

#include "webapps/agent/view.h"

namespace q7::webapps::agent {

std::expected<std::vector<WebAppEntry>, std::string> web_app_entries(WebAppsState& state) {
  if (auto loaded = ensure_web_apps_loaded(state); !loaded) return std::unexpected(loaded.error());
  MutexLock lock(state.mutex);
  std::vector<WebAppEntry> out;
  out.reserve(state.apps.size());
  for (const auto& app : state.apps) {
    WebAppEntry entry{app, std::nullopt, std::nullopt};
    if (auto tab = state.open_pages.find(app.id); tab != state.open_pages.end()) entry.tab = tab->second;
    if (auto badge = state.shown_badges.find(app.id); badge != state.shown_badges.end() && badge->second.present) {
      entry.unread = badge->second.count;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<WebAppEntry> find_web_app(std::vector<WebAppEntry> entries, std::string_view id) {
  for (auto& entry : entries) {
    if (entry.app.id == id) return std::move(entry);
  }
  return std::nullopt;
}

Json web_apps_to_agent_values(const std::vector<WebAppEntry>& entries, const TabLookup& tab_info) {
  Json out = Json::array();
  for (const auto& entry : entries) {
    std::optional<browser::TabInfo> tab;
    if (entry.tab && tab_info) tab = tab_info(*entry.tab);
    Json value = web_app_agent_view(entry.app);
    put_fields(value, "id", entry.app.id, "running", entry.tab.has_value(), "url", tab ? Json(tab->url) : Json(),
               "title", tab ? Json(tab->title) : Json(), "unread", entry.unread ? Json(*entry.unread) : Json());
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace q7::webapps::agent
