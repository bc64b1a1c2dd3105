// The window shell's own operations of the path, image, menu, tray and resources areas, as pages call them
// ("plugin:path|join", "plugin:image|new", ...). The grant check happens before (DesktopApp); these only run
// what was allowed. The built-in interface calls none of them; pages of q7's origin may.
//
// Images, menus, menu items and tray icons are resources: records numbered by a resource id ("rid", counting
// from 1, shared by every kind) that live until `plugin:resources|close` or the end of the process.
// Arguments (JSON object members):
//   path:  resolve_directory {directory, path?}; resolve {paths}; join {paths}; normalize {path};
//          dirname {path}; extname {path}; basename {path, ext?}; is_absolute {path}
//   image: new {rgba: [bytes], width, height}; from_bytes {bytes: [bytes]}; from_path {path} -> rid;
//          rgba {rid} -> [bytes]; size {rid} -> {width, height}
//   menu:  new {kind, options?} -> [rid, id]; kinds "Menu", "Submenu", "MenuItem", "Check", "Icon",
//          "Predefined"; options id, text, enabled, checked, accelerator, icon (rid), items ([[rid, kind]]),
//          item (a predefined item's name); append/prepend {rid, kind, items}; insert {rid, kind, items,
//          position}; remove {rid, kind, item: [rid, kind]}; remove_at {rid, kind, position}; items {rid, kind};
//          get {rid, kind, id}; text/set_text, is_enabled/set_enabled, is_checked/set_checked, set_accelerator,
//          set_icon {rid, kind, ...}; create_default
//   tray:  new {options?: {id, icon, menu, tooltip, title}} -> [rid, id]; get_by_id {id}; remove_by_id {id};
//          set_icon, set_menu, set_tooltip, set_title, set_visible, set_temp_dir_path, set_icon_as_template,
//          set_icon_with_as_template, set_show_menu_on_left_click {rid, ...}
// Errors are texts; an unknown rid is "resource id <n> is invalid".
//
// Menus are shown natively through the window shell when `run` is given a `MenuDisplay`:
//   popup {rid, kind ("Menu" or "Submenu"), window?, at?: {x, y} | {"Logical": {x, y}} | {"Physical": {x, y}}}
//     pops the menu up over the window (the caller's unless `window` names one) at that point of the page, else
//     at the pointer; set_as_window_menu {rid, kind "Menu", window?} shows it as that window's menu bar;
//     set_as_app_menu {rid, kind "Menu"} as the menu bar of every window without a menu of its own. Each answers
//     null; a pick reaches the window's pages as the event "menu:activated" with the item's id. set_checked of a
//     shown check item moves its mark at once; other changes show the next time the menu is shown.
// Without a `MenuDisplay` those three answer that menus are not shown. The macOS-only set_as_*_for_nsapp do
// nothing, and tray icons are not shown in the panel.
//
// Threads: the main thread only (where page calls arrive).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "util/json.h"

namespace q7 {

class Shell;

/// Where menus are shown: the window shell and the calling window's label.
struct MenuDisplay {
  Shell& shell;
  std::string window;
};

class ShellResources {
 public:
  ShellResources();
  ~ShellResources();
  ShellResources(const ShellResources&) = delete;
  ShellResources& operator=(const ShellResources&) = delete;

  /// Runs one operation; none when `operation` belongs to none of these areas.
  std::optional<CommandResult> run(std::string_view operation, const Json& args, const MenuDisplay* display = nullptr);

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

}  // namespace q7
