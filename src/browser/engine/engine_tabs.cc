// `BrowserEngine`'s table of tabs as others read and change it (web apps, pins, agent steps), and the
// history visits tabs record.
#include <algorithm>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "browser/data/profile_history.h"
#include "browser/data/record_io.h"
#include "browser/data/settings.h"
#include "browser/data/tab_files.h"
#include "browser/engine/dialogs.h"
#include "browser/engine/engine.h"
#include "browser/engine/engine_internal.h"
#include "core/clock.h"
#include "util/runtime.h"

namespace q7::browser {

// ---- Web-app support ----

std::expected<void, std::string> BrowserEngine::move_tab_to_window(const std::string& id, const std::string& window) {
  auto info = tab_info(id);
  if (!info) return std::unexpected("no tab " + id);
  // A sleeping tab has no view: its wake builds one in the window it names.
  if (!info->asleep) {
    auto moved = on_main([this, id, window] { return host_.move_view(id, window); });
    if (!moved) return moved;
  }
  std::optional<TabInfo> copy;
  {
    auto guard = state_.lock();
    if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) {
      it->second.info.window = window;
      it->second.shown = false;
      copy = it->second.info;
    }
  }
  if (copy) emit_tab(*copy);
  keys_->push_window_keys_to_tab(id);
  return {};
}

bool BrowserEngine::had_recent_gesture(const std::string& tab) {
  constexpr uint64_t kGestureWindow = 10000;
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end() || it->second.last_gesture_at == 0) return false;
  auto at = it->second.last_gesture_at;
  auto now = now_ms();
  return at <= now && now - at <= kGestureWindow;
}

std::optional<std::string> BrowserEngine::app_nonce(const std::string& tab) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return std::nullopt;
  return it->second.app_nonce;
}

// ---- Table access ----

std::optional<TabInfo> BrowserEngine::tab_info(const std::string& id) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(id);
  if (it == tables_->tabs.end()) return std::nullopt;
  return it->second.info;
}

std::vector<TabInfo> BrowserEngine::tabs() {
  auto guard = state_.lock();
  std::vector<TabInfo> out;
  for (const auto& id : tables_->order) {
    if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) out.push_back(it->second.info);
  }
  return out;
}

std::expected<std::string, std::string> BrowserEngine::state_snapshot_text() {
  if (auto loaded = state_.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  ProfileFile profiles;
  {
    auto guard = state_.lock();
    profiles = state_.stores().profile_file;
  }
  auto list = tabs();
  std::string out;
  {
    ObjectWriter w(out);
    auto& p = w.key("profiles");
    p += '[';
    for (size_t i = 0; i < profiles.profiles.size(); ++i) {
      if (i > 0) p += ',';
      write_profile_json(profiles.profiles[i], p);
    }
    p += ']';
    w.text("defaultProfile", profiles.default_profile);
    write_tab_list_json(list, w.key("tabs"));
    ObjectWriter platform(w.key("platform"));
    platform.text("os", "linux");
    platform.flag("profilesIsolated", true);
    platform.flag("snapshots", capabilities_.snapshots);
    platform.flag("moveBetweenWindows", true);
  }
  return out;
}

std::expected<void, std::string> BrowserEngine::set_tab_flag(const std::string& id, bool TabInfo::*flag, bool on) {
  TabInfo copy;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return std::unexpected("no tab " + id);
    it->second.info.*flag = on;
    copy = it->second.info;
  }
  emit_tab(copy);
  return {};
}

std::expected<void, std::string> BrowserEngine::set_pinned(const std::string& id, bool on) {
  return set_tab_flag(id, &TabInfo::pinned, on);
}

std::expected<void, std::string> BrowserEngine::set_keep_awake(const std::string& id, bool on) {
  return set_tab_flag(id, &TabInfo::keep_awake, on);
}

void BrowserEngine::forget_closed_tab(const std::string& id) {
  auto folder = tabstate_dir();
  auto record = read_tab_state(folder, id);
  if (record && record->closed_at) delete_tab_state(folder, id);
}

std::optional<std::string> BrowserEngine::default_agent_tab() {
  auto guard = state_.lock();
  for (const auto& candidate : {tables_->agent_tab, tables_->focused}) {
    if (candidate && tables_->tabs.contains(*candidate)) return candidate;
  }
  for (auto it = tables_->order.rbegin(); it != tables_->order.rend(); ++it) {
    if (tables_->tabs.contains(*it)) return *it;
  }
  return std::nullopt;
}

