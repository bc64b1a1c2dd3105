// Native menus as the shell shows them: a plain tree of entries handed to `Shell::set_app_menu`,
// `Shell::set_window_menu` and `Shell::popup_menu`, and the translation of accelerator texts
// ("CmdOrCtrl+Shift+N") into the GTK form ("<Control><Shift>n").
//
// Plain values; no threads, no GTK.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7 {

enum class ShellMenuKind { kItem, kCheck, kSubmenu, kSeparator, kStandard };

/// One entry. Standard entries name the shell's own action in `id` ("undo", "copy", "minimize", "close_window",
/// "about", "fullscreen", ...) and are carried out by the shell; their picks are not reported. Entries the shell
/// has no action for on this desktop ("services", "hide", "hide_others", "show_all") are not shown.
struct ShellMenuEntry {
  ShellMenuKind kind = ShellMenuKind::kItem;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;                    // check items only
  std::optional<std::string> accelerator;  // "CmdOrCtrl+Q"; a text that cannot be read is not bound
  std::vector<ShellMenuEntry> entries;     // submenus only
  bool operator==(const ShellMenuEntry&) const = default;
};

using ShellMenu = std::vector<ShellMenuEntry>;

/// Which menu a pick came from: the application menu, or a menu a page built and showed.
enum class MenuSource { kApp, kPage };

/// The GTK accelerator text of an accelerator ("Alt+CmdOrCtrl+N" -> "<Control><Alt>n", "CmdOrCtrl+," ->
/// "<Control>comma"), modifiers always in the order Control, Shift, Alt, Super; none when a modifier or the key is
/// unknown, the key is missing, or there are two keys. "CmdOrCtrl", "CommandOrControl", "Ctrl", "Control" are Control;
/// "Alt", "Option", "AltGr" are Alt; "Cmd", "Command", "Super", "Meta" are Super; "Shift" is Shift. Case is ignored in
/// names.
std::optional<std::string> gtk_accelerator_text(std::string_view accelerator);

/// Whether this desktop shows a standard entry (it has an action for it).
bool is_shown_standard_entry(std::string_view id);

/// The shown form of a menu, for tests and automation: an array of {"kind", "id", "label", "enabled",
/// "checked", "accelerator", "entries"} (members that do not apply are left out).
Json shell_menu_json(const ShellMenu& menu);

}  // namespace q7
