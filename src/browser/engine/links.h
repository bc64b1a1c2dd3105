// Opening links: in a new tab or the system browser as the link settings say, links followed from inside a
// tab, links a page sends out of its tab, links for other applications (asked, remembered per site, handed
// over), the recent links and the links and files queued for a window. Built by the engine and reached as
// `engine.links()`; it reaches the tabs only through `LinkHost`. The rules it applies are in data/link_rules.h.
//
// Threads: the requests block on the tabs and run off the main thread; `open_page_link` does not wait. The
// lists live in the browser state's stores, guarded by its mutex, which is held for list steps only, never
// across a host call, a hook, an opening or an event.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browser/data/link_rules.h"
#include "browser/engine/engine_options.h"

namespace q7::browser {

/// A link to open, and who asks.
struct LinkRequest {
  std::string url;
  std::string target = "default";  // "system", "builtin", or anything else: the settings decide
  std::optional<SessionSpec> session;
  std::string source = "ui";
  std::optional<std::string> window;
};
/// Where a followed link went: "tab" (loaded in its own tab, inside the tab's scope) or "outside" (handed to
/// `open_link`, with the new tab when one was made).
struct LinkRoute {
  std::string route;
  std::optional<TabInfo> tab;
};

/// A tab that a link comes from: its record, the key of its store and when the user last acted on its page.
struct LinkTab {
  TabInfo info;
  std::string store;
  uint64_t last_gesture = 0;
};

/// What the links ask of the tabs; the engine implements it.
class LinkHost {
 public:
  virtual ~LinkHost() = default;
  /// The tab's record; none for an unknown tab. REQUIRES: the state's lock.
  virtual std::optional<LinkTab> link_tab(const std::string& tab) = 0;
  virtual std::expected<TabInfo, std::string> open_tab(TabOpenRequest request) = 0;
  /// Loads `url` in the tab as the address field would; the address.
  virtual std::expected<std::string, std::string> load_link(const std::string& tab, const std::string& url) = 0;
  /// The user's click opened the tab: its load is one the user opened, and one download goes straight.
  virtual void grant_user_load(const std::string& tab) = 0;
  /// Runs `task` on a thread of its own while the engine lives; does not wait.
  virtual void run_async(std::function<void()> task) = 0;
};

class Links {
 public:
  /// `options` and `hooks` are the engine's, kept for its life.
  Links(BrowserState& state, LinkHost& host, const EngineOptions& options, const AppTabHooks& hooks)
      : state_(state), host_(host), options_(options), hooks_(hooks) {}

  /// Opens a link in a new tab (its info; "browser:open") or hands it to the system (none). The link is
  /// recorded among the recent links first.
  std::expected<std::optional<TabInfo>, std::string> open_link(const LinkRequest& request);
  /// Follows a link from inside a tab: in the tab's web-app or navigation scope it loads there, other web and
  /// mail links go through `open_link`. Errors "tab gone", "<url> cannot be opened" and those of the opening.
  std::expected<LinkRoute, std::string> route_link_open(const std::string& tab, const std::string& url,
                                                        const std::string& source);
  /// A link the core itself shows the user (a code host's sign-in page): web and mail links only, opened where
  /// the link settings say; a built-in opening runs in the background and falls back to the system browser.
  /// Error "only http(s) and mailto links are opened", or the system opener's.
  std::expected<void, std::string> open_link_by_policy(const std::string& url, const std::string& source);
  /// Opens a link that a tab's page sends out of the tab: links for other applications go to the external-link
  /// handling, web links open as a tab beside it (or by the link setting when it leaves the tab's scope).
  void open_page_link(const std::string& tab, const std::string& url, bool gesture = false);
  std::vector<RecentLink> recent_links();
  /// Queues links and files for the browser of a window (none: whichever window takes them) and tells the
  /// interface ("browser:incoming").
  void add_incoming(std::vector<std::string> links, std::vector<std::string> files, std::optional<std::string> window);
  /// The pending items when they are the calling window's (`browser_incoming_take`).
  IncomingItems take_incoming(const std::string& window);
  /// The interface asks to hand a link to another application: the question record.
  std::expected<OrderedJson, std::string> external_request(const std::string& url);
  /// The answer to a question: on open, the link goes to its application (`always` remembers it for the
  /// page's site). Error "the request expired — click the link again".
  std::expected<void, std::string> external_answer(const std::string& id, bool open, bool always);
  /// A page of the tab wants a link of another application opened: handed over when remembered, else asked
  /// with "browser:external". Blocking; off the main thread.
  void open_external_link(const std::string& tab, const std::string& url);

 private:
  std::expected<void, std::string> launch_external_link(const std::string& url);
  std::optional<TabInfo> tab_info(const std::string& tab);

  BrowserState& state_;
  LinkHost& host_;
  const EngineOptions& options_;
  const AppTabHooks& hooks_;
};

}  // namespace q7::browser
