// The command palette: a field over the window where typing a few letters of a command (a pick of the
// application menu or a command of the window's list) finds it, best match first, then the most recently run;
// Enter runs the selected one, Escape closes the palette and gives the keyboard back to where it was. A command
// that cannot run now is shown greyed, with why. The recently run commands are kept in the window's store.
import { entryText, filterEntries, markedPieces, paletteEntries, readRecent, RECENT_KEY, rememberRun } from "../lib/palette.js";
import { AREAS } from "../lib/registry.js";
import { chordText } from "../lib/window_keys.js";
import { el, replace } from "./dom.js";
import { holdKeyboard } from "./modal.js";

const SHOWN = 200;  // rows drawn at most; the field narrows the rest
const AREA_TITLES = Object.fromEntries(AREAS.map((a) => [a.area, a.title]));

export class CommandPalette {
  /// keys: the window's WindowKeys; hasProject(): whether a project is open; quit(): quits after the
  /// questions the window asks first (the menu's Quit).
  constructor({ services, model, commands, keys, hasProject = () => false, quit = null }) {
    Object.assign(this, { services, model, commands, keys, hasProject, quit });
    this.recent = [];
    this.root = null;
    this.entries = [];
    this.shown = [];
    this.selected = 0;
  }

  start() {
    this.commands.add({ id: "commandPalette", title: "Show All Commands", area: "app", run: () => this.open() });
    this.services.workspace.kvLoad(RECENT_KEY).then((value) => { this.recent = readRecent(value); }, () => {});
  }

  get isOpen() { return Boolean(this.root && !this.root.hidden); }

  /// The palette's own keys as the menu shows them, or null.
  shortcut() { return chordText(this.keys.row("commandPalette")?.chord) || null; }

  async open() {
    if (this.isOpen) { this.field.select(); return; }
    this.returnFocus = document.activeElement;
    let menuItems = [];
    try { menuItems = await this.services.windows.menuItems(); } catch { /* the window's own commands alone */ }
    const hasProject = this.hasProject();
    this.entries = paletteEntries({ menuItems, commands: this.commands.list(), keys: this.keys.rows,
      whyNot: (c) => this.commands.whyNot(c, { hasProject }), areaTitles: AREA_TITLES, hasProject });
    this.build();
    this.root.hidden = false;
    this.release = holdKeyboard(this.root, { onEscape: () => this.close() });
    this.field.value = "";
    this.filter();
    this.field.focus();
  }

  build() {
    if (this.root) return;
    this.field = el("input", { type: "text", className: "palette-field", role: "combobox", autocomplete: "off",
      spellcheck: "false", placeholder: "Type a command", "aria-label": "Command", "aria-expanded": "true",
      "aria-controls": "palette-list", "aria-autocomplete": "list",
      oninput: () => this.filter(), onkeydown: (e) => this.fieldKey(e) });
    this.list = el("ul", { id: "palette-list", className: "palette-list plain", role: "listbox", "aria-label": "Commands" });
    this.note = el("p", { className: "palette-note hint", role: "status", "aria-live": "polite" });
    const box = el("div", { className: "palette-box" }, this.field, this.list, this.note);
    this.root = el("div", { id: "palette", className: "overlay palette", role: "dialog", "aria-modal": "true",
      "aria-label": "Commands", hidden: true, dataset: { coversStage: "1" },
      onmousedown: (e) => { if (e.target === this.root) this.close(); } }, box);
    document.body.append(this.root);
  }

  close({ restore = true } = {}) {
    if (!this.isOpen) return;
    this.root.hidden = true;
    this.release?.();
    this.release = null;
    if (restore && this.returnFocus?.isConnected) this.returnFocus.focus?.();
    this.returnFocus = null;
  }

  filter() {
    this.shown = filterEntries(this.field.value, this.entries, this.recent, SHOWN);
    this.selected = Math.max(0, this.shown.findIndex((r) => !r.entry.disabled));
    this.note.textContent = this.shown.length ? "" : "No command matches.";
    replace(this.list, this.shown.map((result, index) => this.row(result, index)));
    this.mark();
  }

  row({ entry, text, positions }, index) {
    const titleAt = entryText(entry).length - entry.title.length;
    const pieces = (from, to) => markedPieces(text, positions, from, to)
      .map((p) => (p.marked ? el("mark", {}, p.text) : p.text));
    const title = entry.checked === true ? ["✓ ", ...pieces(titleAt, text.length)] : pieces(titleAt, text.length);
    return el("li", { id: `palette-option-${index}`, role: "option", className: entry.disabled ? "disabled" : "",
      "aria-disabled": entry.disabled ? "true" : null, dataset: { id: entry.id },
      onmousedown: (e) => e.preventDefault(),
      onclick: () => { this.selected = index; this.runSelected(); } },
    el("span", { className: "palette-title" }, title),
    el("span", { className: "palette-where" }, pieces(0, titleAt - 2)),
    entry.disabled ? el("span", { className: "palette-why" }, entry.disabled) : null,
    entry.shortcut ? el("kbd", { className: "palette-key" }, entry.shortcut) : null);
  }

  mark() {
    const rows = [...this.list.children];
    rows.forEach((row, i) => row.setAttribute("aria-selected", String(i === this.selected)));
    const current = rows[this.selected];
    if (current) {
      this.field.setAttribute("aria-activedescendant", current.id);
      current.scrollIntoView({ block: "nearest" });
    } else {
      this.field.removeAttribute("aria-activedescendant");
    }
  }

  fieldKey(event) {
    const last = this.shown.length - 1;
    const moves = { ArrowDown: this.selected + 1, ArrowUp: this.selected - 1, PageDown: this.selected + 10,
      PageUp: this.selected - 10 };
    if (event.key in moves) {
      event.preventDefault();
      if (last < 0) return;
      this.selected = Math.max(0, Math.min(last, moves[event.key]));
      this.mark();
    } else if (event.key === "Enter") {
      event.preventDefault();
      this.runSelected();
    }
  }

  async runSelected() {
    const result = this.shown[this.selected];
    if (!result) return;
    const { entry } = result;
    if (entry.disabled) { this.note.textContent = `${entry.title}: ${entry.disabled}`; return; }
    // The keyboard goes back first: a command that moves it (an editor's go-to-line, a view opening) then can.
    this.close();
    this.recent = rememberRun(this.recent, entry.id);
    this.services.workspace.kvSave(RECENT_KEY, this.recent).catch(() => {});
    try {
      if (entry.menu === "quit" && this.quit) await this.quit();
      else if (entry.menu) await this.services.windows.menuPick(entry.menu);
      else await this.keys.run(entry.command);
    } catch (e) {
      this.model.toast(String(e), "error");
    }
  }
}
