// `BrowserEngine`'s reading of what a tab's pages post over the page channel, and the per-tab facts
// (gestures, script activity, console lines) those messages keep.
#include <sodium.h>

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

std::optional<std::string> accept_icon_address(std::string_view href) {
  auto text = trim_unicode(href);
  if ((text.starts_with("https://") || text.starts_with("http://")) && text.size() <= 2048) return std::string(text);
  if (text.starts_with("data:image/") && text.size() <= 65536) return std::string(text);
  return std::nullopt;
}

namespace {

constexpr size_t kLargestMessage = 2 * 1024 * 1024;

constexpr std::string_view kShortcuts[] = {"focus-address",
                                           "new-tab",
                                           "reopen-tab",
                                           "close-tab",
                                           "reload",
                                           "hard-reload",
                                           "back",
                                           "forward",
                                           "devtools",
                                           "zoom-in",
                                           "zoom-out",
                                           "zoom-reset",
                                           "palette",
                                           "find",
                                           "find-next",
                                           "find-prev",
                                           "next-tab",
                                           "prev-tab",
                                           "history",
                                           "tab-search",
                                           "copy-url",
                                           "copy-markdown",
                                           "print",
                                           "view-source",
                                           "save-page",
                                           "reader",
                                           "bookmark",
                                           "bookmarks-bar",
                                           "bookmarks-manager",
                                           "tab-1",
                                           "tab-2",
                                           "tab-3",
                                           "tab-4",
                                           "tab-5",
                                           "tab-6",
                                           "tab-7",
                                           "tab-8",
                                           "tab-9",
                                           "workspace-1",
                                           "workspace-2",
                                           "workspace-3",
                                           "workspace-4",
                                           "workspace-5",
                                           "workspace-6",
                                           "workspace-7",
                                           "workspace-8",
                                           "workspace-9"};

// What a message leaves to do once the state's lock is let go.
struct PageMessageEffects {
  std::shared_ptr<std::promise<CallAnswer>> slot;
  CallAnswer answer = Json(nullptr);
  std::optional<TabInfo> changed;
  std::optional<std::pair<std::string, Json>> event;  // sent to every window
  std::optional<std::string> focus_window;
  std::optional<std::pair<std::string, Json>> window_key;  // the window and its "browser:window-key" payload
  std::optional<std::string> out_link;                     // a link the user clicked that leaves the tab's scope
  bool dictation = false;
};

using MessageType = PageMessage::Type;

// The page helper holds the tab's nonce; a sub-frame's helper holds the sub-frames' secret, not the nonce, and
// reports only what sub-frames do.
bool holds_helper_secret(const BrowserEngine::TabRecord& record, MessageType type, const std::string& nonce) {
  bool from_frame =
      type == MessageType::kPermHint || type == MessageType::kFrameEdits || type == MessageType::kFramePasskey;
  const auto expected = from_frame ? frame_helper_secret(record.nonce) : record.nonce;
  return nonce.size() == expected.size() && sodium_memcmp(nonce.data(), expected.data(), nonce.size()) == 0;
}

// The answer to a call of the engine's, for the tab that was asked.
void take_call_answer(PageCalls& calls, const std::string& tab, Json& fields, PageMessageEffects& out) {
  out.slot = calls.take_call(tab, fields["id"].get<uint64_t>());
  if (!out.slot) return;
  if (fields["ok"].get<bool>()) {
    out.answer = fields.contains("value") ? fields["value"] : Json(nullptr);
  } else {
    out.answer = std::unexpected(fields.contains("error") ? fields["error"].get<std::string>() : "failed");
  }
}

// Checked against the window's table as it is now: a shortcut dropped since the page got it is not sent.
void read_window_key(const PageKeys& keys, const BrowserEngine::TabRecord& record, const std::string& tab, Json& fields,
                     PageMessageEffects& out) {
  auto key = fields["k"].get<std::string>();
  if (keys.window_has_key(record.info.window, key)) {
    out.window_key = {record.info.window, Json{{"tab", tab}, {"key", key}, {"window", record.info.window}}};
  }
}

// A frame that keeps its own text counts until it says it sent it; the count is bounded.
void keep_frame_edits(BrowserEngine::TabRecord& record, Json& fields) {
  constexpr size_t kFramesWithEdits = 64;
  auto key = fields["frame"].get<std::string>() + '\0' + fields["f"].get<std::string>();
  if (!fields["on"].get<bool>())
    record.frames_with_edits.erase(key);
  else if (record.frames_with_edits.size() < kFramesWithEdits)
    record.frames_with_edits.insert(key);
}

// The helper reports from a top document (the tab's or a pop-up's) and names it; the notice keeps its origin and
// replaces an earlier one. A sub-frame's notice names the frame's origin and lasts as long as the tab's page stays
// on its own.
void note_passkey_failure(BrowserEngine::TabRecord& record, MessageType type, Json& fields, uint64_t now,
                          PageMessageEffects& out) {
  auto address = fields.contains("href") ? fields["href"].get<std::string>() : record.info.url;
  auto notice = passkey_notice_for_failure(fields["op"].get<std::string>(), fields["err"].get<std::string>(), address,
                                           std::nullopt, now);
  if (!notice) return;
  record.passkey_page_origin.reset();
  if (type == MessageType::kFramePasskey) {
    auto page = parse_url(record.info.url);
    if (page) record.passkey_page_origin = page->origin();
  }
  record.info.passkey = std::move(notice);
  record.info.url = shown_url(record.info.url);
  if (!record.restore_url.empty()) record.restore_url = shown_url(record.restore_url);
  out.changed = record.info;
}

// Applies one message to the tab's record, with the state's lock held.
void apply_page_message(BrowserEngine::Tables& tables, BrowserState& state, Devtools& devtools, const PageKeys& keys,
                        PageCalls& calls, BrowserEngine::TabRecord& record, const std::string& tab, MessageType type,
                        Json& fields, PageMessageEffects& out) Q7_REQUIRES(state.mutex()) {
  using T = MessageType;
  auto now = now_ms();
  switch (type) {
    case T::kRes:
      take_call_answer(calls, tab, fields, out);
      break;
    case T::kConsole:
      devtools.keep_console_line(tab, fields, now);
      break;
    case T::kWinKey:
      read_window_key(keys, record, tab, fields, out);
      break;
    case T::kDictation:
    case T::kDictationHello:
      out.dictation = true;
      break;
    case T::kNet:
      devtools.keep_net_message(tab, fields, now);
      break;
    case T::kKey: {
      auto key = fields["k"].get<std::string>();
      if (std::ranges::find(kShortcuts, key) != std::end(kShortcuts)) {
        out.event = {"browser:key", Json{{"tab", tab}, {"key", key}}};
      }
      break;
    }
    case T::kFocus:
      tables.focused = tab;
      record.last_gesture_at = now;
      out.focus_window = record.info.window;
      break;
    case T::kGesture:
      record.last_gesture_at = now;
      break;
    case T::kOutLink:
      // The page helper held the click back: the link is followed here, in the tab or outside it.
      out.out_link = fields["url"].get<std::string>();
      break;
    case T::kPermHint: {
      PermissionHint hint{.origin = fields["origin"].get<std::string>(), .at = now};
      if (fields["audio"].get<bool>()) hint.kinds.push_back("microphone");
      if (fields["video"].get<bool>()) hint.kinds.push_back("camera");
      add_permission_hint(state.stores().permission_hints[tab], std::move(hint));
      break;
    }
    case T::kIcon:
      record.info.favicon = accept_icon_address(fields["href"].get<std::string>());
      out.changed = record.info;
      break;
    case T::kEdits:
      record.has_edits = fields["on"].get<bool>();
      break;
    case T::kFrameEdits:
      keep_frame_edits(record, fields);
      break;
    case T::kUnload:
      record.asks_before_leaving = fields["on"].get<bool>();
      break;
    case T::kPost:
      record.last_post_at = now;
      record.has_edits = false;
      break;
    case T::kPasskey:
    case T::kFramePasskey:
      note_passkey_failure(record, type, fields, now, out);
      break;
    default:
      break;
  }
}

}  // namespace

