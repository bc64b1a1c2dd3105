/*
 * Keeps the registry of sign-in pop-ups and decides when each is shown, handed elsewhere or
 * destroyed. `webapp_handle_new_window` routes a request to `open`, which has the host build a
 * hidden window; the host's reports then arrive through the `popup_` methods, where
 * `popup_navigation` judges addresses and `popup_ready` settles size and showing. Work that must
 * not run inside a report is posted to the main thread with the pop-up's id and looks it up again
 * there. A repeating sweep removes pop-ups that are dead or waited too long.
 */
#include "webapps/popups.h"

#include <algorithm>
#include <cstdio>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "browser/engine/engine.h"
#include "util/runtime.h"
#include "webapps/new_windows.h"
#include "webapps/scopes.h"

namespace q7::webapps {

// An address without a host, such as about:blank, gives "Sign in — Mail" for the label "Mail".
std::string signin_popup_title(std::string_view address, std::string_view label) {
  auto url = browser::parse_url(address);
  if (url && url->host && !url->host->empty()) return *url->host + " \u2014 " + std::string(label);
  return "Sign in \u2014 " + std::string(label);
}

std::pair<int, int> popup_size(int width, int height) {
  // If either side is missing, both fall back to the default, so 800 by 0 gives 520 by 680. A
  // given size is clamped: 100 by 2000 gives 320 by 1200.
  if (width <= 0 || height <= 0) {
    width = 520;
    height = 680;
  }
  return {std::clamp(width, 320, 1600), std::clamp(height, 320, 1200)};
}

SignInPopups::SignInPopups(WebAppsState& state, PopupHost& host, PopupOptions options)
    : state_(state), host_(host), options_(std::move(options)) {}

// The weak pointer lets the registry go while a task is still queued; the task then does nothing.
// Without `post_main` the task is dropped.
void SignInPopups::post(std::function<void(SignInPopups&)> task) {
  if (!state_.post_main) return;
  state_.post_main([weak = weak_from_this(), task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

bool SignInPopups::open(const std::string& opener, const WebAppPageInfo& owner, const std::string& address, bool blank,
                        bool sized_only, std::optional<uint64_t> from_popup) {
  // Only a pop-up that is still hidden and waiting for an address has a deadline, so an opener can
  // have one such pop-up at a time.
  if (blank &&
      std::ranges::any_of(popups_, [&](const auto& p) { return p.second.opener == opener && p.second.deadline; })) {
    return false;
  }
  auto engine = state_.browser.lock();
  auto info = engine ? engine->tab_info(opener) : std::nullopt;
  auto id = ++last_id_;
  if (!info) {
    std::fputs("[webapps] sign-in popup not opened: the opener tab is gone\n", stderr);
    return false;
  }
  auto created = host_.create_popup({id, opener, from_popup, signin_popup_title(address, owner.label)});
  if (!created) {
    std::fprintf(stderr, "[webapps] sign-in popup not opened: %s\n", created.error().c_str());
    return false;
  }
  bool http = parse_http_url(address).has_value();
  Popup popup{.opener = opener, .owner = owner, .address = address};
  popup.agent_active = info->agent.active;
  popup.browser_opener = info->session.kind != browser::SessionSpec::Kind::kApp;
  popup.at_address = !blank;
  // A blank request for about:blank starts hidden, without the latch and with a deadline. One with
  // an http address has the latch set from the start and is not held back.
  popup.started_hidden = blank && !http;
  popup.sized_only = sized_only;
  popup.latch = http;
  if (popup.started_hidden) popup.deadline = options_.now() + options_.blank_wait;
  // Must come before the move below, which empties `popup`.
  note(id, popup);
  popups_[id] = std::move(popup);
  // One timer chain serves all pop-ups; a second start would sweep twice per period.
  if (!sweeping_) start_sweeper();
  return true;
}

void SignInPopups::note(uint64_t id, const Popup& popup) {
  if (auto engine = state_.browser.lock()) {
    auto url = host_.popup_address(id);
    // The host may not know an address yet, so the requested one is noted instead.
    engine->popups().note({popup.opener, id, url.empty() ? popup.address : url, host_.popup_title(id)});
  }
}

void SignInPopups::start_sweeper() {
  sweeping_ = true;
  auto weak = weak_from_this();
  // Copied because the timer may fire after the registry is gone, when `state_` can no longer be
  // reached through it.
  auto post_main = state_.post_main;
  if (!post_main || weak.expired()) return;
  spawn_after(options_.sweep_period, [weak, post_main] {
    if (weak.expired()) return;  // the registry went with the shell: nothing to sweep, nowhere to post
    post_main([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (self->sweep()) {
        self->start_sweeper();
      }
    });
  });
}

bool SignInPopups::sweep() {
  auto now = options_.now();
  // Ids are collected first, since `destroy` erases from the map this loop walks.
  std::vector<uint64_t> dead;
  for (const auto& [id, popup] : popups_) {
    if ((popup.deadline && *popup.deadline <= now) || !host_.popup_alive(id)) dead.push_back(id);
  }
  for (auto id : dead) destroy(id);
  // Clearing the flag ends the chain and lets the next `open` start a new one.
  if (popups_.empty()) sweeping_ = false;
  return !popups_.empty();
}

void SignInPopups::show(uint64_t id) {
  auto it = popups_.find(id);
  if (it == popups_.end()) return;
  auto& popup = it->second;
  // A shown pop-up has no deadline any more, so the sweep leaves it open while its window lives.
  popup.deadline.reset();
  popup.shown = true;
  std::optional<std::string> window;
  if (auto engine = state_.browser.lock()) {
    if (auto info = engine->tab_info(popup.opener)) window = info->window;
  }
  bool opener_focused = window && host_.window_focused(*window).value_or(false);
  bool any_focused = opener_focused || host_.any_window_focused();
  PopupShow how{.width = popup.size.first, .height = popup.size.second, .headless = options_.headless};
  // Focus is taken only from the opener's own window, and not by a pop-up requested blank. When no
  // window has the focus, the opener's window asks for attention instead. While an agent is active
  // in the opener tab, or when headless, neither happens.
  if (!popup.agent_active && !options_.headless) {
    if (popup.at_address && opener_focused) {
      how.activate = true;
    } else if (!any_focused) {
      how.attention = window;
    }
  }
  host_.show_popup(id, how);
}

void SignInPopups::destroy(uint64_t id) {
  auto it = popups_.find(id);
  if (it == popups_.end()) return;
  // The opener is saved before the entry goes, because `forget` needs it. The entry is erased
  // before the host is called, so a report that comes back during the teardown finds no pop-up.
  auto opener = std::move(it->second.opener);
  popups_.erase(it);
  host_.destroy_popup(id);
  if (auto engine = state_.browser.lock()) engine->popups().forget(opener, id);
}

// On false, `done` has already been called with the error; on true it is untouched and the caller
// passes it on to the host.
bool SignInPopups::popup_of(const std::string& opener, uint64_t id, PopupHost::ScriptDone& done) const {
  auto it = popups_.find(id);
  if (it != popups_.end() && it->second.opener == opener && host_.popup_alive(id)) return true;
  done(std::unexpected("pop-up " + opener + ".popup" + std::to_string(id) + " is closed"));
  return false;
}

void SignInPopups::run_helper_script(const std::string& opener, uint64_t id, std::string_view script,
                                     PopupHost::ScriptDone done) {
  if (popup_of(opener, id, done)) host_.run_helper_script(id, script, std::move(done));
}

void SignInPopups::run_page_script(const std::string& opener, uint64_t id, std::string_view script,
                                   PopupHost::ScriptDone done) {
  if (popup_of(opener, id, done)) host_.run_page_script(id, script, std::move(done));
}

void SignInPopups::evaluate_in_frame(const std::string& opener, uint64_t id, std::string_view path,
                                     std::string_view expression, bool page_world, PopupHost::ScriptDone done) {
  if (popup_of(opener, id, done)) host_.evaluate_in_frame(id, path, expression, page_world, std::move(done));
}

std::expected<void, std::string> SignInPopups::TEST_key(const std::string& opener, uint64_t id,
                                                        std::string_view accelerator) {
  auto it = popups_.find(id);
  if (it == popups_.end() || it->second.opener != opener || !host_.popup_alive(id)) {
    return std::unexpected("pop-up " + opener + ".popup" + std::to_string(id) + " is closed");
  }
  return host_.TEST_key(id, accelerator);
}

std::vector<uint64_t> SignInPopups::tab_popup_ids(const std::string& opener) const {
  std::vector<uint64_t> ids;
  for (const auto& [id, popup] : popups_) {
    if (popup.opener == opener) ids.push_back(id);
  }
  return ids;
}

void SignInPopups::run_in_tab_popups(const std::string& opener, std::string_view script) {
  for (auto id : tab_popup_ids(opener)) host_.run_helper_script(id, script, [](auto) {});
}

// Looks for an open pop-up at `href`, then for a record that the engine's own close already
// removed it, and falls back to the last id listed. Without the middle step, a late script report
// for a closed pop-up would close another one of the same tab.
void SignInPopups::close_at_address(const std::string& opener, const std::string& href) {
  auto ids = tab_popup_ids(opener);
  for (auto id : ids) {
    if (host_.popup_address(id) == href) return destroy(id);
  }
  if (auto closed = closed_by_page_.find(opener); closed != closed_by_page_.end()) {
    if (auto at = std::ranges::find(closed->second, href); at != closed->second.end()) {
      closed->second.erase(at);  // the engine closed that one already
      if (closed->second.empty()) closed_by_page_.erase(closed);
      return;
    }
  }
  if (!ids.empty()) destroy(ids.back());
}

bool SignInPopups::popup_navigation(uint64_t id, std::string_view url) {
  auto it = popups_.find(id);
  if (it == popups_.end()) return true;
  auto& popup = it->second;
  // Its address has been handed to a tab already, so nothing more may load here until the posted
  // `destroy` runs.
  if (popup.leaving) return false;
  std::vector<std::string> origins;
  auto engine = state_.browser.lock();
  if (engine) {
    auto guard = engine->state().lock();
    origins = engine->state().stores().internal_origins;
  }
  std::string address(url);
  if (!browser::is_browsable_address(address, origins)) {
    // Refused in the pop-up, but an address that passes the external-link check goes to
    // `open_external` when one is set. The pop-up itself stays.
    if (check_external_link(address) && state_.open_external) state_.open_external(popup.opener, address);
    return false;
  }
  // Once the latch is set, by an http start address or an accepted one later, each browsable
  // address may load, so a sign-in can pass through other sites.
  if (popup.latch) return true;
  // A pop-up that started hidden gets no credit for the app's scopes; it needs a sign-in address
  // to be shown.
  bool in_scope = !popup.started_hidden && page_scope_contains(popup.owner, address);
  if (!parse_http_url(address)) return true;
  if (in_scope || is_sign_in_address(address)) {
    popup.latch = true;
    if (popup.started_hidden) post([id](SignInPopups& self) { self.show(id); });
    return true;
  }
  // A visible start moves the address to the opener's browser, or outside the app. A pop-up that
  // started hidden opens nothing and is just destroyed.
  if (!popup.started_hidden && popup.browser_opener) {
    if (engine) engine->links().open_page_link(popup.opener, address);
  } else if (!popup.started_hidden) {
    open_app_link_outside(state_, popup.opener, popup.owner.label, address);
  }
  // Posted, so the pop-up still exists while this answer goes back to the host.
  post([id](SignInPopups& self) { self.destroy(id); });
  return false;
}

void SignInPopups::popup_ready(uint64_t id, int width, int height) {
  auto it = popups_.find(id);
  // Only the first report counts; a repeat would show or redirect the pop-up again.
  if (it == popups_.end() || it->second.ready) return;
  auto& popup = it->second;
  popup.ready = true;
  bool sized = width > 0 && height > 0;
  if (popup.sized_only) {
    if (!sized) {
      // A window without a size is a browser tab's new tab, or a web app's own page going there.
      popup.leaving = true;
      if (auto engine = state_.browser.lock(); engine && popup.browser_opener) {
        engine->links().open_page_link(popup.opener, popup.address);
      } else if (!popup.browser_opener) {
        navigate_app_page_task(state_, popup.opener, popup.address);
      }
      post([id](SignInPopups& self) { self.destroy(id); });
      return;
    }
    // The browser counted a tab's request already, against the tab.
    if (!popup.browser_opener && !allow_new_window(state_, popup.owner.id)) {
      post([id](SignInPopups& self) { self.destroy(id); });
      return;
    }
  }
  popup.size = popup_size(width, height);
  // A hidden start waits here with its size stored until `popup_navigation` accepts an address and
  // posts `show`.
  if (!popup.started_hidden || popup.latch) show(id);
}

void SignInPopups::popup_loaded(uint64_t id, std::string_view url) {
  auto it = popups_.find(id);
  if (it == popups_.end()) return;
  host_.set_popup_title(id, signin_popup_title(url, it->second.owner.label));
  note(id, it->second);
}

void SignInPopups::popup_close_requested(uint64_t id, bool by_page) {
  if (!popups_.contains(id)) return;
  if (!by_page) {
    post([id](SignInPopups& self) { self.destroy(id); });
    return;
  }
  // The page script reports the close first; this is for pages that reach the engine's own close.
  auto weak = weak_from_this();
  auto post_main = state_.post_main;
  if (!post_main) return;
  // The wait gives the page script's report time to close the pop-up by address; the lookup then
  // finds no entry and this task ends.
  spawn_after(kPageCloseDelay, [weak, post_main, id] {
    post_main([weak, id] {
      auto self = weak.lock();
      if (!self) return;
      auto it = self->popups_.find(id);
      if (it == self->popups_.end()) return;
      auto& closed = self->closed_by_page_[it->second.opener];
      // At most eight addresses are kept per opener, the oldest dropped first, so closes that no
      // script report matches do not pile up.
      if (closed.size() >= 8) closed.erase(closed.begin());
      closed.push_back(self->host_.popup_address(id));
      self->destroy(id);
    });
  });
}

void SignInPopups::popup_new_window(uint64_t id, std::string_view url, bool user_gesture) {
  auto it = popups_.find(id);
  if (it == popups_.end()) return;
  // Copied because the calls below can add pop-ups to the map while these values are in use.
  auto opener = it->second.opener;
  auto owner = it->second.owner;
  auto engine = state_.browser.lock();
  if (engine && it->second.browser_opener)
    return engine->popups().handle_new_window(opener, std::string(url), user_gesture, id);
  // The pop-up's own gesture or a recent one in the opener tab is enough, as the request is
  // decided on the opener's behalf.
  bool gesture = user_gesture || (engine && engine->had_recent_gesture(opener));
  webapp_handle_new_window(state_, opener, owner, std::string(url), gesture, id);
}

void webapp_handle_new_window(WebAppsState& state, const std::string& tab, const WebAppPageInfo& page,
                              const std::string& address, bool gesture, std::optional<uint64_t> from_popup) {
  auto decision = decide_new_window(state, tab, page, address, gesture);
  if (decision.route == NewWindowRoute::kDeny) return;
  if (!state.popups) {
    // Without pop-up windows no size can be asked for: the page's own tab loads an in-scope address.
    if (decision.route == NewWindowRoute::kPopupIfSized) navigate_app_page_task(state, tab, address);
    return;
  }
  state.popups->open(tab, page, address, decision.blank, decision.route == NewWindowRoute::kPopupIfSized, from_popup);
}

void close_tab_popups(WebAppsState& state, const std::string& tab) {
  auto popups = state.popups;
  if (!popups || !state.post_main) return;
  state.post_main([weak = std::weak_ptr(popups), tab] {
    auto self = weak.lock();
    if (!self) return;
    // `tab_popup_ids` answers a separate list, so erasing entries does not disturb the loop.
    for (auto id : self->tab_popup_ids(tab)) self->destroy(id);
  });
}

void close_popup_later(WebAppsState& state, const std::string& tab, const std::string& href) {
  auto popups = state.popups;
  auto post_main = state.post_main;
  if (!popups || !post_main) return;
  // The delay matches the one for the engine's own close. Whichever task runs first, the other
  // finds the pop-up gone or its address recorded.
  spawn_after(kPageCloseDelay, [weak = std::weak_ptr(popups), post_main, tab, href] {
    if (weak.expired()) return;
    post_main([weak, tab, href] {
      if (auto self = weak.lock()) self->close_at_address(tab, href);
    });
  });
}

}  // namespace q7::webapps
