// Page controls of the engine: the tab's zoom, the focus back to the interface, and the dictation shortcut in
// tab pages (kept in the engine's tables, handed to every page helper when it changes and to a new document
// that asks, and the helpers' key reports passed to the window showing the tab).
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

std::expected<FindResult, std::string> BrowserEngine::find_in_page(const std::string& tab, std::string_view query,
                                                                   bool backwards) {
  if (query.empty()) {
    auto cleared = run_isolated_script(tab, "(getSelection().removeAllRanges(), 0)");
    if (!cleared) return std::unexpected(cleared.error());
    return FindResult{};
  }
  auto answer = run_isolated_script(tab, find_script(query, backwards));
  if (!answer) return std::unexpected(answer.error());
  return parse_find_answer(answer->value_or("null"));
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
  push_helper_scripts(std::move(scripts), PushTo::kTabAndPopups);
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
  if (script) push_helper_scripts({{tab, std::move(*script)}}, PushTo::kTabAndPopups);
  if (report) options_.events->emit_to(report->first, "browser:dictation-key", report->second);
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
  auto target = page_call(tab, "dictationTarget", "{}", std::chrono::seconds(10));
  if (!target || !target->is_object() || target->value("editable", Json(false)) != true) return false;
  auto inserted = on_main([this, tab, text] {
    return host_.native_input(tab, {NativeInputStep{.kind = NativeInputStep::Kind::kInsert, .text = text},
                                    NativeInputStep{.kind = NativeInputStep::Kind::kRestore}});
  });
  if (!inserted) return false;
  return true;
}

}  // namespace q7::browser