void BrowserEngine::handle_page_message(const std::string& tab, const std::string& text, bool main_world) {
  if (text.size() > kLargestMessage) return;
  // The page's capture sends its records in batches, one per line; each line is a message of its own.
  if (main_world && text.find('\n') != std::string::npos) {
    for (size_t start = 0; start < text.size();) {
      auto end = std::min(text.find('\n', start), text.size());
      if (end > start) handle_page_message(tab, text.substr(start, end - start), true);
      start = end + 1;
    }
    return;
  }
  if (app_hooks_.page_message && app_hooks_.page_message(tab, text)) return;
  std::string nonce;
  auto message = read_page_message(text, &nonce);
  if (!message) return;
  using T = PageMessage::Type;
  // The page's own world holds no nonce and is untrusted: it may add console lines, network records and its
  // unload notes, never answers, keys, gestures, focus or passkey notices.
  if (main_world && message->type != T::kConsole && message->type != T::kNet && message->type != T::kUnload) {
    return;
  }
  auto& fields = message->fields;
  PageMessageEffects effects;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(tab);
    if (it == tables_->tabs.end()) return;
    if (!main_world && !holds_helper_secret(it->second, message->type, nonce)) return;
    apply_page_message(*tables_, state_, *devtools_, *keys_, *calls_, it->second, tab, message->type, fields, effects);
  }
  if (effects.slot) effects.slot->set_value(std::move(effects.answer));
  if (effects.changed) emit_tab(*effects.changed);
  if (effects.event) options_.events->emit(effects.event->first, effects.event->second);
  if (effects.focus_window) options_.events->emit_to(*effects.focus_window, "browser:focus", Json{{"tab", tab}});
  if (effects.window_key)
    options_.events->emit_to(effects.window_key->first, "browser:window-key", effects.window_key->second);
  if (effects.dictation) keys_->on_dictation_message(tab, message->type == T::kDictationHello, fields);
  if (effects.out_link) {
    spawn([self = weak_from_this(), tab, url = std::move(*effects.out_link)] {
      if (auto engine = self.lock()) (void)engine->links().route_link_open(tab, url, "page");
    });
  }
}

