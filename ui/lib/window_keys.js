// The window's table of keys a person may change: each row binds a command (by its id in the command list,
// ui/lib/commands.js) to a chord, says where the key works ("window": anywhere in the window, handed to the
// browser's pages too; "editor": in the text editor alone) and how the shortcut list names it. The settings
// document's `shortcuts` member changes a row: {<id>: "Ctrl+Alt+O"} (a list of such texts: the first one this
// table can take), or null or "" for no key at all. Keys are matched by the physical key (`code`), so the keyboard
// layout does not move them.
//
// Where a key does not fire: while a modal part of the page holds the keyboard; in a terminal, chords that the
// program reads as control characters (Ctrl with a letter and without Shift, Alt with a letter); in a browser
// tab, the page has every window key first ("soft") and keeps those it handles itself.

/// The rows, in the order the shortcut list shows them. `keys`: the default chord as people write it.
export const KEY_ROWS = [
  { id: "commandPalette", label: "Show All Commands", where: "Window", scope: "window", keys: "Ctrl+Shift+P" },
  { id: "quickOpen", label: "Quick Open a File", where: "Window", scope: "window", keys: "Ctrl+P" },
  { id: "findInFiles", label: "Find in Files", where: "Window", scope: "window", keys: "Ctrl+Shift+F" },
  { id: "goToLine", label: "Go to Line", where: "Editor", scope: "editor", keys: "Ctrl+G" },
  { id: "addNextOccurrence", label: "Add Next Occurrence to the Selection", where: "Editor", scope: "editor",
    keys: "Ctrl+D" },
  // Not Ctrl+Alt+Up/Down, which many window managers take for their workspaces.
  { id: "addCursorAbove", label: "Add a Cursor Above", where: "Editor", scope: "editor", keys: "Ctrl+Shift+Up" },
  { id: "addCursorBelow", label: "Add a Cursor Below", where: "Editor", scope: "editor", keys: "Ctrl+Shift+Down" },
  { id: "singleCursor", label: "Leave One Cursor", where: "Editor", scope: "editor", keys: "Escape" },
  { id: "showChange", label: "Show the Change at the Cursor", where: "Editor", scope: "editor", keys: "Ctrl+Alt+M" },
  // The stage's keys (the menu's Stage picks): Ctrl+Shift chords, which terminals leave to the window.
  { id: "splitRight", label: "Split Right", where: "Stage", scope: "window", keys: "Ctrl+Shift+\\" },
  { id: "closeView", label: "Close View", where: "Stage", scope: "window", keys: "Ctrl+Shift+W" },
  { id: "focusViewLeft", label: "Focus View Left", where: "Stage", scope: "window", keys: "Ctrl+Shift+1" },
  { id: "focusViewRight", label: "Focus View Right", where: "Stage", scope: "window", keys: "Ctrl+Shift+2" },
];

