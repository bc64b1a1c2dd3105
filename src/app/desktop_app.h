// The desktop application: the areas' records and commands behind the router, the setup step, the window
// events and the settings links. Works with any `Shell`: the GTK shell in `q7-desktop`, the recording fake in
// tests and `q7-harness`.
//
// Threads: constructed, set up and called back on the main thread. The router's spawned commands answer from
// runtime threads through the reply the shell gave.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/areas.h"
#include "app/router.h"
#include "app/shell_resources.h"
#include "app/state_registry.h"
#include "config/config.h"
#include "shell/shell.h"
#include "stores/set_aside_notices.h"

namespace q7 {

/// The error a command gets when its page is not q7's own interface.
std::string foreign_origin_refusal(std::string_view command, std::string_view origin);

/// Headless adaptation of the configured windows: far off screen (-30000, -30000), hidden, unfocused, not
/// maximized or full screen, and the size of `headless_size` ("1280x720", spaces allowed around the numbers)
/// when it reads.
void adapt_windows_for_headless(AppConfig& config, std::optional<std::string_view> headless_size);

/// Reads "<width>x<height>"; none when either side is not a number or there is no lower-case "x".
std::optional<std::pair<double, double>> parse_headless_size(std::string_view text);

class DesktopApp final : public ShellHost {
 public:
  /// Takes the configured windows out of `config` (the first becomes the main window's configuration), creates
  /// and registers every area's record in its fixed order and fills the router. Registers itself as the
  /// shell's host.
  DesktopApp(Shell& shell, AppConfig config);
  ~DesktopApp() override;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  /// The one-time setup step: headless marker, tool-PATH warm-up thread, the areas' start-up work, the main
  /// window, and the setup duration. A main window that cannot open is reported on standard error.
  Result<void> setup();

  /// Opens the window "main" from the kept configuration; nothing when it is open already.
  /// Failure: "no main window in the config", or the shell's error text.
  Result<void> open_main_window();

  /// Opens another window; in headless mode it is parked off screen and the marker is rewritten.
  Result<void> open_window(const WindowOptions& options);

  /// Handles a deep-link payload (a JSON array of URL texts): each settings link becomes a "menu" event to the
  /// window application actions go to.
  void open_settings_route(std::string_view payload_text);

  /// Handles the command line of the first launch or a forwarded one: a single deep link argument of a claimed
  /// scheme is treated as a deep-link event. Answers true when it was one.
  bool handle_deep_link_args(const std::vector<std::string>& args);

  /// Handles the command line of the first launch: a deep link, or else paths to open, handed to `window`.
  void handle_launch_args(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& window = "main");

  void on_page_call(PageCall call, PageReply reply) override;
  void on_window_event(const std::string& label, WindowEventKind kind) override;
  void on_files_dropped(const std::string& label, const std::vector<std::string>& paths) override;
  /// Asks before a window whose page is gone closes with unsaved texts the core holds for it.
  bool may_close_unanswered(const std::string& label) override;
  void on_second_launch(const std::vector<std::string>& args, const std::string& cwd) override;
  void on_notification_action(const platform::NotificationActionEvent& event) override;
  /// Application-menu picks run as `app_menu_pick`; picks in a menu a page showed go to that window's pages as
  /// the event "menu:activated" with the item's id.
  void on_menu_event(const std::string& label, MenuSource source, const std::string& id) override;

  const Router& router() const { return router_; }
  const StateRegistry& states() const { return states_; }
  std::shared_ptr<EventSink> events() const { return events_; }
  const AppConfig& config() const { return config_; }

 private:
  void run_shell_operation(const PageCall& call, const PageReply& reply);
  // "plugin:opener|reveal_item_in_dir": the file manager shows the item selected.
  CommandResult reveal_item(const Json& args);
  void write_marker();
  // Shows the application menu as the windows' menu bar and keeps its check marks in step (not headless).
  void show_app_menu();

  Shell& shell_;
  AppConfig config_;
  std::optional<WindowOptions> main_window_;
  bool path_warm_up_started_ = false;
  std::shared_ptr<EventSink> events_;
  // Stores set aside during this run, for the windows; the watch is in place before any area reads a store.
  std::shared_ptr<SetAsideNotices> set_asides_;
  SetAsideWatch set_aside_watch_;
  StateRegistry states_;
  Router router_;
  std::unique_ptr<AreaSetup> areas_;
  std::vector<WindowHook> close_hooks_;
  // Images, menus and tray icons that pages made through the shell's own operations.
  ShellResources shell_resources_;
};

}  // namespace q7
