// A recording `Shell` without windows on screen, for tests and `q7-harness`.
//
// Windows are labels in a list; every call that would act on the desktop is recorded as a line of text
// ("open_window main", "focus w2", "open_external https://x", "emit main menu \"settings:voice\"") that tests
// read back with `calls()`. Events also go to an optional observer as they happen.
//
// Threads: `run_on_main` queues tasks; whoever plays the main thread calls `pump` (tests, the harness loop).
// `emit_to`, `calls` and the observer are safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "shell/fake_tab_host.h"
#include "shell/shell.h"
#include "util/unique_fd.h"

namespace q7 {

class FakeShell final : public Shell {
 public:
  using EventObserver =
      std::function<void(std::string_view window, std::string_view event, const OrderedJson& payload)>;

  FakeShell();
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  void set_host(ShellHost* host) override { host_ = host; }
  Result<void> open_window(const WindowOptions& options) override;
  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  std::optional<std::string> focused_window() const override;
  void close_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void park_window(std::string_view label) override;
  void emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) override;
  void emit(std::string_view event, const OrderedJson& payload) override;
  void run_on_main(std::function<void()> task) override;
  /// Kept for `scheme_handler` (not recorded as a call). A scheme taken twice is an error.
  Result<void> register_scheme(std::string_view scheme, SchemeHandler handler) override;
  SchemeHandler scheme_handler(std::string_view scheme) const override;
  /// Kept beside the schemes under its path ("/fs/text-view"), which `scheme_handler` answers for.
  Result<void> register_interface_route(std::string_view path, SchemeHandler handler) override {
    return register_scheme(path, std::move(handler));
  }
  Result<void> open_external(std::string_view target) override;
  Result<void> show_notification(const platform::DesktopNotification& notification) override;
  void remove_notifications(const std::vector<int32_t>& ids) override;
  void reveal_window(std::string_view label) override;
  void snapshot(std::string_view label, std::function<void(Result<std::string>)> done) override;
  /// Records "snapshot_area <label> rect x,y,w,h width n" ("-" for what is absent), with " veil rects <n> tabs
  /// <ids> refuse yes|no" for an agent's picture, then answers as `snapshot`.
  void snapshot_area(std::string_view label, const SnapshotArea& area,
                     std::function<void(Result<std::string>)> done) override;
  void eval(std::string_view label, std::string_view script, std::function<void(Result<Json>)> done) override;
  std::optional<std::string> ask_save_path(std::string_view label, std::string_view suggested_name) override;
  bool confirm(std::string_view label, std::string_view title, std::string_view message,
               std::string_view confirm_label) override;
  int run() override;
  /// Browser tabs go to a recording `FakeTabHost` whose events arrive through `run_on_main`.
  browser::TabHost* tab_host() override { return &tab_host_; }
  FakeTabHost& fake_tab_host() { return tab_host_; }
  void quit(int code) override;

  // ---- Window facts and requests ----
  std::optional<WindowFacts> window_facts(std::string_view label) const override;
  std::vector<Monitor> monitors() const override;
  Result<void> request_close(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  Result<void> set_fullscreen(std::string_view label, bool on) override;
  void center_window(std::string_view label) override;
  /// Replaces the facts of an open window (focus stays the shell's own: use TEST_focus).
  void TEST_set_facts(std::string_view label, WindowFacts facts);
  void TEST_set_monitors(std::vector<Monitor> monitors);
  // ---- end of window facts and requests ----

  // ---- Native menus: kept, so tests can read what each window has (`shown_menu`) and pick items; every open
  // window has the application menu unless it has its own. Recorded, except the application menu itself:
  // "set_window_menu w2 1", "menu_checked agents_pause true", "popup_menu main 10,20" (or "... pointer"),
  // "press_keys main CmdOrCtrl+N".
  Result<void> set_app_menu(const ShellMenu& bar, MenuSource source) override;
  Result<void> set_window_menu(std::string_view label, const ShellMenu& bar) override;
  void set_menu_checked(std::string_view id, bool checked) override;
  Result<void> popup_menu(std::string_view label, const ShellMenu& menu,
                          std::optional<std::pair<double, double>> position) override;
  std::optional<Json> shown_menu(std::string_view label) const override;
  /// Picks the first item of the window's menu bar whose accelerator is the same key press.
  Result<void> press_keys(std::string_view label, std::string_view accelerator) override;
  /// Picks the item `id` of the window's menu bar as a click would; false when it shows no such enabled item.
  bool TEST_pick_menu(std::string_view label, std::string_view id);
  /// Picks the item `id` of the last popped-up menu; false when it has no such enabled item.
  bool TEST_pick_popup(std::string_view id);
  // ---- end of native menus ----

  /// Runs the queued main-thread tasks; waits up to `wait` for the first one when none is queued.
  /// Answers how many ran.
  size_t pump(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  /// A descriptor that polls readable while main-thread tasks are queued; `pump` clears it. Lets a main loop
  /// wait on its own input and on the tasks at once. Lives as long as the shell.
  int wake_fd() const { return wake_.get(); }
  void set_event_observer(EventObserver observer);
  /// Every recorded call, oldest first.
  std::vector<std::string> calls() const;
  /// What the next `ask_save_path` answers (none: the user cancels).
  void set_save_answer(std::optional<std::string> path);
  /// How the next questions of `confirm` are answered, given the message (none: the user cancels). The
  /// answer runs while the dialog would be open, so it may change files meanwhile.
  void set_confirm_answer(std::function<bool(std::string_view message)> answer);
  /// Makes `open_window` fail with `error` until cleared.
  void set_open_failure(std::optional<std::string> error);
  /// Makes `show_notification` fail with `error` until cleared.
  void set_notification_failure(std::optional<std::string> error);
  /// Plays an action on a notification as the notification service would report it.
  void TEST_notification_action(const platform::NotificationActionEvent& event);
  /// Plays a focus change as the window system would report it.
  void TEST_focus(std::string_view label);
  std::optional<int> exit_code() const;

 private:
  void record(std::string line);

  ShellHost* host_ = nullptr;
  UniqueFd wake_;  // an eventfd, counted up by `run_on_main`
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> windows_;
  std::optional<std::string> focused_;
  std::vector<std::string> calls_;
  EventObserver observer_;
  std::optional<std::string> save_answer_;
  std::function<bool(std::string_view)> confirm_answer_;
  std::optional<std::string> open_failure_;
  std::optional<std::string> notification_failure_;
  std::optional<int> exit_code_;
  std::map<std::string, WindowFacts, std::less<>> facts_;
  std::map<std::string, SchemeHandler, std::less<>> schemes_;
  std::vector<Monitor> monitors_{Monitor{0, 0, 1920, 1080}};
  struct ShownMenu {
    ShellMenu bar;
    MenuSource source = MenuSource::kApp;
  };
  // Menu bar of a window: its own, else the application menu. Holds mutex_.
  const ShownMenu* menu_of(std::string_view label) const;
  // Reports a pick of an enabled item `id` (or, with `accelerator`, of the item with that key press) of `menu`.
  bool pick(std::string_view label, const ShownMenu& menu, std::string_view id, bool by_accelerator);
  std::optional<ShownMenu> app_menu_;
  std::map<std::string, ShownMenu, std::less<>> window_menus_;
  std::optional<std::pair<std::string, ShownMenu>> popup_;
  FakeTabHost tab_host_;
};

}  // namespace q7
