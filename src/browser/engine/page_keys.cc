/*
 * Keeps two kinds of shortcut state and turns them into scripts for tabs' pages, each built with
 * that tab's own nonce. Every path works in two steps: under the lock it updates or reads the
 * tables and collects finished scripts in local variables, then it pushes them once the lock is
 * released. Window tables go to the tabs' own pages only, while the dictation shortcut goes to
 * their pop-ups too. Messages from a page come back through `on_dictation_message`, which either
 * answers with the current state or passes a key on as an event.
 */
#include "browser/engine/page_keys.h"

#include <algorithm>

namespace q7::browser {

bool PageKeys::set_window_keys(const std::string& window, std::vector<WinKey> keys) {
  std::vector<std::pair<std::string, std::string>> scripts;  // tab, script
  {
    auto guard = state_.lock();
    auto& stored = window_keys_[window];
    // The lookup above creates an empty entry, so equality alone cannot tell a first registration
    // from a repeat. A window that first registers {} matches that entry but is not in the set, so
    // it goes on and returns true; a second {} returns false.
    if (stored == keys && window_keys_set_.contains(window)) return false;
    window_keys_set_.insert(window);
    stored = std::move(keys);
    for (const auto& tab : host_.key_tabs()) {
      // Reads `stored`, since `keys` has been moved from. A sleeping tab is skipped; the kept
      // table can still reach it through a hello or `push_window_keys_to_tab`.
      if (tab.window == window && !tab.asleep) scripts.emplace_back(tab.id, window_keys_script(tab.nonce, stored));
    }
  }
  host_.push_scripts(std::move(scripts), false);
  return true;
}

void PageKeys::push_window_keys_to_tab(const std::string& id) {
  std::vector<std::pair<std::string, std::string>> scripts;
  {
    auto guard = state_.lock();
    auto tab = host_.key_tab(id);
    if (!tab) return;
    auto keys = window_keys_.find(tab->window);
    if (keys == window_keys_.end()) return;
    scripts.emplace_back(id, window_keys_script(tab->nonce, keys->second));
  }
  host_.push_scripts(std::move(scripts), false);
}

bool PageKeys::window_has_key(const std::string& window, const std::string& key) const {
  state_.assert_held();  // the engine's lock
  auto keys = window_keys_.find(window);
  return keys != window_keys_.end() && std::ranges::any_of(keys->second, [&](const WinKey& k) { return k.k == key; });
}

void PageKeys::set_dictation_key(const std::string& label, std::optional<DictationKey> key) {
  std::optional<OrderedJson> value;
  {
    auto guard = state_.lock();
    value = store_dictation_key(dictation_, label, std::move(key));
  }
  // Outside the block because the broadcast takes the lock itself.
  if (value) broadcast_dictation_key(*value);
}

void PageKeys::forget_caller(const std::string& label) {
  std::optional<OrderedJson> value;
  {
    auto guard = state_.lock();
    value = drop_dictation_escape(dictation_, label);
  }
  if (value) broadcast_dictation_key(*value);
}

void PageKeys::broadcast_dictation_key(const OrderedJson& value) {
  std::vector<std::pair<std::string, std::string>> scripts;  // tab, script
  {
    auto guard = state_.lock();
    for (const auto& tab : host_.key_tabs()) {
      if (!tab.asleep) scripts.emplace_back(tab.id, dictation_key_script(tab.nonce, value));
    }
  }
  host_.push_scripts(std::move(scripts), true);
}

void PageKeys::on_dictation_message(const std::string& tab, bool hello, const Json& fields) {
  std::optional<std::string> script;
  std::optional<std::string> keys_script;
  std::optional<std::pair<std::string, OrderedJson>> report;  // the tab's window, the event's payload
  {
    auto guard = state_.lock();
    auto record = host_.key_tab(tab);
    if (!record) return;
    const auto& last = dictation_.last_sent;
    if (hello) {
      // A new document (or one back from the page cache) asks; until answered it treats the shortcut as off.
      script = dictation_key_script(record->nonce, last);
      // It has lost its window's shortcut table too (a link followed in a shown tab): the table goes with it.
      if (auto keys = window_keys_.find(record->window); keys != window_keys_.end()) {
        keys_script = window_keys_script(record->nonce, keys->second);
      }
    } else if (!last.is_null()) {
      if (auto key = checked_dictation_report(fields)) {
        OrderedJson payload = OrderedJson::object();
        payload["tab"] = tab;
        payload["key"] = std::move(*key);
        report.emplace(record->window, std::move(payload));
      }
    }
  }
  if (script) host_.push_scripts({{tab, std::move(*script)}}, true);
  if (keys_script) host_.push_scripts({{tab, std::move(*keys_script)}}, false);
  if (report) events_->emit_to(report->first, "browser:dictation-key", report->second);
}

}  // namespace q7::browser
