// The items of q7's own menus, as plain data: which commands a right-click offers on each kind of thing, and the
// shortcut shown beside an application-menu item (the keys the window itself answers).

const SHORTCUTS = {
  settings: "Ctrl+,", quit: "Ctrl+Q", new_file: "Ctrl+N", new_file_in_project: "Alt+Ctrl+N", new_window: "Ctrl+Shift+N",
};

/// The shortcut of an application-menu item, or null.
export function shortcutOf(id) { return SHORTCUTS[id] ?? null; }

const EDITING = [
  { id: "cut", label: "Cut", shortcut: "Ctrl+X" },
  { id: "copy", label: "Copy", shortcut: "Ctrl+C" },
  { id: "paste", label: "Paste", shortcut: "Ctrl+V" },
  { id: "selectAll", label: "Select All", shortcut: "Ctrl+A" },
];

/// The application menu's items as the window lists them: each under its section's heading, an item that does what
/// one listed before it does (New Window is in the File and the Window menus) once, and no heading left empty.
export function appMenuEntries(items) {
  const entries = [];
  const labels = new Set();
  let section = null;
  for (const item of items) {
    if (labels.has(item.label)) continue;
    labels.add(item.label);
    if (item.section !== section) {
      section = item.section;
      entries.push({ heading: section });
    }
    entries.push(item);
  }
  return entries;
}

/// The right-click items for `place` ({kind, root, path}); never the engine's navigation commands.
export function contextItems(place) {
  switch (place?.kind) {
    case "file":
    case "folder":
      return [{ id: "open", label: place.kind === "file" ? "Open" : "Open or Fold" },
        { id: "new-file", label: "New File…" }, { id: "new-folder", label: "New Folder…" },
        { id: "rename", label: "Rename…", shortcut: "F2" }, { id: "trash", label: "Move to Trash", shortcut: "Delete" },
        { id: "reveal", label: "Show in File Manager", disabled: !place.root },
        { id: "copy-path", label: "Copy Path", disabled: !place.root }];
    case "tab":
      return [{ id: "open", label: "Show" }, { id: "close-tab", label: "Close Tab" }];
    case "editor":
    case "field":
      return EDITING;
    case "terminal":
      return [{ id: "copy", label: "Copy", shortcut: "Ctrl+Shift+C" }, { id: "paste", label: "Paste", shortcut: "Ctrl+Shift+V" },
        { id: "new-terminal", label: "New Terminal" }];
    case "project":
      return [{ id: "open-folder", label: "Open Folder…" }, { id: "close-project", label: "Close Project" }];
    default:
      return [{ id: "open-folder", label: "Open Folder…" }, { id: "new-terminal", label: "New Terminal" },
        { id: "settings", label: "Settings…", shortcut: "Ctrl+," }];
  }
}

/// The application menu's picks the window carries out here (others have their own views: the editor's New
/// File, Source Control, Pull Requests, Settings, the folder commands, the update check).
export const MENU_ROUTES = {
  app_files: { open: "files" },
  app_terminal: { open: "terminal" },
  app_browser: { open: "browser" },
  app_activity: { activity: true },
  split_right: { split: true },
  stage_close: { closeFocused: true },
  stage_focus_left: { focusPane: "left" },
  stage_focus_right: { focusPane: "right" },
  stage_swap_panel: { split: true },
  shortcuts: { settings: "shortcuts" },
  new_file_in_project: { newFile: true },
};

