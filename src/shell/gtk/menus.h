// Native GTK menus built from a `ShellMenu`: menu bars with accelerators, pop-up menus, check marks kept in
// step, and the shown form read back from the widgets.
// Internal to the GTK shell. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell/menu_model.h"

namespace q7 {

/// What a pick does: `standard` is true for the shell's own entries (the id names the action).
using MenuPickHandler = std::function<void(const std::string& id, bool standard)>;

/// A GtkMenuBar of `bar` whose item accelerators are bound in `accel_group` (they work while the bar is hidden). Check
/// items keep the mark they are given: a click reports the pick and leaves the mark to `set_menu_checks`. A floating
/// widget.
GtkWidget* build_menu_bar(const ShellMenu& bar, GtkAccelGroup* accel_group, MenuPickHandler pick);
/// A GtkMenu of `menu` for popping up (no accelerators). A floating widget.
GtkWidget* build_popup_menu(const ShellMenu& menu, MenuPickHandler pick);
/// Sets the mark of every check item `id` under `menu_shell` (submenus included), without reporting a pick.
void set_menu_checks(GtkWidget* menu_shell, std::string_view id, bool checked);
/// The shown form (`shell_menu_json`) read from the widgets under `menu_shell`.
Json menu_widgets_json(GtkWidget* menu_shell);

}  // namespace q7
