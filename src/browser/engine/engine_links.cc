// The engine's side of links and new windows: the tab calls the link router and the pop-up windows make.
#include "browser/engine/engine_internal.h"
#include "util/runtime.h"

namespace q7::browser {

// ---- New windows ----

std::optional<PopupOpener> BrowserEngine::popup_opener(const std::string& tab, std::optional<uint64_t> from_popup,
                                                       bool gesture) {
  auto found = tab_with_store(tab);
  if (!found) return std::nullopt;
  gesture = gesture || recent_moment(tab_last_gesture(tab), now_ms());
  // q7's own script in the page (an agent's in-page click) is no user: only trusted input opens windows.
  if (gesture_from_own_script(tab, from_popup, now_ms())) gesture = false;
  return PopupOpener{.tab = found->first, .gesture = gesture};
}

void BrowserEngine::open_external(const std::string& tab, const std::string& url) {
  run_async([this, tab, url] { links_->open_external_link(tab, url); });
}

// ---- Links ----

std::optional<LinkTab> BrowserEngine::link_tab(const std::string& tab) {
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return std::nullopt;
  return LinkTab{.info = it->second.info, .store = it->second.store.key, .last_gesture = it->second.last_gesture_at};
}

std::expected<TabInfo, std::string> BrowserEngine::open_tab(TabOpenRequest request) {
  return create_tab(std::move(request));
}

std::expected<std::string, std::string> BrowserEngine::load_link(const std::string& tab, const std::string& url) {
  return navigate_tab(tab, url);
}

void BrowserEngine::grant_user_load(const std::string& tab) {
  auto guard = state_.lock();
  if (auto it = tables_->tabs.find(tab); it != tables_->tabs.end()) {
    it->second.last_user_use = it->second.download_grant_ms = now_ms();
  }
}

void BrowserEngine::run_async(std::function<void()> task) {
  spawn([self = weak_from_this(), task = std::move(task)] {
    if (auto engine = self.lock()) task();
  });
}

}  // namespace q7::browser
