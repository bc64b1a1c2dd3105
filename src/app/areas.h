// How the areas plug into the desktop application: their state records, command tables and window hooks.
//
// `register_areas` (areas.cc) is the one place that lists them; both `q7-desktop` and `q7-harness` call it, so
// an area registered there is reachable from the interface and from harness scripts alike.
//
// Threads: everything here runs once, on the main thread, before the first command arrives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/router.h"
#include "app/state_registry.h"
#include "core/command.h"

namespace q7 {

class Shell;

/// The steps a destroyed window goes through, in this order (areas that are not registered are skipped).
enum class CloseStep {
  kProjects = 1,
  kTerminals,
  kDrops,
  kUnsaved,
  kForge,
  kBrowser,
  kControl,
  kVoice,
  kWorkspaces,
  kQuit,
};

using WindowHook = std::function<void(const std::string& window)>;
/// A window's interface page went while the window stays: replaced by a new load (`ended` false) or its web
/// process ended (`ended` true; a new load follows).
using PageHook = std::function<void(const std::string& window, bool ended)>;
using DropHook = std::function<void(const std::string& window, const std::vector<std::string>& paths)>;
/// A command line handed to the application (program first), its working folder and the window it goes to.
using LaunchHook =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd, const std::string& window)>;

class AreaSetup {
 public:
  AreaSetup(StateRegistry& states, Router& router, std::shared_ptr<EventSink> events, Shell& shell)
      : states_(states), router_(router), events_(std::move(events)), shell_(shell) {}

  /// Registers an area's state record under its type name and answers it.
  template <class T>
  std::shared_ptr<T> record(std::string name, std::shared_ptr<T> value) {
    return states_.add(std::move(name), std::move(value));
  }
  /// Registers an empty record for an area that is not built yet.
  void placeholder(std::string name) { states_.add_placeholder(std::move(name)); }
  /// Adds an area's commands to the router.
  void commands(CommandTable table) { router_.add(std::move(table)); }
  /// Runs `hook` when a window is destroyed, at its step of the clean-up order.
  void on_window_destroyed(CloseStep step, WindowHook hook) { close_hooks_.push_back({step, std::move(hook)}); }
  /// Runs `hook` when a window's interface page goes while the window stays (a reload, its process ended).
  void on_page_gone(PageHook hook) { page_hooks_.push_back(std::move(hook)); }
  /// Runs `hook` when files are dropped onto a window from outside.
  void on_files_dropped(DropHook hook) { drop_hooks_.push_back(std::move(hook)); }
  /// Runs `hook` with the command line of the first launch (after the main window opened) and of every
  /// second launch that is not a deep link.
  void on_launch(LaunchHook hook) { launch_hooks_.push_back(std::move(hook)); }
  /// Runs `hook` once during the setup step, before the main window opens (an area's own start-up work, such
  /// as starting an endpoint). It must not block.
  void on_start(std::function<void()> hook) { start_hooks_.push_back(std::move(hook)); }
  /// Runs `hook` first when the app is destroyed: an area stops its timers there, so that none fires into an app
  /// that is going.
  void on_teardown(std::function<void()> hook) { teardown_hooks_.push_back(std::move(hook)); }

  StateRegistry& states() { return states_; }
  /// Broadcast events to pages; safe to keep and use from any thread.
  std::shared_ptr<EventSink> events() { return events_; }
  Shell& shell() { return shell_; }

  /// The close hooks in clean-up order (stable for hooks of one step).
  std::vector<WindowHook> close_hooks() const;
  const std::vector<DropHook>& drop_hooks() const { return drop_hooks_; }
  const std::vector<PageHook>& page_hooks() const { return page_hooks_; }
  const std::vector<LaunchHook>& launch_hooks() const { return launch_hooks_; }
  const std::vector<std::function<void()>>& start_hooks() const { return start_hooks_; }
  const std::vector<std::function<void()>>& teardown_hooks() const { return teardown_hooks_; }

 private:
  StateRegistry& states_;
  Router& router_;
  std::shared_ptr<EventSink> events_;
  Shell& shell_;
  std::vector<std::pair<CloseStep, WindowHook>> close_hooks_;
  std::vector<DropHook> drop_hooks_;
  std::vector<PageHook> page_hooks_;
  std::vector<LaunchHook> launch_hooks_;
  std::vector<std::function<void()>> start_hooks_;
  std::vector<std::function<void()>> teardown_hooks_;
};

/// Registers every area, records first in their fixed order. Defined in areas.cc.
void register_areas(AreaSetup& setup);

}  // namespace q7
