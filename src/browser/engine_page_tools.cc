// Page controls of the engine: the tab's zoom, the focus back to the interface, and the dictation shortcut in
// tab pages (kept in the engine's tables, handed to every page helper when it changes and to a new document
// that asks, and the helpers' key reports passed to the window showing the tab).
#include <algorithm>

#include "browser/engine_internal.h"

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

void BrowserEngine::set_dictation_key(const std::string& label, std::optional<DictationKey> key) {
  std::optional<OrderedJson> value;
  {
    auto guard = state_.lock();
    value = store_dictation_key(tables_->dictation, label, std::move(key));
  }
  if (value) broadcast_dictation_key(*value);
}

void BrowserEngine::broadcast_dictation_key(const OrderedJson& value) {
  std::vector<std::pair<std::string, std::string>> scripts;  // tab, script
  {
    auto guard = state_.lock();
    for (const auto& [id, tab] : tables_->tabs) {
      if (!tab.info.asleep) scripts.emplace_back(id, dictation_key_script(tab.nonce, value));
    }
  }
  post_dictation_key_scripts(std::move(scripts));
}

// A pop-up's page runs its opener tab's helper (its view is related to the tab's), so the tab's script serves
// both; nobody waits for the pages.
void BrowserEngine::post_dictation_key_scripts(std::vector<std::pair<std::string, std::string>> scripts) {
  if (scripts.empty()) return;
  options_.post_main([self = weak_from_this(), scripts = std::move(scripts)] {
    auto engine = self.lock();
    if (!engine) return;
    for (const auto& [tab, script] : scripts) {
      if (engine->host_.has_view(tab)) engine->host_.run_script(tab, script, [](auto) {});
      if (engine->app_hooks_.popup_script) engine->app_hooks_.popup_script(tab, script);
    }
  });
}

void BrowserEngine::on_dictation_message(const std::string& tab, bool hello, const Json& fields) {
  std::optional<std::string> script;
  std::optional<std::pair<std::string, OrderedJson>> report;  // the tab's window, the event's payload
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(tab);
    if (it == tables_->tabs.end()) return;
    const auto& last = tables_->dictation.last_sent;
    if (hello) {
      // A new document (or one back from the page cache) asks; until answered it treats the shortcut as off.
      script = dictation_key_script(it->second.nonce, last);
    } else if (!last.is_null()) {
      if (auto key = checked_dictation_report(fields)) {
        OrderedJson payload = OrderedJson::object();
        payload["tab"] = tab;
        payload["key"] = std::move(*key);
        report.emplace(it->second.info.window, std::move(payload));
      }
    }
  }
  if (script) post_dictation_key_scripts({{tab, std::move(*script)}});
  if (report) options_.events->emit_to(report->first, "browser:dictation-key", report->second);
}

std::expected<bool, std::string> BrowserEngine::dictation_insert_check(const std::string& tab, uint64_t since) {
  auto answer = std::make_shared<bool>(false);
  auto checked = on_main([this, tab, since, answer]() -> std::expected<void, std::string> {
    uint64_t navigated_at = 0;
    {
      auto guard = state_.lock();
      auto it = tables_->tabs.find(tab);
      if (it == tables_->tabs.end()) return std::unexpected(std::string("the tab is gone"));
      navigated_at = it->second.navigated_at;
    }
    if (navigated_at > since) return {};
    if (!host_.has_view(tab)) return std::unexpected("no tab " + tab);
    // The core never types into a page here: the interface delivers the text itself.
    *answer = false;
    return {};
  });
  if (!checked) return std::unexpected(checked.error());
  return *answer;
}

}  // namespace q7::browser