/// Keys the window answers that are not in the table: the menu's accelerators, the views' own keys and the editing
/// keys. A row cannot take one of them. `terminal`: a menu key a terminal leaves to the window although its
/// program could read it (Ctrl+Q would be XON), as the window's quit, Settings and new windows matter more.
export const FIXED_KEYS = [
  { keys: "Ctrl+,", label: "Settings", where: "Window", terminal: true },
  { keys: "Ctrl+Q", label: "Quit q7", where: "Window", terminal: true },
  { keys: "Ctrl+N", label: "New File", where: "Window" },
  { keys: "Ctrl+Alt+N", label: "New File in Project", where: "Window", terminal: true },
  { keys: "Ctrl+Shift+N", label: "New Window", where: "Window", terminal: true },
  { keys: "F6", label: "Move to the Next Region of the Window", where: "Window" },
  { keys: "Shift+F6", label: "Move to the Region Before", where: "Window" },
  { keys: "Ctrl+Shift+Space", label: "Dictate", where: "Window" },
  { keys: "Ctrl+PageDown", label: "Next Tab", where: "Editor" },
  { keys: "Ctrl+PageUp", label: "Tab Before", where: "Editor" },
  { keys: "Ctrl+W", label: "Close the Tab", where: "Editor" },
  { keys: "Enter", label: "Next Match (in Find)", where: "Editor" },
  { keys: "Shift+Enter", label: "Match Before (in Find)", where: "Editor" },
  { keys: "Tab", label: "Indent (F6 moves out of the text)", where: "Editor" },
  { keys: "Ctrl+S", label: "Save", where: "Editor" },
  { keys: "Ctrl+Shift+S", label: "Save As", where: "Editor" },
  { keys: "Ctrl+F", label: "Find", where: "Editor" },
  { keys: "Ctrl+Z", label: "Undo", where: "Editor" },
  { keys: "Ctrl+Y", label: "Redo", where: "Editor" },
  { keys: "Ctrl+X", label: "Cut", where: "Editor" },
  { keys: "Ctrl+C", label: "Copy", where: "Editor" },
  { keys: "Ctrl+V", label: "Paste", where: "Editor" },
  { keys: "Ctrl+A", label: "Select All", where: "Editor" },
  { keys: "F2", label: "Rename", where: "Files" },
  { keys: "Delete", label: "Move to Trash", where: "Files" },
  { keys: "Ctrl+Shift+C", label: "Copy the Selection", where: "Terminal" },
  { keys: "Ctrl+Shift+V", label: "Paste", where: "Terminal" },
  { keys: "Enter", label: "Open the Address or Search (in the address field)", where: "Browser" },
  { keys: "Down", label: "Next Suggestion", where: "Browser" },
  { keys: "Escape", label: "Close the Suggestions or the Find Bar", where: "Browser" },
  { keys: "Ctrl+Enter", label: "Commit (in the message field)", where: "Source Control" },
  { keys: "Escape", label: "Close the Dialog, Menu or Settings", where: "Dialogs" },
  { keys: "Tab", label: "Next Control (Shift+Tab: the one before)", where: "Dialogs" },
];

/// The mouse's ways that go with the keys (listed, not changeable).
export const POINTER_WAYS = [
  { keys: "Ctrl+Click", label: "Add a Cursor", where: "Editor" },
  { keys: "Alt+Click", label: "Add a Cursor (where the window manager leaves Alt+Click to windows)", where: "Editor" },
  { keys: "Shift+Right-click", label: "q7's Menu While the Program Reads the Mouse", where: "Terminal" },
  { keys: "Drag", label: "Move a File or Folder onto a Folder", where: "Files" },
  { keys: "Ctrl+Drag", label: "Copy a File or Folder onto a Folder", where: "Files" },
];

const NAMED = {
  Up: "ArrowUp", Down: "ArrowDown", Left: "ArrowLeft", Right: "ArrowRight", Escape: "Escape", Esc: "Escape",
  Enter: "Enter", Return: "Enter", Tab: "Tab", Space: "Space", Backspace: "Backspace", Delete: "Delete",
  Insert: "Insert", Home: "Home", End: "End", PageUp: "PageUp", PageDown: "PageDown",
  ",": "Comma", ".": "Period", "/": "Slash", ";": "Semicolon", "'": "Quote", "[": "BracketLeft",
  "]": "BracketRight", "\\": "Backslash", "-": "Minus", "=": "Equal", "`": "Backquote",
};
const SHOWN = Object.fromEntries(Object.entries(NAMED).filter(([name]) => !["Esc", "Return"].includes(name))
  .map(([name, code]) => [code, name]));
const NAMED_LOWER = Object.fromEntries(Object.entries(NAMED).map(([name, code]) => [name.toLowerCase(), code]));
const MODIFIERS = { ctrl: "ctrl", control: "ctrl", alt: "alt", shift: "shift", meta: "meta", super: "meta", win: "meta" };

