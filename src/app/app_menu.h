// The application menu: one model of six submenus ("q7", "File", "Edit", "View" with "Stage" inside, "Window",
// "Help"), built once. The interface lists its items (`app_menu_items`) and shows them under a menu button of its
// own, and runs one through `app_menu_pick` (windows.h); the desktop application also shows it as the native menu
// bar of its windows (`shell_menu`), whose picks and accelerators take the same road. Only the check marks
// change after the build; a check observer hears each change.
//
// Threads: any thread; the check marks are behind the menu's own lock, held only to read or set them. The
// observer runs on the thread that changed a mark, after the lock is released.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/menu_model.h"
#include "util/json.h"
#include "util/mutex.h"

namespace q7 {

/// One listed item: the text of the submenu that directly holds it, its id and text, and its check mark (none
/// for a plain item).
struct AppMenuItem {
  std::string section;
  std::string id;
  std::string label;
  std::optional<bool> checked;
  bool operator==(const AppMenuItem&) const = default;
};

class AppMenu {
 public:
  /// The menu as built, without the items this build cannot carry out (is_left_out_menu_id): "Fit to Window"
  /// checked; "Scrollable Stage", "Free Layout" and "Pause All Agents" not.
  AppMenu();

  /// Every plain and check item, depth first in menu order ("Edit" holds none of them).
  std::vector<AppMenuItem> items() const;
  /// Checks exactly the stage-mode item whose id equals `id` (none when no id matches).
  void set_stage_mode_checks(std::string_view id);
  /// The check mark of "Pause All Agents".
  void set_agents_paused(bool paused);
  /// The six submenus as the shell shows them, with the current check marks (every item enabled; standard
  /// entries carry the shell's own id and text and are handled by the shell, never listed nor picked here).
  ShellMenu shell_menu() const;

  using CheckObserver = std::function<void(const std::string& id, bool checked)>;
  /// Hears every check mark set from now on (id, new mark); an empty function stops it.
  void set_check_observer(CheckObserver observer);

 private:
  void report(const std::vector<std::pair<std::string, bool>>& marks) const;

  mutable Mutex mutex_;
  ShellMenu bar_ Q7_GUARDED_BY(mutex_);
  CheckObserver observer_ Q7_GUARDED_BY(mutex_);
};

/// The ids a pick forwards to the interface as the event "menu" (35, in their fixed order).
const std::vector<std::string_view>& forwarded_menu_ids();
bool is_forwarded_menu_id(std::string_view id);
/// Whether `id` names an item this build can never carry out, which the menu leaves out (and a pick of it does
/// nothing).
bool is_left_out_menu_id(std::string_view id);

/// The JSON answer of `app_menu_items`: objects with "section", "id", "label", "checked" in that order.
OrderedJson app_menu_items_json(const std::vector<AppMenuItem>& items);

}  // namespace q7
