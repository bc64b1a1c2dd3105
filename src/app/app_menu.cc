/*
 * Builds the menu tree from small entry makers, prunes the items named in kLeftOutIds, and keeps
 * the result in `bar_` for as long as the AppMenu lives. Readers get copies: `items` flattens the
 * tree into rows, and `shell_menu` hands back the tree itself. The two setters for check marks
 * walk the same tree under the lock, note the marks they set, and pass them to `report` once the
 * lock is free. The id functions near the end work on fixed tables and need no lock.
 */
#include "app/app_menu.h"

#include <algorithm>

namespace q7 {
namespace {

ShellMenuEntry item(std::string id, std::string label, std::optional<std::string> accelerator = std::nullopt) {
  return {.kind = ShellMenuKind::kItem,
          .id = std::move(id),
          .label = std::move(label),
          .accelerator = std::move(accelerator)};
}
ShellMenuEntry check(std::string id, std::string label, bool checked) {
  return {.kind = ShellMenuKind::kCheck, .id = std::move(id), .label = std::move(label), .checked = checked};
}
// Carries no id, and neither does a submenu, so the id test in without_left_out drops neither of
// them; separators are judged there by their position.
ShellMenuEntry separator() { return {.kind = ShellMenuKind::kSeparator}; }
ShellMenuEntry standard(std::string id, std::string label) {
  return {.kind = ShellMenuKind::kStandard, .id = std::move(id), .label = std::move(label)};
}
ShellMenuEntry submenu(std::string label, ShellMenu entries) {
  return {.kind = ShellMenuKind::kSubmenu, .label = std::move(label), .entries = std::move(entries)};
}

constexpr std::string_view kStageModeIds[] = {"stage_mode_fit", "stage_mode_scroll", "stage_mode_canvas"};

// Items this build can never carry out, left out of the menu rather than shown to say so: there are no boards,
// views stay in their window, the stage lays its panes out side by side at the window's size (no rows, zoom,
// sizes of their own, overview or moving of views, and no other mode to choose), and there is no feedback form.
constexpr std::string_view kLeftOutIds[] = {
    "new_board",       "app_boards",     "view_detach",       "stage_split_down",  "stage_zoom",       "stage_equalize",
    "stage_overview",  "stage_focus_up", "stage_focus_down",  "stage_move_left",   "stage_move_right", "stage_move_up",
    "stage_move_down", "stage_mode_fit", "stage_mode_scroll", "stage_mode_canvas", "feedback"};

// The entries without the left-out items, and without the separators that no longer separate anything.
ShellMenu without_left_out(ShellMenu entries) {
  ShellMenu kept;
  for (auto& entry : entries) {
    if (is_left_out_menu_id(entry.id)) continue;
    // The submenu is pruned by the same rules before it is pushed. It stays in the menu even if
    // nothing is left inside it.
    if (entry.kind == ShellMenuKind::kSubmenu) entry.entries = without_left_out(std::move(entry.entries));
    // A separator is skipped at the start or right after another one, and the loop below drops one
    // left at the end. In "Stage" the move, equalize and mode groups vanish, which leaves Split
    // Right, Close View, Swap Panel With Focused View, one separator, Focus View Left and Focus
    // View Right.
    if (entry.kind == ShellMenuKind::kSeparator && (kept.empty() || kept.back().kind == ShellMenuKind::kSeparator))
      continue;
    kept.push_back(std::move(entry));
  }
  while (!kept.empty() && kept.back().kind == ShellMenuKind::kSeparator) kept.pop_back();
  return kept;
}

ShellMenu build_bar() {
  auto product =
      submenu("q7", {standard("about", "About q7"), separator(), item("settings", "Settings\u2026", "CmdOrCtrl+,"),
                     separator(), standard("services", "Services"), separator(), standard("hide", "Hide q7"),
                     standard("hide_others", "Hide Others"), standard("show_all", "Show All"), separator(),
                     item("quit", "Quit q7", "CmdOrCtrl+Q")});
  auto file =
      submenu("File", {item("new_file", "New File", "CmdOrCtrl+N"),
                       item("new_file_in_project", "New File in Project\u2026", "Alt+CmdOrCtrl+N"),
                       item("new_board", "New Board\u2026"), item("new_window", "New Window", "CmdOrCtrl+Shift+N"),
                       separator(), item("open_folder", "Open Folder\u2026"), item("close_project", "Close Project"),
                       separator(), standard("close_window", "Close Window")});
  auto edit =
      submenu("Edit", {standard("undo", "Undo"), standard("redo", "Redo"), separator(), standard("cut", "Cut"),
                       standard("copy", "Copy"), standard("paste", "Paste"), standard("select_all", "Select All")});
  auto stage = submenu("Stage", {item("split_right", "Split Right"),
                                 item("stage_split_down", "Split Down"),
                                 item("stage_close", "Close View"),
                                 item("stage_zoom", "Zoom View"),
                                 item("stage_swap_panel", "Swap Panel With Focused View"),
                                 separator(),
                                 item("stage_focus_left", "Focus View Left"),
                                 item("stage_focus_right", "Focus View Right"),
                                 item("stage_focus_up", "Focus View Above"),
                                 item("stage_focus_down", "Focus View Below"),
                                 separator(),
                                 item("stage_move_left", "Move View Left"),
                                 item("stage_move_right", "Move View Right"),
                                 item("stage_move_up", "Move View Up"),
                                 item("stage_move_down", "Move View Down"),
                                 separator(),
                                 item("stage_equalize", "Equalize Sizes"),
                                 separator(),
                                 check("stage_mode_fit", "Fit to Window", true),
                                 check("stage_mode_scroll", "Scrollable Stage", false),
                                 check("stage_mode_canvas", "Free Layout", false),
                                 item("stage_overview", "Overview")});
  auto view = submenu(
      "View", {item("app_boards", "Boards"), item("app_files", "Files"), item("app_git", "Source Control"),
               item("app_pulls", "Pull Requests"), item("app_terminal", "Terminal"), item("app_browser", "Browser"),
               separator(), item("app_activity", "Activity"), check("agents_pause", "Pause All Agents", false),
               separator(), std::move(stage), separator(), standard("fullscreen", "Toggle Full Screen")});
  // The second "New Window" has an id of its own, so a pick here can be told from the one in
  // "File". The closing separator is pruned because view_detach is left out and nothing follows
  // it.
  auto window = submenu(
      "Window", {standard("minimize", "Minimize"), standard("maximize", "Maximize"), separator(),
                 item("new_window_2", "New Window"), item("view_detach", "Move View to New Window"), separator()});
  auto help = submenu("Help", {item("shortcuts", "Keyboard Shortcuts"), item("feedback", "Send Feedback\u2026"),
                               separator(), item("check_updates", "Check for Updates\u2026")});
  ShellMenu bar;
  // Going through pointers lets each menu be moved into the bar; a braced list of the menus
  // themselves would be const and force copies.
  for (auto* menu : {&product, &file, &edit, &view, &window, &help}) bar.push_back(std::move(*menu));
  return without_left_out(std::move(bar));
}

// `section` is the label of the submenu directly around an item, so Split Right is listed under
// "Stage" and not under "View".
void collect_items(const ShellMenu& entries, const std::string& section, std::vector<AppMenuItem>& out) {
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case ShellMenuKind::kItem:
        out.push_back({section, entry.id, entry.label, std::nullopt});
        break;
      case ShellMenuKind::kCheck:
        out.push_back({section, entry.id, entry.label, entry.checked});
        break;
      case ShellMenuKind::kSubmenu:
        collect_items(entry.entries, entry.label, out);
        break;
      case ShellMenuKind::kSeparator:
      case ShellMenuKind::kStandard:
        break;
    }
  }
}