/// A chord from its written form ("Ctrl+Shift+P", "Ctrl+Alt+Up", "F5"), or null.
export function parseChord(text) {
  const parts = String(text ?? "").split("+").map((p) => p.trim());
  // "Ctrl++" would be the plus key, which no row uses: refused like any other unknown key.
  if (parts.some((p) => !p)) return null;
  const chord = { code: "", ctrl: false, alt: false, shift: false, meta: false };
  for (const part of parts.slice(0, -1)) {
    const flag = MODIFIERS[part.toLowerCase()];
    if (!flag || chord[flag]) return null;
    chord[flag] = true;
  }
  const key = parts.at(-1);
  if (/^[A-Za-z]$/.test(key)) chord.code = `Key${key.toUpperCase()}`;
  else if (/^\d$/.test(key)) chord.code = `Digit${key}`;
  else if (/^F([1-9]|1\d|2[0-4])$/i.test(key)) chord.code = key.toUpperCase();
  else if (NAMED_LOWER[key.toLowerCase()]) chord.code = NAMED_LOWER[key.toLowerCase()];
  else return null;
  return chord;
}

/// The written form of a chord ("Ctrl+Alt+Up").
export function chordText(chord) {
  if (!chord) return "";
  const code = chord.code;
  const key = /^Key[A-Z]$/.test(code) ? code.slice(3) : /^Digit\d$/.test(code) ? code.slice(5) : SHOWN[code] ?? code;
  return [chord.ctrl && "Ctrl", chord.alt && "Alt", chord.shift && "Shift", chord.meta && "Super", key]
    .filter(Boolean).join("+");
}

/// The chord of a key press, or null for a press of a modifier alone.
export function chordOfEvent(event) {
  const code = String(event?.code ?? "");
  if (!code || /^(Control|Alt|Shift|Meta|OS)(Left|Right)?$/.test(code) || code === "AltGraph") return null;
  return { code, ctrl: !!event.ctrlKey, alt: !!event.altKey, shift: !!event.shiftKey, meta: !!event.metaKey };
}

export function sameChord(a, b) {
  return Boolean(a && b) && a.code === b.code && a.ctrl === b.ctrl && a.alt === b.alt && a.shift === b.shift &&
    a.meta === b.meta;
}

// The chords a row's setting names, in its order (a text, or a list of texts); null when one cannot be read.
function readStored(value) {
  const texts = Array.isArray(value) ? value : [value];
  const chords = texts.map((text) => (typeof text === "string" ? parseChord(text) : null));
  return chords.length && chords.every(Boolean) ? chords : null;
}

/// The settings document's form of a chord (null: no key).
export function storedChord(chord) { return chord ? chordText(chord) : null; }

/// Why `chord` cannot be the key of the row `id` (given the other rows' keys in `resolved`), or null when it can.
export function chordProblem(id, chord, resolved = resolveKeys()) {
  const row = KEY_ROWS.find((r) => r.id === id);
  if (!row) return "There is no such shortcut.";
  if (!chord) return null;
  const plainKey = !chord.ctrl && !chord.alt && !chord.meta;
  if (row.scope === "window" && !chord.ctrl && !chord.meta) {
    return "A key of the whole window holds Ctrl or the Super key.";
  }
  if (plainKey && !/^(F\d+|Escape)$/.test(chord.code)) return `${chordText(chord)} types text: add Ctrl or Alt.`;
  const fixed = FIXED_KEYS.find((f) => sameChord(parseChord(f.keys), chord) && overlaps(f.where, row));
  if (fixed) return `${chordText(chord)} is already ${fixed.label}.`;
  const taken = resolved.find((r) => r.id !== id && sameChord(r.chord, chord) && overlaps(r.where, row));
  if (taken) return `${chordText(chord)} is already ${taken.label}.`;
  return null;
}

