// The command palette's list: every pick of the application menu and every command of the window's command
// list, each with where it lives, its shortcut and, when it cannot run now, why (a menu pick this version can
// never carry out is left out); filtered by the fuzzy match (what can run first, each part best first, then the
// most recently used) and marked where the letters matched.
import { NEEDS_PROJECT } from "./commands.js";
import { fuzzyFilter } from "./fuzzy.js";
import { shortcutOf } from "./menus.js";
import { chordText } from "./window_keys.js";

/// The store key of the recently run commands (ids, most recent first).
export const RECENT_KEY = "palette-recent";
const RECENT_KEEP = 30;

// Menu picks that work on the active project.
const MENU_NEEDS_PROJECT = new Set(["new_file_in_project", "close_project"]);

/// The palette's entries: [{id, title, where, shortcut, disabled (why, or null), checked, menu (the pick's id) |
/// command (the command's id)}]. `menuItems`: the answer of app_menu_items; `commands`: the command list's
/// commands; `whyNot(command)`: why one cannot run now; `keys`: the key table's rows in force; `areaTitles`:
/// area → the title the palette shows as where a command lives.
export function paletteEntries({ menuItems = [], commands = [], whyNot = () => null, keys = [], areaTitles = {},
  hasProject = false }) {
  const entries = [];
  const keyOf = new Map(keys.map((row) => [row.id, row]));
  // A menu pick that a command of the list carries out too (`menu`: the stage's keys) is listed once, as the pick
  // with the command's key.
  const picked = new Map(commands.filter((c) => c.menu).map((c) => [c.menu, c]));
  const menuIds = new Set();
  const menuLabels = new Set();
  for (const item of Array.isArray(menuItems) ? menuItems : []) {
    if (typeof item?.id !== "string" || typeof item.label !== "string") continue;
    menuIds.add(item.id);
    // A pick the menu offers in two places (File › New Window, Window › New Window) is listed once, where it
    // comes first.
    if (menuLabels.has(item.label)) continue;
    menuLabels.add(item.label);
    const disabled = MENU_NEEDS_PROJECT.has(item.id) && !hasProject ? NEEDS_PROJECT : null;
    entries.push({ id: `menu:${item.id}`, title: item.label, where: item.section || "q7",
      shortcut: shortcutOf(item.id) ?? (chordText(keyOf.get(picked.get(item.id)?.id)?.chord) || null), disabled,
      checked: typeof item.checked === "boolean" ? item.checked : null, menu: item.id });
  }
  const listed = new Set();
  for (const command of commands) {
    listed.add(command.id);
    if (menuIds.has(command.menu)) continue;
    entries.push({ id: command.id, title: command.title, where: command.where ?? areaTitles[command.area] ?? command.area ?? "q7",
      shortcut: chordText(keyOf.get(command.id)?.chord) || command.shortcut || null, disabled: whyNot(command), checked: null,
      command: command.id });
  }
  // A key of the table whose command this window does not have: listed, so that its shortcut can be found.
  for (const row of keys) {
    if (listed.has(row.id)) continue;
    entries.push({ id: row.id, title: row.label, where: row.where, shortcut: chordText(row.chord) || null,
      disabled: "Not available in this version of q7.", checked: null, command: row.id });
  }
  return entries;
}

/// The text an entry is matched by: "Stage: Split Right".
export function entryText(entry) { return `${entry.where}: ${entry.title}`; }

/// The entries that match `query`: those that can run now before those that cannot, each part best first, then
/// the most recently run (`recent`: ids); [{entry, text, positions}] with the positions in `text` of the letters
/// that matched.
export function filterEntries(query, entries, recent = [], limit = Infinity) {
  const texts = new Map(entries.map((e) => [e.id, entryText(e)]));
  const recentTexts = recent.map((id) => texts.get(id)).filter((t) => t !== undefined);
  // The match's own order (recent, shorter, earlier) stays among equals: the sort is stable.
  return fuzzyFilter(query, entries, { key: entryText, recent: recentTexts })
    .sort((a, b) => Number(Boolean(a.item.disabled)) - Number(Boolean(b.item.disabled)) || b.score - a.score)
    .slice(0, limit)
    .map((r) => ({ entry: r.item, text: r.text, positions: r.positions }));
}

/// `text[from, to)` cut into pieces [{text, marked}] where the positions (of `text`) mark letters.
export function markedPieces(text, positions, from = 0, to = text.length) {
  const marked = new Set(positions);
  const pieces = [];
  for (let i = from; i < to; ++i) {
    const on = marked.has(i);
    const last = pieces.at(-1);
    if (last && last.marked === on) last.text += text[i];
    else pieces.push({ text: text[i], marked: on });
  }
  return pieces;
}

/// The recent list as stored (anything else reads as empty).
export function readRecent(value) {
  return Array.isArray(value) ? value.filter((id) => typeof id === "string" && id).slice(0, RECENT_KEEP) : [];
}

/// The recent list after running `id`.
export function rememberRun(recent, id) { return [id, ...recent.filter((r) => r !== id)].slice(0, RECENT_KEEP); }
