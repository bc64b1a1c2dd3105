// Application windows as the interface sees them: the window-label rule, opening further windows, the window
// commands (`window_*`), the application menu's commands (`app_menu_items`, `app_menu_pick`) and the choice of
// the window under a screen point.
//
// Threads: the command bodies and `open_app_window` run on the main thread (they call the shell);
// `WindowsArea` members are shared records that guard themselves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_menu.h"
#include "app/quit.h"
#include "app/window_state.h"
#include "core/command.h"
#include "shell/shell.h"

namespace q7 {

/// 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_", and not the reserved "_closed".
bool is_valid_window_label(std::string_view label);

/// The label made up for a window opened without one: "w", the time in milliseconds in lower-case hex, the
/// counter in decimal ("w18bcfe568000" for 1,700,000,000,000 ms and 0).
std::string generated_window_label(uint64_t now_ms, uint64_t counter);

/// Options of a new window; every member optional.
struct NewWindowOptions {
  std::optional<std::string> label;
  std::optional<Json> init;  // start-up data its page fetches once with `window_init`; null counts as absent
  std::optional<double> x;   // logical pixels; x and y take effect only together
  std::optional<double> y;
  std::optional<bool> focus;  // false: the window does not take the focus
};

/// Reads the options from an object (unknown keys ignored) or an array [label, init, x, y, focus] of at most five
/// members; null means all absent. Error: the reader's text.
std::expected<NewWindowOptions, std::string> read_new_window_options(const Json& value);

/// True when (x, y), physical pixels, lies on some monitor: up to 16 pixels above or left of it, and more than
/// 64 pixels inside its right and bottom edges.
bool position_on_some_monitor(int32_t x, int32_t y, const std::vector<Monitor>& monitors);

/// Centres a window just built when its position lies on no monitor; nothing when either cannot be read.
void keep_window_on_screen(Shell& shell, const std::string& label);

/// A window's rectangle in logical units, for the hit test of `window_at`.
struct WindowRect {
  std::string label;
  double x = 0, y = 0, width = 0, height = 0;
};

/// The window under (x, y), other than `caller`: the most recently focused of the hits, then the smaller label.
std::optional<std::string> choose_window_at(const std::vector<WindowRect>& rects,
                                            const std::vector<std::string>& focus_order, std::string_view caller,
                                            double x, double y);

/// What the window commands and the menu picks work with.
struct WindowsArea {
  Shell& shell;
  std::shared_ptr<WindowState> windows;
  std::shared_ptr<QuitFlow> quit;
  std::shared_ptr<AppMenu> menu;
  /// Pauses every agent when they run, else resumes them (the menu's check mark follows through the control
  /// area). Empty while there is no control area.
  std::function<void()> toggle_agents_pause;
  /// Wakes the update schedule for a check at once. Empty while there is no update area.
  std::function<void()> wake_update_check;
  /// The browser tabs whose pages agents may not see. Empty while there is no browser.
  std::function<std::vector<std::string>()> tabs_hidden_from_agents;
};

/// Opens an application window with the interface page: 1280 × 820, at least 640 × 480, titled "q7". Placed at
/// (x, y) when both are given, else 28 logical pixels right of and below the focused window, else where the
/// system puts it; centred when it would open off every monitor. Headless: hidden, parked off screen, never
/// focused, and listed in the headless marker. Answers the label. Errors: "invalid window label: <label>",
/// "window <label> already exists", "cannot create window: <shell's text>".
std::expected<std::string, std::string> open_app_window(WindowsArea& area, const NewWindowOptions& options);

/// Runs a menu item: "quit" starts the flush round; "new_window" and "new_window_2" open a window; "agents_pause"
/// toggles the agents' pause; the forwarded ids go to the menu target window as the event "menu" (after moving
/// the stage-mode check mark, and waking the update check for "check_updates"). Other ids are ignored.
void app_menu_pick(WindowsArea& area, std::string_view id);

/// The commands whose names begin with "window_" or "app_menu_".
CommandTable window_commands(std::shared_ptr<WindowsArea> area);

}  // namespace q7
