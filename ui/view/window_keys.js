// The window's changeable keys at work (the table is ui/lib/window_keys.js): a press anywhere in the window runs
// the command of a window row, unless a modal part of the page holds the keyboard or a terminal program needs the
// chord; the browser's pages get the window rows too and hand back those they leave ("browser:window-key"). The
// editor rows are bound by the editor itself (`rows`, `onChange`). A change in Settings › Shortcuts goes into
// the settings document's `shortcuts` member and takes effect in every window.
import { NEEDS_PROJECT } from "../lib/commands.js";
import { settingValue } from "../lib/settings_schema.js";
import { pageKeyTable, resolveKeys, storedChord, windowKeyFor } from "../lib/window_keys.js";

// A part of the page that holds the keyboard while it shows (Settings, questions, the palette).
const HOLDING = "[aria-modal='true']:not([hidden])";

export class WindowKeys {
  /// commands: the window's Commands; hasProject(): whether a project is open (the commands that need one).
  constructor({ services, model, commands, hasProject = () => false }) {
    Object.assign(this, { services, model, commands, hasProject });
    this.rows = resolveKeys();
    this.stored = null;
    this.listeners = new Set();
  }

  async start() {
    document.addEventListener("keydown", (event) => this.pressed(event), true);
    this.model.on("browser:window-key", (p) => this.fromPage(p));
    this.model.on("settings:changed", (p) => this.use(settingValue(p?.settings, "shortcuts")));
    let doc = null;
    try { doc = await this.services.settings.load(); } catch { /* the defaults */ }
    this.use(settingValue(doc, "shortcuts"), true);
  }

  /// Follows changes of the rows in force; answers the function that stops it.
  onChange(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }

  row(id) { return this.rows.find((r) => r.id === id) ?? null; }

  use(stored, first = false) {
    const same = JSON.stringify(stored) === JSON.stringify(this.stored);
    this.stored = stored;
    if (!same || first) this.rows = resolveKeys(stored);
    // The pages hear of the table each time: an unchanged table costs the core one comparison.
    this.services.browser.windowKeys(pageKeyTable(this.rows)).catch(() => {});
    if (same && !first) return;
    for (const fn of this.listeners) { try { fn(this.rows); } catch (e) { console.error(e); } }
  }

  pressed(event) {
    if (!event.isTrusted) return;
    const terminal = Boolean(event.target?.closest?.(".terminal"));
    const row = windowKeyFor(event, this.rows, { terminal, held: document.querySelector(HOLDING) !== null });
    // A key whose command this window does not carry out goes on as it would without the table.
    if (!row || !this.commands.get(row.id)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    this.run(row.id);
  }

  // A window key a browser page left to the window: the keyboard comes back to the page's window first.
  fromPage(payload) {
    const row = typeof payload?.key === "string" ? this.row(payload.key) : null;
    if (!row || row.scope !== "window" || document.querySelector(HOLDING)) return;
    this.services.browser.focusChrome().catch(() => {});
    this.run(row.id);
  }

  /// Runs a command of the list, telling why when it cannot run now.
  async run(id) {
    try {
      const ran = await this.commands.run(id, { hasProject: this.hasProject() });
      if (typeof ran !== "string") return;
      const title = this.commands.get(id)?.title ?? id;
      this.model.toast(ran === NEEDS_PROJECT ? `${ran} ${title} works on the active project.` : ran);
    } catch (e) {
      this.model.toast(String(e), "error");
    }
  }

  /// Gives the row `id` a chord (null: no key), or its default back (`undefined`), in the settings document.
  async setKey(id, chord) {
    const doc = await this.services.settings.load();
    const own = { ...(settingValue(doc, "shortcuts") ?? {}) };
    if (chord === undefined) delete own[id];
    else own[id] = storedChord(chord);
    const next = Object.keys(own).length ? own : null;
    const saved = await this.services.settings.set("shortcuts", next);
    this.use(settingValue(saved, "shortcuts"));
  }
}