std::optional<std::pair<TabInfo, std::string>> BrowserEngine::ServiceHosts::tab_with_store(const std::string& tab) {
  auto it = engine_.tables_->tabs.find(tab);
  if (it == engine_.tables_->tabs.end()) return std::nullopt;
  return std::pair(it->second.info, it->second.store.key);
}

uint64_t BrowserEngine::tab_last_gesture(const std::string& tab) {
  auto it = tables_->tabs.find(tab);
  return it == tables_->tabs.end() ? 0 : it->second.last_gesture_at;
}

ScriptActivity* BrowserEngine::script_activity(const std::string& tab, std::optional<uint64_t> popup) {
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return nullptr;
  auto& record = it->second;
  if (!popup) return &record.page_scripts;
  if (!record.popup_scripts.contains(*popup) && record.popup_scripts.size() >= 64) {
    record.popup_scripts.erase(record.popup_scripts.begin());  // the oldest pop-ups are long closed
  }
  return &record.popup_scripts[*popup];
}

bool BrowserEngine::gesture_from_own_script(const std::string& tab, std::optional<uint64_t> popup, uint64_t now) {
  // A script the engine runs as a gesture leaves the document its activation for this long after.
  constexpr uint64_t kActivationMs = 5000;
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return false;
  const ScriptActivity* activity = &it->second.page_scripts;
  if (popup) {
    auto found = it->second.popup_scripts.find(*popup);
    if (found == it->second.popup_scripts.end()) return false;
    activity = &found->second;
  }
  auto within = [&](uint64_t at) { return at != 0 && at <= now && now - at < kActivationMs; };
  if (activity->running == 0 && !within(activity->ended_at)) return false;
  bool trusted = within(activity->trusted_input_at) ||
                 it->second.last_gesture_at > std::max(activity->started_at, activity->ended_at);
  return !trusted;
}

std::expected<std::string, std::string> BrowserEngine::ServiceHosts::call_nonce(const std::string& tab) {
  auto it = engine_.tables_->tabs.find(tab);
  if (it == engine_.tables_->tabs.end()) return std::unexpected("no tab " + tab);
  if (it->second.info.crashed) return std::unexpected(std::string(kCrashText));
  return it->second.nonce;
}

void BrowserEngine::ServiceHosts::page_call_ended(const std::string& tab) {
  if (auto it = engine_.tables_->tabs.find(tab); it != engine_.tables_->tabs.end())
    it->second.last_page_call_at = now_ms();
}

void BrowserEngine::ServiceHosts::own_script_started(const std::string& tab, std::optional<uint64_t> popup) {
  if (auto* activity = engine_.script_activity(tab, popup)) {
    ++activity->running;
    activity->started_at = now_ms();
  }
}

void BrowserEngine::ServiceHosts::own_script_ended(const std::string& tab, std::optional<uint64_t> popup) {
  if (auto* activity = engine_.script_activity(tab, popup)) {
    if (activity->running > 0) --activity->running;
    activity->ended_at = now_ms();
  }
}

void BrowserEngine::note_trusted_input(const std::string& tab, std::optional<uint64_t> popup) {
  auto guard = state_.lock();
  if (auto* activity = script_activity(tab, popup)) activity->trusted_input_at = now_ms();
}

}  // namespace q7::browser
