// Pop-up windows and new windows of tabs: what becomes of a page's request for a window (a tab beside it, a
// pop-up window of the web-app area's, the external-link handling, or blocked and remembered), the pop-up
// windows kept open, and why agents cannot act in one. Built by the engine and reached as `engine.popups()`;
// it reaches the tabs only through `PopupHost`, the web-app area's windows through the engine's app hooks.
//
// Threads: the open and blocked lists are guarded by the browser state's mutex, held for list steps only,
// never across a host call, a hook or an event. `handle_new_window` runs on the main thread, inside the host's
// request; the rest on any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/data/records.h"
#include "browser/data/state.h"
#include "core/command.h"

namespace q7::browser {

struct AppTabHooks;

/// A browser tab's request for a window of its own, as the pop-up windows take it.
struct TabPopupRequest {
  std::string opener;                 // the tab
  std::string name;                   // the opener's host, or "Browser"
  std::optional<std::string> origin;  // the opener's origin and "/", for http(s) openers only
  std::string url;
  bool blank = false;                  // opened without the user's action: hidden until it reaches a sign-in page
  bool sized_only = false;             // stays a pop-up only when the page asked for a size; else it opens as a tab
  std::optional<uint64_t> from_popup;  // the pop-up whose page asked
};

/// One open pop-up window of a tab.
struct TabPopup {
  std::string opener;
  uint64_t number = 0;
  std::string url;
  std::string title;
  /// The id agents read: the tab's id, ".popup" and the number.
  std::string id() const { return opener + ".popup" + std::to_string(number); }
};

/// The tab that asks for a window, and whether its request counts as the user's.
struct PopupOpener {
  TabInfo tab;
  bool gesture = false;
};

/// What the pop-up windows ask of the tabs; the engine implements it.
class PopupHost {
 public:
  virtual ~PopupHost() = default;
  /// The tab's record, with `gesture` (the page's claim) or a recent action of the user in it, but never while
  /// q7's own script acts in its page (or its pop-up `from_popup`'s). None for an unknown tab. REQUIRES: the lock.
  virtual std::optional<PopupOpener> popup_opener(const std::string& tab, std::optional<uint64_t> from_popup,
                                                  bool gesture) = 0;
  /// Hands a link of another application to the external-link handling; does not wait.
  virtual void open_external(const std::string& tab, const std::string& url) = 0;
  /// Opens `url` as a tab beside the tab (`open_page_link`); does not wait.
  virtual void open_as_tab(const std::string& tab, const std::string& url, bool gesture) = 0;
};

class Popups {
 public:
  /// `hooks` are the engine's, kept for its life.
  Popups(BrowserState& state, std::shared_ptr<EventSink> events, PopupHost& host, const AppTabHooks& hooks)
      : state_(state), events_(std::move(events)), host_(host), hooks_(hooks) {}

  /// Decides a tab's request for a new window; `from_popup` names the tab's pop-up whose page asked. A pop-up
  /// window that opens answers the request.
  void handle_new_window(const std::string& tab, const std::string& url, bool gesture,
                         std::optional<uint64_t> from_popup);

  /// The pop-up windows kept open, by the pop-up registry.
  void note(const TabPopup& popup);
  void forget(const std::string& opener, uint64_t number);
  /// Every open pop-up window, in the order they opened.
  std::vector<TabPopup> list() const;
  bool is_open(const std::string& tab, uint64_t number) const;
  /// Whether a pop-up window of the tab is open. REQUIRES: the lock.
  bool tab_has_popup(const std::string& tab) const;
  /// Why agents cannot act in the tab's pop-up `number`: it is closed, or acting in pop-ups is not available.
  std::string refusal(const std::string& tab, uint64_t number) const;

  /// Keeps the address of a pop-up the web-app area blocked for the tab (at most 8 a tab, each for 60000 ms).
  void remember_blocked(const std::string& tab, const std::string& url);
  std::vector<std::string> blocked(const std::string& tab);
  /// The addresses of the windows the tab's page (or its pop-ups' pages) asked for and the browser refused since
  /// `since` (ms since 1970), oldest first.
  std::vector<std::string> blocked_since(const std::string& tab, uint64_t since);

 private:
  BrowserState& state_;
  std::shared_ptr<EventSink> events_;
  PopupHost& host_;
  const AppTabHooks& hooks_;
  std::vector<TabPopup> open_ Q7_GUARDED_BY(state_.mutex());
  // Tab → (at, address).
  std::map<std::string, std::deque<std::pair<uint64_t, std::string>>> remembered_ Q7_GUARDED_BY(state_.mutex());
};

}  // namespace q7::browser
