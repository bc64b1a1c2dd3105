// The window shell: windows with web views, the page-to-core command bridge, events to pages, the opener.
//
// The areas and the application core talk to windows only through `Shell`; the one real implementation lives in
// src/shell/gtk (GTK 3 + WebKitGTK), the only place with GTK or WebKit headers. Tests and `q7-harness` use the
// recording `FakeShell` (shell/fake_shell.h).
//
// Threads: every `Shell` method runs on the main thread (the thread of `run`), except `run_on_main`,
// `emit_to` and `emit`, which may be called from any thread. `ShellHost` callbacks come on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command.h"
#include "core/window_options.h"
#include "platform/notifications.h"
#include "shell/menu_model.h"
#include "util/error.h"
#include "util/json.h"

namespace q7 {

namespace browser {
class TabHost;
}
namespace webapps {
class PopupHost;
}

/// Which part of a window's page a snapshot shows, in logical pixels, and how wide the picture is.
struct SnapshotArea {
  struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
  };
  /// Absent: the whole visible page.
  std::optional<Rect> rect;
  /// Absent: the page's own pixel size; else scaled to this width, keeping the proportions.
  std::optional<double> width;
  /// Browser tabs whose pages are painted over where they show (an agent's picture of pages it may not see).
  std::vector<std::string> veiled_tabs;
  /// Parts of the page painted over too (the views around those pages, as the page lays them out).
  std::vector<Rect> veiled_rects;
  /// Refuse the picture when a page of `veiled_tabs` is on screen, instead of painting it over.
  bool refuse_veiled = false;
};

/// The refusal of a picture that would show a page agents may not see (`SnapshotArea::refuse_veiled`).
inline constexpr std::string_view kVeiledPictureError =
    "the window shows a page the user does not share with agents, so it was not pictured — ask the user, or picture "
    "a window that does not show it";

/// Answers one page call exactly once, from any thread.
using PageReply = std::function<void(CommandResult)>;

/// One call of a page to the core, as the shell delivers it.
struct PageCall {
  /// Label of the window whose web view called.
  std::string window;
  /// Origin of the calling page ("q7app://app" for the built-in interface, "https://example.com" for others).
  std::string origin;
  std::string name;
  Json args;
  /// Turns a channel argument ({"$chan": 7} or the shell's own form) into a channel back to the page.
  std::function<std::shared_ptr<Channel>(const Json& value)> channel;
  /// `args` with their members in the order the page wrote them; null when the shell did not keep it.
  std::shared_ptr<const OrderedJson> written_args;
};

/// One request of a page of the interface to a custom scheme, as the shell delivers it.
struct SchemeRequest {
  /// Label of the window whose web view sent it.
  std::string window;
  /// "GET", "HEAD", ...
  std::string method;
  /// The whole address ("q7asset://localhost/%2Fhome%2Fa.png?v=2").
  std::string uri;
  /// In the order sent; names as sent (compare them ignoring ASCII case).
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The answer to a scheme request. The headers go out in this order (Content-Type among them).
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// Takes the answer of one scheme request. Call it exactly once, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
/// Called for each request (main thread); it must return at once and may answer later, from another thread.
using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder respond)>;

/// What the shell can tell about one window; each fact is none when it cannot be read.
/// Positions and sizes are physical pixels (logical pixels times `scale`).
struct WindowFacts {
  std::optional<std::string> title;
  std::optional<bool> focused;
  std::optional<bool> visible;
  std::optional<bool> minimized;
  std::optional<bool> fullscreen;
  std::optional<int32_t> x, y;
  std::optional<uint32_t> width, height;
  std::optional<double> scale;
};

/// A monitor, in physical pixels.
struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

/// `kOpened`: the window and its web view were built; `kRetitled`: its title changed; `kInterfaceLoaded`: its
/// interface page finished loading; `kPageReplaced`: a new page began to load in place of its interface page (a
/// reload); `kPageEnded`: the web process of its interface page ended (the window stays).
enum class WindowEventKind {
  kFocused,
  kUnfocused,
  kCloseRequested,
  kDestroyed,
  kOpened,
  kRetitled,
  kInterfaceLoaded,
  kPageReplaced,
  kPageEnded,
};

/// What the shell reports to the application. Implemented by the application core.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  /// A page called a command; `reply` may be called later, from any thread.
  virtual void on_page_call(PageCall call, PageReply reply) = 0;
  virtual void on_window_event(const std::string& label, WindowEventKind kind) = 0;
  /// Files dropped from outside onto a window.
  virtual void on_files_dropped(const std::string& label, const std::vector<std::string>& paths) = 0;
  /// A second launch forwarded its arguments (program path first) and working folder.
  virtual void on_second_launch(const std::vector<std::string>& args, const std::string& cwd) = 0;
  /// The user acted on one of q7's desktop notifications ("tap": a click on the notification itself).
  virtual void on_notification_action(const platform::NotificationActionEvent& /*event*/) {}
  /// The user picked a menu item (by click or accelerator) in window `label`: `id` is the item's id, `source`
  /// the menu it belongs to. Standard entries are carried out by the shell and not reported.
  virtual void on_menu_event(const std::string& /*label*/, MenuSource /*source*/, const std::string& /*id*/) {}
  /// The window's close button was pressed while no page answers close requests (its page is gone, loading or
  /// stuck): true lets the window close. The host asks first when it holds work of that window.
  virtual bool may_close_unanswered(const std::string& /*label*/) { return true; }
};

