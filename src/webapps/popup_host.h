// The window shell's side of sign-in pop-up windows: a window of its own, transient for the opener's application
// window, holding a web view related to the opener tab's (same session, and the page keeps `window.opener`).
//
// The pop-up registry (popups.h) decides; the shell builds, shows and closes, and reports what the pop-up's page
// does. The GTK implementation lives in src/shell/gtk; tests use a recording fake.
//
// Threads: main thread only, both ways.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace q7::webapps {

/// What a pop-up's web view reports. Implemented by the pop-up registry.
class PopupEvents {
 public:
  virtual ~PopupEvents() = default;
  /// A navigation of the pop-up's top frame starts; false cancels it.
  virtual bool popup_navigation(uint64_t id, std::string_view url) = 0;
  /// The page may be shown now; `width` and `height` are what the opener asked for (logical pixels), 0 when it
  /// asked for no size.
  virtual void popup_ready(uint64_t id, int width, int height) = 0;
  /// A load started or finished at `url`, or the page's title changed.
  virtual void popup_loaded(uint64_t id, std::string_view url) = 0;
  /// The user closed the window (`by_page` false) or the page called `window.close()` (true).
  virtual void popup_close_requested(uint64_t id, bool by_page) = 0;
  /// The pop-up's page asks for a new window; decided as if its opener tab had asked.
  virtual void popup_new_window(uint64_t id, std::string_view url, bool user_gesture) = 0;
};

struct PopupWindowSpec {
  uint64_t id = 0;
  std::string opener;                  // the opener tab
  std::optional<uint64_t> from_popup;  // the pop-up whose page asked, when one did
  std::string title;
};

/// How a pop-up shows: its size in logical pixels, whether it takes the focus, and the application window that
/// asks for the user's attention meanwhile.
struct PopupShow {
  int width = 520;
  int height = 680;
  bool activate = false;
  bool headless = false;  // parked off screen, never focused
  std::optional<std::string> attention;
};

class PopupHost {
 public:
  virtual ~PopupHost() = default;
  /// The events outlive the host's last report; null stops them.
  virtual void set_events(PopupEvents* events) = 0;
  /// Builds the pop-up, hidden; its web view becomes the answer of the new-window request that is being
  /// decided. REQUIRES: inside that request of the opener tab (or of `from_popup`). Error: "the opener tab is
  /// gone", or the web engine's text.
  virtual std::expected<void, std::string> create_popup(const PopupWindowSpec& spec) = 0;
  virtual void show_popup(uint64_t id, const PopupShow& how) = 0;
  /// Closes the web view and destroys the window; unknown ids do nothing.
  virtual void destroy_popup(uint64_t id) = 0;
  virtual void set_popup_title(uint64_t id, std::string_view title) = 0;
  /// The address the pop-up shows, empty when it cannot tell.
  virtual std::string popup_address(uint64_t id) const = 0;
  /// The title of the pop-up's page, empty when it has none.
  virtual std::string popup_title(uint64_t /*id*/) const { return {}; }
  /// The window and the web view in it still exist.
  virtual bool popup_alive(uint64_t id) const = 0;
  /// Runs a script in the pop-up page's helper world (the one its opener tab's helper lives in); `done` gets
  /// the JSON text of its value, none when it threw, or an error text. Default: not possible.
  using ScriptDone = std::function<void(std::expected<std::optional<std::string>, std::string>)>;
  virtual void run_helper_script(uint64_t /*id*/, std::string_view /*script*/, ScriptDone done) {
    done(std::unexpected(std::string("scripts in pop-ups are not available in this version of q7")));
  }
  /// Test hook: a trusted key press (`accelerator` in GTK's form) in the pop-up's web view.
  virtual std::expected<void, std::string> TEST_key(uint64_t /*id*/, std::string_view /*accelerator*/) {
    return std::unexpected(std::string("keys in pop-ups are not available in this version of q7"));
  }
  /// Runs a function body in the pop-up page's own world, top document (a promise it returns is awaited);
  /// `done` as for `run_helper_script`. Default: not possible.
  virtual void run_page_script(uint64_t /*id*/, std::string_view /*script*/, ScriptDone done) {
    done(std::unexpected(std::string("scripts in pop-ups are not available in this version of q7")));
  }
  /// Runs an expression in the frame at `path` ("0.1") under the pop-up's top frame: in the page's own world
  /// when `page_world`, else in a script world made for this one call (never the helper's); a promise is
  /// waited for. `done` as for `run_helper_script`. Default: not possible.
  virtual void evaluate_in_frame(uint64_t /*id*/, std::string_view /*path*/, std::string_view /*expression*/,
                                 bool /*page_world*/, ScriptDone done) {
    done(std::unexpected(std::string("frames of pop-ups are not available in this version of q7")));
  }
  /// Whether the application window has the input focus; none when it is not open.
  virtual std::optional<bool> window_focused(std::string_view window) const = 0;
  virtual bool any_window_focused() const = 0;
};

}  // namespace q7::webapps
