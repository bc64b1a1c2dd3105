#include "browser/engine/popups.h"

#include <algorithm>

#include "browser/address/url.h"
#include "browser/data/link_rules.h"
#include "browser/engine/engine_options.h"
#include "core/clock.h"

namespace q7::browser {
namespace {

// Not `now_ms`: unity builds put this file beside others with a clock helper of that name.
uint64_t popup_clock_ms() { return static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0)); }

}  // namespace

void Popups::handle_new_window(const std::string& tab, const std::string& url, bool gesture,
                               std::optional<uint64_t> from_popup) {
  if (url.size() <= 8192 && check_external_link(url)) return host_.open_external(tab, url);
  std::optional<PopupOpener> opener;
  {
    auto guard = state_.lock();
    opener = host_.popup_opener(tab, from_popup, gesture);
  }
  if (!opener) return;
  gesture = opener->gesture;
  bool blank = url.empty() || url == "about:blank";
  // Whether the page asked for a size is known only once its window exists: a request that a size would make
  // a pop-up opens one, which becomes a tab when it comes without a size.
  bool popups = static_cast<bool>(hooks_.open_popup);
  bool sign_in = popups && !blank && hooks_.is_sign_in_page && hooks_.is_sign_in_page(url);
  auto decision = sign_in ? NewWindow::kPopup : decide_new_window(url, popups, gesture);
  if (!popups && decision == NewWindow::kBlankPopup) decision = NewWindow::kBlock;
  if (decision == NewWindow::kTab && blank) decision = NewWindow::kBlock;  // a blank tab without its opener is no use
  if (decision == NewWindow::kBlock) {
    {
      auto guard = state_.lock();
      state_.stores().blocked_popups.record(tab, url, popup_clock_ms());
    }
    events_->emit_to(opener->tab.window, "browser:window-blocked", OrderedJson{{"tab", tab}, {"url", url}});
    return;
  }
  {
    // A page opening windows in a loop gets no more than six in ten seconds.
    auto guard = state_.lock();
    if (!state_.stores().popup_rate.allow("tab:" + tab, popup_clock_ms())) return;
  }
  if (decision == NewWindow::kTab) return host_.open_as_tab(tab, url, gesture);
  TabPopupRequest request{.opener = tab, .name = "Browser", .url = url, .from_popup = from_popup};
  if (auto parsed = parse_url(opener->tab.url)) {
    if (parsed->host && !parsed->host->empty()) request.name = *parsed->host;
    if (parsed->scheme.starts_with("http")) request.origin = parsed->origin() + "/";
  }
  request.blank = decision == NewWindow::kBlankPopup;
  // A blank window the user asked for stays a pop-up whatever its size: as a tab the page could not reach it.
  request.sized_only = !sign_in && !blank;
  // Without a window of its own a request the user made still opens, as a tab.
  if (!hooks_.open_popup(request) && request.sized_only) host_.open_as_tab(tab, url, gesture);
}

// ---- Pop-up windows of tabs, as the pop-up registry keeps them ----

void Popups::note(const TabPopup& popup) {
  auto guard = state_.lock();
  auto it = std::ranges::find_if(open_, [&](const TabPopup& p) { return p.number == popup.number; });
  if (it == open_.end()) {
    open_.push_back(popup);
  } else {
    *it = popup;
  }
}

void Popups::forget(const std::string& opener, uint64_t number) {
  auto guard = state_.lock();
  std::erase_if(open_, [&](const TabPopup& p) { return p.opener == opener && p.number == number; });
}

std::vector<TabPopup> Popups::list() const {
  auto guard = state_.lock();
  return open_;
}

bool Popups::is_open(const std::string& tab, uint64_t number) const {
  auto open = list();
  return std::ranges::any_of(open, [&](const TabPopup& p) { return p.opener == tab && p.number == number; });
}

bool Popups::tab_has_popup(const std::string& tab) const {
  state_.assert_held();  // the engine's lock
  return std::ranges::any_of(open_, [&](const TabPopup& p) { return p.opener == tab; });
}

std::string Popups::refusal(const std::string& tab, uint64_t number) const {
  auto id = tab + ".popup" + std::to_string(number);
  if (is_open(tab, number) && !hooks_.run_popup_script) {
    return "acting in pop-up " + id + " is not available in this version of q7 — ask the user to finish there";
  }
  return "pop-up " + id + " is closed — browser.tabs lists each tab's open pop-ups";
}

// ---- Blocked windows ----

void Popups::remember_blocked(const std::string& tab, const std::string& url) {
  constexpr uint64_t kKeep = 60000;
  constexpr size_t kPerTab = 8;
  auto guard = state_.lock();
  auto now = popup_clock_ms();
  for (auto it = remembered_.begin(); it != remembered_.end();) {
    std::erase_if(it->second, [&](const auto& entry) { return now > entry.first && now - entry.first > kKeep; });
    it = it->second.empty() ? remembered_.erase(it) : std::next(it);
  }
  auto& list = remembered_[tab];
  list.emplace_back(now, url);
  while (list.size() > kPerTab) list.pop_front();
}

std::vector<std::string> Popups::blocked(const std::string& tab) {
  auto guard = state_.lock();
  std::vector<std::string> out;
  if (auto it = remembered_.find(tab); it != remembered_.end()) {
    for (const auto& entry : it->second) out.push_back(entry.second);
  }
  return out;
}

std::vector<std::string> Popups::blocked_since(const std::string& tab, uint64_t since) {
  auto guard = state_.lock();
  return state_.stores().blocked_popups.since(tab, since);
}

}  // namespace q7::browser