class Shell {
 public:
  virtual ~Shell() = default;

  /// Must be called before `run` and before any window opens. The host outlives the shell's loop.
  virtual void set_host(ShellHost* host) = 0;

  /// Builds a window and its web view. Failure: the shell's error text. A label already open is an error.
  virtual Result<void> open_window(const WindowOptions& options) = 0;
  /// Labels of the open windows, in the order they were opened.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(std::string_view label) const = 0;
  /// The window that has the input focus, if any.
  virtual std::optional<std::string> focused_window() const = 0;
  /// Destroys a window (the host gets kDestroyed). Unknown labels are ignored.
  virtual void close_window(std::string_view label) = 0;
  /// Unminimizes and focuses; failures are ignored.
  virtual void focus_window(std::string_view label) = 0;
  /// Moves a window far off screen and keeps it unfocused (headless windows).
  virtual void park_window(std::string_view label) = 0;

  /// Sends an event to the pages of one window. Any thread. Unknown labels drop it.
  virtual void emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) = 0;
  /// Sends an event to the pages of every window. Any thread.
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;

  /// Runs `task` on the main thread, soon. Any thread.
  virtual void run_on_main(std::function<void()> task) = 0;
  /// True on the main thread while it runs the shell's loop. Any thread. A caller there that would post to the
  /// main thread and wait for the answer does the work at once instead, rather than wait on itself.
  virtual bool on_main_thread() const { return false; }

  /// Serves the custom scheme `scheme` to the interface's web views only (browser tabs and web apps never
  /// reach it). Call before the first window opens. Failure: the scheme is taken, or the shell has no web views.
  virtual Result<void> register_scheme(std::string_view /*scheme*/, SchemeHandler /*handler*/) {
    return std::unexpected(Error{ErrorCode::kUnavailable, "custom schemes are not served by this window shell"});
  }
  /// The handler registered for `scheme`, for automation and tests to play requests; empty when none.
  virtual SchemeHandler scheme_handler(std::string_view /*scheme*/) const { return {}; }
  /// Serves one path of the interface's own origin ("/fs/text-view", any query) to its web views, in place of the
  /// interface's files: what the page reads there is same-origin data, out of reach of other origins' scripts.
  /// Call before the first window opens. Failure: the path is taken, or the shell has no web views.
  virtual Result<void> register_interface_route(std::string_view /*path*/, SchemeHandler /*handler*/) {
    return std::unexpected(Error{ErrorCode::kUnavailable, "interface routes are not served by this window shell"});
  }

  /// Opens an address or path with the system's default handler (a folder opens in the file manager).
  /// Never through a shell command line. Failure: the system's error text.
  virtual Result<void> open_external(std::string_view target) = 0;

  // --- Desktop notifications and bringing a window back.
  /// Shows a desktop notification, replacing the one shown under the same id. Actions on it reach the host's
  /// `on_notification_action`. Failure: the notification service's error text.
  virtual Result<void> show_notification(const platform::DesktopNotification& notification) = 0;
  /// Withdraws shown notifications; ids never shown and failures are ignored.
  virtual void remove_notifications(const std::vector<int32_t>& ids) = 0;
  /// Unminimizes and shows a window without giving it the focus; unknown labels are ignored.
  virtual void reveal_window(std::string_view label) = 0;

  /// A PNG image of what the window's web view shows. `done` runs on the main thread.
  virtual void snapshot(std::string_view label, std::function<void(Result<std::string>)> done) = 0;
  /// A PNG image of part of the page, scaled (`area`); a shell that cannot crop or scale shows the whole page.
  virtual void snapshot_area(std::string_view label, const SnapshotArea& area,
                             std::function<void(Result<std::string>)> done) {
    (void)area;
    snapshot(label, std::move(done));
  }

  /// Runs `script` as the body of an async function in the window's page and hands back the JSON of what it
  /// returns, awaited (tests and automation).
  virtual void eval(std::string_view label, std::string_view script, std::function<void(Result<Json>)> done) = 0;

  /// Shows the Save dialog owned by the window; none when cancelled. Main thread; runs a nested loop.
  virtual std::optional<std::string> ask_save_path(std::string_view label, std::string_view suggested_name) = 0;

  /// Asks a yes/no question in a modal message dialog owned by the window, with the buttons `confirm_label`
  /// and "Cancel"; true only for the confirming button. Main thread; runs a nested loop.
  virtual bool confirm(std::string_view label, std::string_view title, std::string_view message,
                       std::string_view confirm_label) = 0;

  // ---- Window facts and requests (window commands, new windows, the quit confirmation) ----
  // Main thread. The defaults answer "cannot be read" / do nothing, for shells without a window system.

  /// Facts of one window; none when no window has that label.
  virtual std::optional<WindowFacts> window_facts(std::string_view /*label*/) const { return std::nullopt; }
  /// The host of browser tabs shown in this shell's windows; none when the shell shows no tabs.
  virtual browser::TabHost* tab_host() { return nullptr; }
  /// The host of web apps' sign-in pop-up windows; none when the shell opens no such windows.
  virtual webapps::PopupHost* popup_host() { return nullptr; }
  /// The monitors; empty when they cannot be read.
  virtual std::vector<Monitor> monitors() const { return {}; }
  /// Asks a window to close, as the user's close button does. Failure: the shell's error text.
  virtual Result<void> request_close(std::string_view label) {
    close_window(label);
    return {};
  }
  /// Whether the window's page answers its close requests: while it does, a close request (the title bar's
  /// button, `request_close`) reaches the page as the event "window:close-requested" and the page ends the window
  /// itself. A new page load clears it. No effect in shells without close requests.
  virtual void set_close_answered(std::string_view /*label*/, bool /*on*/) {}
  /// Unminimizes without focusing; failures are ignored.
  virtual void unminimize_window(std::string_view /*label*/) {}
  /// Enters or leaves full screen. Failure: the shell's error text.
  virtual Result<void> set_fullscreen(std::string_view /*label*/, bool /*on*/) {
    return std::unexpected(Error{ErrorCode::kUnavailable, "full screen is not available"});
  }
  /// Centres a window on its monitor; failures are ignored.
  virtual void center_window(std::string_view /*label*/) {}
  // ---- end of window facts and requests ----

  // ---- The shell's own window and web-view operations that pages may call ----
  /// Runs "window|<name>", "webview|<name>", "dialog|<name>" or "app|shell_version" (the grant was checked
  /// before) on window `label`;
  /// none when this shell has no such operation. Positions and sizes are physical pixels. Dialogs are modal
  /// (a nested loop). Main thread.
  virtual std::optional<CommandResult> page_window_operation(std::string_view /*label*/, std::string_view /*op*/,
                                                             const Json& /*args*/) {
    return std::nullopt;
  }

  // ---- Native menus ----
  // Main thread. The defaults (shells without a window system) show nothing and answer "not available".

  /// Gives `bar` as the menu bar, with its items' accelerators, to every window opened so far and every window
  /// opened later, except windows that have a menu of their own (`set_window_menu`), hidden and undecorated
  /// ones; picks are reported with `source`. The application's menu (`source` kApp) is not shown: the interface
  /// shows it itself; only its accelerators act. A page's menu is shown. An empty bar removes it.
  virtual Result<void> set_app_menu(const ShellMenu& /*bar*/, MenuSource /*source*/) { return menus_unavailable(); }
  /// Shows `bar` as the menu bar of window `label` only, in place of the application menu. Failure: no such
  /// window.
  virtual Result<void> set_window_menu(std::string_view /*label*/, const ShellMenu& /*bar*/) {
    return menus_unavailable();
  }
  /// Sets the check mark of every shown check item whose id is `id`, in every window's menu bar.
  virtual void set_menu_checked(std::string_view /*id*/, bool /*checked*/) {}
  /// Pops `menu` up over window `label` at `position` (logical pixels of the page, from the web view's top left corner)
  /// or, when none, at the pointer; returns at once, the pick comes as a page-menu event. Failure: no such window.
  virtual Result<void> popup_menu(std::string_view /*label*/, const ShellMenu& /*menu*/,
                                  std::optional<std::pair<double, double>> /*position*/) {
    return menus_unavailable();
  }
  /// The menu bar window `label` has, as {"shown": whether it is on screen, "entries": `shell_menu_json`}, for
  /// tests and automation; none without one.
  virtual std::optional<Json> shown_menu(std::string_view /*label*/) const { return std::nullopt; }
  /// Sends window `label` a key press of an accelerator text ("CmdOrCtrl+Shift+N") as the keyboard would while
  /// the user types into its page (the page sees it first); for tests and automation. Failure: no such window, an
  /// unreadable text.
  virtual Result<void> press_keys(std::string_view /*label*/, std::string_view /*accelerator*/) {
    return menus_unavailable();
  }
  // ---- end of native menus ----

  /// Runs the event loop until `quit`; answers the exit code.
  virtual int run() = 0;
  /// Ends the loop with `code`.
  virtual void quit(int code) = 0;

 protected:
  static Result<void> menus_unavailable() {
    return std::unexpected(Error{ErrorCode::kUnavailable, "menus are not shown by this window shell"});
  }
};

}  // namespace q7
