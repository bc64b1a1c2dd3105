#include "webapps/new_windows.h"

#include <algorithm>
#include <array>

#include "browser/address/url.h"
#include "browser/engine/engine.h"
#include "core/clock.h"
#include "core/command.h"
#include "util/runtime.h"
#include "webapps/scopes.h"

namespace q7::webapps {
namespace {

bool blank_address(std::string_view address) { return address.empty() || address == "about:blank"; }

}  // namespace

PopupClass classify_popup_address(std::string_view address, bool in_scope, bool gesture) {
  if (gesture) return PopupClass::kAllow;
  if (parse_http_url(address) && (in_scope || is_sign_in_address(address))) return PopupClass::kAllow;
  if (blank_address(address)) return PopupClass::kBlank;
  return PopupClass::kBlock;
}

bool allow_new_window(WebAppsState& state, const std::string& key, uint64_t now_ms) {
  MutexLock lock(state.mutex);
  auto& [start, count] = state.new_windows.try_emplace(key, now_ms, 0).first->second;
  if (now_ms >= start && now_ms - start <= kNewWindowSpanMs) {
    ++count;
  } else {
    start = now_ms;
    count = 1;
  }
  return count <= kNewWindowsPerWindow;
}

bool allow_new_window(WebAppsState& state, const std::string& key) {
  auto now = unix_millis_now();
  return allow_new_window(state, key, now < 0 ? 0 : uint64_t(now));
}

bool page_scope_contains(const WebAppPageInfo& page, std::string_view address) {
  if (page.scopes.empty()) return false;
  if (url_within_scope(address, page.scopes.front())) return true;
  return std::any_of(page.scopes.begin() + 1, page.scopes.end(),
                     [&](const std::string& pattern) { return scope_pattern_matches(address, pattern); });
}

void navigate_app_page_task(WebAppsState& state, const std::string& tab, const std::string& address) {
  // The task holds the browser weakly: one that runs after shut-down finds nothing to do.
  spawn_blocking([weak = state.browser, tab, address] {
    if (auto engine = weak.lock()) (void)engine->navigate_tab(tab, address, browser::LoadBy::kUser);
  });
}

void open_app_link_outside(WebAppsState& state, const std::string& tab, const std::string& label,
                           const std::string& address) {
  if (check_external_link(address)) {
    if (state.open_external) state.open_external(tab, address);
    return;
  }
  spawn_blocking([weak = state.browser, open = state.open_link, events = state.events, tab, label, address] {
    std::optional<std::string> window;
    if (auto engine = weak.lock()) {
      if (auto info = engine->tab_info(tab)) window = info->window;
    }
    if (!open) return;
    auto opened = open(window, address, "web app " + label);
    if (!opened && events) events->emit("webapps:error", Json{{"message", opened.error()}});
  });
}

NewWindowDecision decide_new_window(WebAppsState& state, const std::string& tab, const WebAppPageInfo& page,
                                    const std::string& address, bool gesture) {
  if (check_external_link(address)) {
    if (state.open_external) state.open_external(tab, address);
    return {};
  }
  bool in_scope = page_scope_contains(page, address);
  auto kind = classify_popup_address(address, in_scope, gesture);
  if (kind == PopupClass::kBlock) {
    if (auto engine = state.browser.lock()) engine->popups().remember_blocked(tab, address);
    emit_webapps_event(state, "webapps:window-blocked",
                       Json{{"app", page.id}, {"name", page.label}, {"tab", tab}, {"url", address}});
    return {};
  }
  bool popup = blank_address(address);
  if (!popup) {
    bool sign = is_sign_in_address(address);
    if (in_scope && !sign) return {NewWindowRoute::kPopupIfSized, false};
    popup = sign;
  }
  if (!allow_new_window(state, page.id)) return {};
  if (!popup) {
    open_app_link_outside(state, tab, page.label, address);
    return {};
  }
  return {NewWindowRoute::kPopup, kind == PopupClass::kBlank};
}

}  // namespace q7::webapps
