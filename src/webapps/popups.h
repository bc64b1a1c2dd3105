// Sign-in pop-up windows: the registry of open pop-ups, what their pages may do, how they show, and when they
// close (the page closes them, the user does, the opener tab closes, they leave the sign-in flow, or a pop-up
// opened blank never reaches a sign-in address).
//
// Threads: `SignInPopups` lives on the main thread; every member runs there. `close_tab_popups` and
// `close_popup_later` may be called from any thread: they only post.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webapps/pages.h"
#include "webapps/popup_host.h"
#include "webapps/store.h"

namespace q7::webapps {

struct PopupOptions {
  /// Headless: pop-ups are parked off screen and never take the focus.
  bool headless = false;
  std::chrono::milliseconds blank_wait{30000};
  std::chrono::milliseconds sweep_period{400};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

inline constexpr std::chrono::milliseconds kPageCloseDelay{150};

/// The title of a pop-up: "<host> — <label>", or "Sign in — <label>" for an address without a host.
std::string signin_popup_title(std::string_view address, std::string_view label);
/// The window's size in logical pixels: the asked size (0: none, 520 × 680) clamped to 320–1600 × 320–1200.
std::pair<int, int> popup_size(int width, int height);

class SignInPopups final : public PopupEvents, public std::enable_shared_from_this<SignInPopups> {
 public:
  /// The state and the host outlive the registry.
  SignInPopups(WebAppsState& state, PopupHost& host, PopupOptions options);
  SignInPopups(const SignInPopups&) = delete;
  SignInPopups& operator=(const SignInPopups&) = delete;

  /// Opens a pop-up for the opener tab's current new-window request; false denies the request. A pop-up asked
  /// blank while another of the same opener still waits is refused. With `sized_only`, the pop-up stays only
  /// when the page asked for a size (else the opener tab loads the address).
  bool open(const std::string& opener, const WebAppPageInfo& owner, const std::string& address, bool blank,
            bool sized_only, std::optional<uint64_t> from_popup);
  void show(uint64_t id);
  void destroy(uint64_t id);
  /// The opener's pop-ups, lowest id first.
  std::vector<uint64_t> tab_popup_ids(const std::string& opener) const;
  /// Runs a script in the helper world of the opener's pop-up `id`; an error when it is not open.
  void run_helper_script(const std::string& opener, uint64_t id, std::string_view script, PopupHost::ScriptDone done);
  /// Test hook: a trusted key press in the opener's pop-up `id`; an error when it is not open.
  std::expected<void, std::string> TEST_key(const std::string& opener, uint64_t id, std::string_view accelerator);
  /// Runs a function body in the page's own world of the opener's pop-up `id`; an error when it is not open.
  void run_page_script(const std::string& opener, uint64_t id, std::string_view script, PopupHost::ScriptDone done);
  /// Runs an expression in the frame at `path` of the opener's pop-up `id`; an error when it is not open.
  void evaluate_in_frame(const std::string& opener, uint64_t id, std::string_view path, std::string_view expression,
                         bool page_world, PopupHost::ScriptDone done);
  /// Runs a page-helper script in each of the opener's pop-ups, lowest id first.
  void run_in_tab_popups(const std::string& opener, std::string_view script);
  /// The page of one of the opener's pop-ups closed itself: the one at `href`, else the newest, closes.
  void close_at_address(const std::string& opener, const std::string& href);
  /// Closes the dead pop-ups; true while pop-ups remain.
  bool sweep();
  size_t size() const { return popups_.size(); }

  // PopupEvents
  bool popup_navigation(uint64_t id, std::string_view url) override;
  void popup_ready(uint64_t id, int width, int height) override;
  void popup_loaded(uint64_t id, std::string_view url) override;
  void popup_close_requested(uint64_t id, bool by_page) override;
  void popup_new_window(uint64_t id, std::string_view url, bool user_gesture) override;

 private:
  struct Popup {
    std::string opener;
    WebAppPageInfo owner;
    std::string address;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool agent_active = false;
    bool at_address = false;
    bool started_hidden = false;
    bool browser_opener = false;
    bool sized_only = false;
    bool latch = false;
    bool shown = false;
    bool ready = false;
    bool leaving = false;  // unsized where only a size keeps it: the address opens elsewhere
    std::pair<int, int> size{520, 680};
  };
  void post(std::function<void(SignInPopups&)> task);
  void start_sweeper();
  /// Tells the browser what the pop-up shows, so its tab's listing names it.
  void note(uint64_t id, const Popup& popup);
  /// The opener's pop-up `id` is open; else `done` is told it is closed.
  bool popup_of(const std::string& opener, uint64_t id, PopupHost::ScriptDone& done) const;

  WebAppsState& state_;
  PopupHost& host_;
  PopupOptions options_;
  std::map<uint64_t, Popup> popups_;
  // Pop-ups the engine closed for their page's window.close(), by opener: the page's own "close" message comes
  // too, and finding its pop-up gone it must not close the opener's newest one in its place.
  std::map<std::string, std::vector<std::string>> closed_by_page_;
  uint64_t last_id_ = 0;
  bool sweeping_ = false;
};

/// Decides a new-window request of the app page `tab` (or of one of its pop-ups) and, for a pop-up route, opens
/// the pop-up (whose view answers the request).
void webapp_handle_new_window(WebAppsState& state, const std::string& tab, const WebAppPageInfo& page,
                              const std::string& address, bool gesture, std::optional<uint64_t> from_popup);
/// Closes the tab's pop-ups on the main thread, lowest id first.
void close_tab_popups(WebAppsState& state, const std::string& tab);
/// 150 ms later, closes the tab's pop-up whose page is at `href`, else its newest.
void close_popup_later(WebAppsState& state, const std::string& tab, const std::string& href);

}  // namespace q7::webapps