// `visit` gets a mutable reference to each check entry at any depth. Both callers pass `bar_`, so
// they must hold mutex_ for the whole walk.
template <class Visit>
void for_each_check(ShellMenu& entries, const Visit& visit) {
  for (auto& entry : entries) {
    if (entry.kind == ShellMenuKind::kCheck) visit(entry);
    if (entry.kind == ShellMenuKind::kSubmenu) for_each_check(entry.entries, visit);
  }
}

}  // namespace

AppMenu::AppMenu() : bar_(build_bar()) {}

std::vector<AppMenuItem> AppMenu::items() const {
  std::vector<AppMenuItem> out;
  MutexLock lock(mutex_);
  // The empty section reaches no row, because the direct entries of the bar are all submenus.
  collect_items(bar_, "", out);
  return out;
}

void AppMenu::set_stage_mode_checks(std::string_view id) {
  // Ids and marks are copied out here because `bar_` must not be read once the lock is released.
  std::vector<std::pair<std::string, bool>> marks;
  {
    MutexLock lock(mutex_);
    for_each_check(bar_, [id, &marks](ShellMenuEntry& entry) {
      // Other check entries, such as agents_pause, keep their mark. Only entries still in the bar
      // are visited, so an id that pruning took out gets neither a mark nor a report.
      if (std::ranges::find(kStageModeIds, entry.id) == std::end(kStageModeIds)) return;
      entry.checked = entry.id == id;
      marks.emplace_back(entry.id, entry.checked);
    });
  }
  report(marks);
}