// Whether a key of `where` would reach the place of `row` too: window keys work in every view.
function overlaps(where, row) { return where === "Window" || row.scope === "window" || where === row.where; }

/// Every row with the chord in force: [{...row, chord (null: none), changed, note}]. `stored`: the settings
/// document's `shortcuts` member. A stored value that is not a chord, or that another row already has, leaves
/// the row at its default and says so in `note`.
export function resolveKeys(stored = null) {
  const own = stored && typeof stored === "object" && !Array.isArray(stored) ? stored : {};
  const rows = KEY_ROWS.map((row) => ({ ...row, chord: parseChord(row.keys), changed: false, note: null }));
  for (const row of rows) {
    if (!Object.hasOwn(own, row.id)) continue;
    const value = own[row.id];
    if (value === null || value === "" || (Array.isArray(value) && value.length === 0)) {
      Object.assign(row, { chord: null, changed: true });
      continue;
    }
    const chords = readStored(value);
    const problems = chords ? chords.map((c) => chordProblem(row.id, c, rows)) : ["the keys cannot be read"];
    const chord = chords?.find((c, i) => !problems[i]);
    if (!chord) row.note = `The setting was not used: ${problems[0]}`;
    else Object.assign(row, { chord, changed: !sameChord(chord, parseChord(row.keys)) });
  }
  return rows;
}

/// The window's table as the browser's pages take it (`browser_window_keys`): the window rows that have a
/// key, each left to the page first.
export function pageKeyTable(resolved) {
  return resolved.filter((r) => r.scope === "window" && r.chord).map((r) => ({
    code: r.chord.code, ctrl: r.chord.ctrl, alt: r.chord.alt, shift: r.chord.shift, meta: r.chord.meta, k: r.id,
    soft: true,
  }));
}

/// Whether a terminal program needs the chord: Ctrl with a key and without Shift or Super is a control character,
/// Alt alone with a key an escape sequence. Ctrl+Shift chords belong to the window, as in other terminals.
export function terminalKeeps(chord) {
  if (!chord || chord.meta) return false;
  if (chord.ctrl) return !chord.shift;
  return chord.alt;
}

/// Whether a terminal leaves a key press to the window's menu (a FIXED_KEYS key marked `terminal`): the terminal
/// lets it pass unhandled, and the window's accelerator answers it.
export function passesTerminal(event) {
  const chord = chordOfEvent(event);
  return Boolean(chord) && FIXED_KEYS.some((f) => f.terminal && sameChord(parseChord(f.keys), chord));
}

/// The row of the window whose chord a key press is, where it happened; null when none fires. `place`:
/// {terminal: the press is in a terminal, held: a modal part of the page holds the keyboard}.
export function windowKeyFor(event, resolved, place = {}) {
  if (place.held || event?.repeat) return null;
  const chord = chordOfEvent(event);
  if (!chord || (place.terminal && terminalKeeps(chord))) return null;
  return resolved.find((r) => r.scope === "window" && sameChord(r.chord, chord)) ?? null;
}

/// CodeMirror's name of a chord ("Ctrl-Alt-ArrowUp", "Ctrl-d"): CodeMirror reads letters in lower case with
/// Shift as a modifier of its own.
export function editorKeyName(chord) {
  if (!chord) return null;
  const code = chord.code;
  const key = /^Key[A-Z]$/.test(code) ? code.slice(3).toLowerCase() : /^Digit\d$/.test(code) ? code.slice(5)
    : { Space: "Space", Comma: ",", Period: ".", Slash: "/", Semicolon: ";", Quote: "'", BracketLeft: "[",
      BracketRight: "]", Backslash: "\\", Minus: "-", Equal: "=", Backquote: "`" }[code] ?? code;
  return [chord.ctrl && "Ctrl", chord.alt && "Alt", chord.shift && "Shift", chord.meta && "Meta", key]
    .filter(Boolean).join("-");
}
