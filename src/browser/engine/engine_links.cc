// The engine's side of links and new windows: the tab calls the link router and the pop-up windows make.
#include "browser/engine/engine_internal.h"
#include "util/runtime.h"

namespace q7::browser {

// ---- New windows ----

std::optional<PopupOpener> BrowserEngine::ServiceHosts::popup_opener(const std::string& tab,
                                                                     std::optional<uint64_t> from_popup, bool gesture) {
  auto found = tab_with_store(tab);
  if (!found) return std::nullopt;
  gesture = gesture || recent_moment(engine_.tab_last_gesture(tab), now_ms());
  // q7's own script in the page (an agent's in-page click) is no user: only trusted input opens windows.
  if (engine_.gesture_from_own_script(tab, from_popup, now_ms())) gesture = false;
  return PopupOpener{.tab = found->first, .gesture = gesture};
}

void BrowserEngine::ServiceHosts::open_external(const std::string& tab, const std::string& url) {
  run_async([this, tab, url] { engine_.links_->open_external_link(tab, url); });
}

// ---- Links ----

std::optional<LinkTab> BrowserEngine::ServiceHosts::link_tab(const std::string& tab) {
  auto it = engine_.tables_->tabs.find(tab);
  if (it == engine_.tables_->tabs.end()) return std::nullopt;
  return LinkTab{.info = it->second.info, .store = it->second.store.key, .last_gesture = it->second.last_gesture_at};
}

std::expected<TabInfo, std::string> BrowserEngine::ServiceHosts::open_tab(TabOpenRequest request) {
  return engine_.create_tab(std::move(request));
}

std::expected<std::string, std::string> BrowserEngine::ServiceHosts::load_link(const std::string& tab,
                                                                               const std::string& url) {
  return engine_.navigate_tab(tab, url, LoadBy::kUser);
}

void BrowserEngine::ServiceHosts::grant_user_load(const std::string& tab) {
  auto guard = engine_.state_.lock();
  if (auto it = engine_.tables_->tabs.find(tab); it != engine_.tables_->tabs.end()) {
    it->second.last_user_use = it->second.download_grant_ms = now_ms();
  }
}

void BrowserEngine::ServiceHosts::run_async(std::function<void()> task) {
  spawn([self = engine_.weak_from_this(), task = std::move(task)] {
    if (auto engine = self.lock()) task();
  });
}

}  // namespace q7::browser