void AppMenu::set_agents_paused(bool paused) {
  std::vector<std::pair<std::string, bool>> marks;
  {
    MutexLock lock(mutex_);
    for_each_check(bar_, [paused, &marks](ShellMenuEntry& entry) {
      if (entry.id != "agents_pause") return;
      // The mark is set and reported even when it already had this value, so an observer may hear
      // the same state twice.
      entry.checked = paused;
      marks.emplace_back(entry.id, paused);
    });
  }
  report(marks);
}

// The marks as they stand are not replayed to a new observer; a caller that needs them reads
// `items` or `shell_menu`.
void AppMenu::set_check_observer(CheckObserver observer) {
  MutexLock lock(mutex_);
  observer_ = std::move(observer);
}

// Takes mutex_ itself, so callers must have released it first.
void AppMenu::report(const std::vector<std::pair<std::string, bool>>& marks) const {
  CheckObserver observer;
  {
    MutexLock lock(mutex_);
    // The copy keeps the function alive through the loop even if another thread replaces the
    // observer meanwhile. Calling it unlocked lets the observer call back into this menu, for
    // example `items`.
    observer = observer_;
  }
  if (!observer) return;
  for (const auto& [id, checked] : marks) observer(id, checked);
}

ShellMenu AppMenu::shell_menu() const {
  MutexLock lock(mutex_);
  // The caller gets a snapshot: marks set later do not show up in it and reach the outside through
  // the observer.
  return bar_;
}

// Of the plain and check items built above, quit, new_window, new_window_2 and agents_pause are
// not in this list. Left-out ids such as new_board are, so being forwarded does not mean being
// shown; is_left_out_menu_id answers that.
const std::vector<std::string_view>& forwarded_menu_ids() {
  static const std::vector<std::string_view> ids = {
      "check_updates",    "open_folder",       "new_file",          "new_file_in_project",
      "new_board",        "settings",          "app_boards",        "app_files",
      "app_git",          "app_pulls",         "app_terminal",      "app_browser",
      "app_activity",     "view_detach",       "split_right",       "stage_split_down",
      "stage_close",      "stage_zoom",        "stage_swap_panel",  "stage_equalize",
      "stage_mode_fit",   "stage_mode_scroll", "stage_mode_canvas", "stage_overview",
      "stage_focus_left", "stage_focus_right", "stage_focus_up",    "stage_focus_down",
      "stage_move_left",  "stage_move_right",  "stage_move_up",     "stage_move_down",
      "close_project",    "shortcuts",         "feedback"};
  return ids;
}

bool is_forwarded_menu_id(std::string_view id) {
  // Comparing iterators from two calls works because both return a reference to the same static
  // vector.
  return std::ranges::find(forwarded_menu_ids(), id) != forwarded_menu_ids().end();
}

bool is_left_out_menu_id(std::string_view id) {
  // Separators and submenus have an empty id and are answered here without a search.
  return !id.empty() && std::ranges::find(kLeftOutIds, id) != std::end(kLeftOutIds);
}

OrderedJson app_menu_items_json(const std::vector<AppMenuItem>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : items) {
    OrderedJson record;
    // A plain item gets "checked": null, while a check item gets true or false, so the reader can
    // tell an unchecked item from one that has no mark.
    put_fields(record, "section", entry.section, "id", entry.id, "label", entry.label, "checked",
               entry.checked ? OrderedJson(*entry.checked) : OrderedJson(nullptr));
    list.push_back(std::move(record));
  }
  return list;
}

}  // namespace q7
