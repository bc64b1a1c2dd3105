// Page controls of the engine: the tab's zoom, the focus back to the interface, the find bar, the dictation's
// insert, and the engine's side of the key tables' host.
#include <algorithm>

#include "browser/engine/engine_internal.h"

namespace q7::browser {

std::expected<void, std::string> BrowserEngine::set_tab_zoom(const std::string& id, double zoom) {
  zoom = std::clamp(zoom, 0.25, 5.0);
  auto info = tab_info(id);
  if (!info) return std::unexpected("no tab " + id);
  if (!info->asleep) {
    auto applied = on_main([this, id, zoom] { return host_.set_zoom(id, zoom); });
    if (!applied) return applied;
  }
  change_tab(id, [zoom](TabInfo& tab, TabAgentHold&) {
    tab.zoom = zoom;
    return true;
  });
  return {};
}

void BrowserEngine::focus_interface(const std::string& window) {
  options_.post_main([self = weak_from_this(), window] {
    if (auto engine = self.lock()) engine->host_.focus_interface(window);
  });
}

// ---- The key tables' host ----

std::vector<KeyTab> BrowserEngine::ServiceHosts::key_tabs() {
  std::vector<KeyTab> tabs;
  for (const auto& [id, tab] : engine_.tables_->tabs) {
    tabs.push_back(KeyTab{.id = id, .nonce = tab.nonce, .window = tab.info.window, .asleep = tab.info.asleep});
  }
  return tabs;
}

std::optional<KeyTab> BrowserEngine::ServiceHosts::key_tab(const std::string& id) {
  auto it = engine_.tables_->tabs.find(id);
  if (it == engine_.tables_->tabs.end()) return std::nullopt;
  const auto& tab = it->second;
  return KeyTab{.id = id, .nonce = tab.nonce, .window = tab.info.window, .asleep = tab.info.asleep};
}

void BrowserEngine::ServiceHosts::push_scripts(std::vector<std::pair<std::string, std::string>> scripts, bool popups) {
  engine_.push_helper_scripts(std::move(scripts), popups ? PushTo::kTabAndPopups : PushTo::kTab);
}

std::expected<bool, std::string> BrowserEngine::dictation_insert_check(const std::string& tab, uint64_t since,
                                                                       const std::string& text) {
  auto ready = std::make_shared<bool>(false);
  auto checked = on_main([this, tab, since, ready]() -> std::expected<void, std::string> {
    uint64_t navigated_at = 0;
    {
      auto guard = state_.lock();
      auto it = tables_->tabs.find(tab);
      if (it == tables_->tabs.end()) return std::unexpected(std::string("the tab is gone"));
      navigated_at = it->second.navigated_at;
    }
    if (navigated_at > since) return {};
    if (!host_.has_view(tab)) return std::unexpected("no tab " + tab);
    *ready = capabilities_.native_input;
    return {};
  });
  if (!checked) return std::unexpected(checked.error());
  if (!*ready) return false;
  // The text goes in only where the page has an editable element in focus; the page learns nothing else.
  auto target = calls_->page_call(tab, "dictationTarget", "{}", std::chrono::seconds(10));
  if (!target || !target->is_object() || target->value("editable", Json(false)) != true) return false;
  auto inserted = on_main([this, tab, text] {
    return host_.native_input(tab, {NativeInputStep{.kind = NativeInputStep::Kind::kInsert, .text = text},
                                    NativeInputStep{.kind = NativeInputStep::Kind::kRestore}});
  });
  if (!inserted) return false;
  return true;
}

}  // namespace q7::browser