void BrowserEngine::note_agent_step(const std::string& id, const std::string& by, const std::string& step,
                                    bool current) {
  constexpr size_t kAgentLogLength = 50;
  TabInfo info;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return;
    it->second.last_agent_action = now_ms();
    auto& agent = it->second.info.agent;
    agent.active = true;
    if (!by.empty()) agent.by = by;
    agent.last = step;
    agent.log.push_back(step);
    if (agent.log.size() > kAgentLogLength) agent.log.erase(agent.log.begin(), agent.log.end() - kAgentLogLength);
    if (current) tables_->agent_tab = id;
    info = it->second.info;
  }
  emit_tab(info);
}

bool BrowserEngine::clear_passkey_notice(const std::string& id) {
  std::optional<TabInfo> info;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end() || !it->second.info.passkey) return false;
    auto& tab = it->second;
    tab.info.passkey.reset();
    tab.info.url = shown_url(tab.info.url);
    if (!tab.restore_url.empty()) tab.restore_url = shown_url(tab.restore_url);
    info = tab.info;
  }
  emit_tab(*info);
  return true;
}

bool BrowserEngine::change_tab(const std::string& id, const std::function<bool(TabInfo&, TabAgentHold&)>& change) {
  std::optional<TabInfo> info;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return false;
    auto& tab = it->second;
    if (!change(tab.info, tab.hold)) return true;
    tab.info.url = shown_url(tab.info.url);
    info = tab.info;
  }
  emit_tab(*info);
  return true;
}

void BrowserEngine::release_agent_tab(const std::string& id) {
  TabInfo info;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return;
    it->second.info.agent.active = false;
    it->second.info.agent.last = "Handed back to you";
    info = it->second.info;
  }
  emit_tab(info);
}

std::optional<std::string> BrowserEngine::TEST_nonce(const std::string& id) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(id);
  if (it == tables_->tabs.end()) return std::nullopt;
  return it->second.nonce;
}

// ---- History ----

namespace {

// A tab the agent drives: not paused, and either active with its last action after the user's last use, or
// opened by (or left to) the agent and never used by the user.
template <class Record>
bool agent_driven(const Record& tab) {
  const auto& agent = tab.info.agent;
  if (agent.paused) return false;
  if (agent.active && tab.last_agent_action > tab.last_user_use) return true;
  return tab.info.opened_by == "agent" && tab.last_user_use == 0;
}

}  // namespace

void BrowserEngine::record_history_visit(const std::string& id) {
  uint64_t now = now_ms();
  std::string url, title, profile;
  bool typed = false;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return;
    auto& tab = it->second;
    if (tab.info.session.kind != SessionSpec::Kind::kProfile || tab.info.url == tab.last_history_url ||
        !is_history_url(tab.info.url) || agent_driven(tab)) {
      return;
    }
    tab.last_history_url = tab.info.url;
    typed = tab.typed_at != 0 && (now > tab.typed_at ? now - tab.typed_at : 0) < 30000;
    tab.typed_at = 0;
    url = tab.info.url;
    title = tab.info.title;
    profile = tab.info.session.text;
  }
  if (!setting_bool(options_.settings(), "browser.saveHistory")) return;
  {
    auto guard = state_.lock();
    auto& stores = state_.stores();
    // A profile removed since the page loaded keeps no history.
    if (!stores.loaded ||
        std::ranges::find(stores.profile_file.profiles, profile, &Profile::id) == stores.profile_file.profiles.end()) {
      return;
    }
    change_profile_history(stores.history, stores.data_dir / "history", profile,
                           {.url = url, .title = title, .visit = true, .typed = typed, .at = now});
  }
  history_->changed(profile, false);
}

void BrowserEngine::note_history_title(const std::string& id) {
  std::string profile;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return;
    const auto& tab = it->second;
    if (tab.info.session.kind != SessionSpec::Kind::kProfile || tab.last_history_url.empty() ||
        tab.info.url != tab.last_history_url) {
      return;
    }
    auto& stores = state_.stores();
    if (!change_profile_history(stores.history, stores.data_dir / "history", tab.info.session.text,
                                {.url = tab.last_history_url, .title = tab.info.title})) {
      return;
    }
    profile = tab.info.session.text;
  }
  history_->changed(profile, false);
}

void BrowserEngine::ServiceHosts::run_later(std::chrono::milliseconds delay, std::function<void()> task) {
  auto self = engine_.weak_from_this();
  auto write = [self, task = std::move(task)] {
    if (auto engine = self.lock()) task();
  };
  if (self.expired()) return;
  spawn_after(delay, std::move(write));
}

}  // namespace q7::browser
