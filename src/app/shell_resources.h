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
// Limits of this version: menus and tray icons are kept as records only. A menu is never shown as a native
// menu (popup, set_as_app_menu and set_as_window_menu answer that they are not available; the macOS-only
// set_as_*_for_nsapp do nothing), and tray icons are not shown in the panel.
//
// Threads: the main thread only (where page calls arrive).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/command.h"
#include "util/json.h"

namespace q7 {

class ShellResources {
 public:
  ShellResources();
  ~ShellResources();
  ShellResources(const ShellResources&) = delete;
  ShellResources& operator=(const ShellResources&) = delete;

  /// Runs one operation; none when `operation` belongs to none of these areas.
  std::optional<CommandResult> run(std::string_view operation, const Json& args);

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

}  // namespace q7
