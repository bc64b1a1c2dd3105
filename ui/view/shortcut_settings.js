// Settings › Shortcuts: the window's keys grouped by where they work, the user's changes marked. A row of the key
// table takes a new chord (Change, then the keys), no key at all, or its default back; the menu's accelerators,
// the editing keys and the mouse's ways are listed as they are.
import { chordProblem, chordOfEvent, chordText, FIXED_KEYS, POINTER_WAYS } from "../lib/window_keys.js";
import { el, replace } from "./dom.js";

const GROUPS = ["Window", "Stage", "Editor", "Files", "Terminal", "Browser", "Source Control", "Dialogs"];

export class ShortcutSettings {
  /// keys: the window's WindowKeys.
  constructor({ keys, model }) {
    this.keys = keys;
    this.model = model;
    this.body = null;
    this.recording = null;  // {id, stop}
    keys.onChange(() => { if (this.body?.isConnected && !this.recording) this.render(); });
  }

  async fill(body) {
    this.body = body;
    this.render();
  }

  render() {
    const rows = this.keys.rows;
    const groups = GROUPS.map((where) => {
      const own = rows.filter((r) => r.where === where);
      const fixed = [...FIXED_KEYS, ...POINTER_WAYS].filter((f) => f.where === where);
      if (!own.length && !fixed.length) return null;
      return [el("h4", {}, where),
        el("table", { className: "shortcut-table", dataset: { where } },
          el("thead", {}, el("tr", {}, el("th", { scope: "col" }, "Command"), el("th", { scope: "col" }, "Keys"),
            el("th", { scope: "col" }, "Change"))),
          el("tbody", {}, own.map((row) => this.row(row)), fixed.map((f) => el("tr", { className: "fixed" },
            el("td", {}, f.label), el("td", {}, el("kbd", {}, f.keys)), el("td", { className: "hint" }, "fixed")))))];
    });
    replace(this.body, el("p", { className: "hint" },
      "Change a key, then press the new keys; Escape leaves it as it was. A key of the whole window holds Ctrl or " +
      "the Super key; in a terminal, Ctrl with a letter stays with the program (Quit, Settings and New Window " +
      "excepted), and a web page keeps the keys it uses."),
    groups.flat());
  }

  row(row) {
    const keys = row.chord ? el("kbd", {}, chordText(row.chord)) : el("span", { className: "hint" }, "no key");
    const recording = this.recording?.id === row.id;
    return el("tr", { dataset: { shortcut: row.id } },
      el("td", {}, row.label),
      el("td", {}, recording ? el("span", { className: "recording", role: "status" }, "Press the new keys…") : keys,
        row.changed ? el("span", { className: "changed-mark" }, " · changed") : null,
        row.note ? el("div", { className: "problem" }, row.note) : null,
        recording && this.recording.problem ? el("div", { className: "problem", role: "alert" }, this.recording.problem) : null),
      el("td", {},
        el("button", { type: "button", className: "secondary", dataset: { change: row.id }, "aria-label": `Change the keys of ${row.label}`,
          onclick: () => this.record(row.id) }, "Change"),
        row.chord ? el("button", { type: "button", className: "secondary", dataset: { clear: row.id },
          "aria-label": `No key for ${row.label}`, onclick: () => this.save(row.id, null) }, "No key") : null,
        row.changed || row.note ? el("button", { type: "button", className: "secondary", dataset: { reset: row.id },
          "aria-label": `The default keys for ${row.label}`, onclick: () => this.save(row.id, undefined) }, "Default") : null));
  }

  // Takes the next chord pressed as the row's keys. The window hears it before the page's keyboard hold does,
  // so that Escape cancels here and the chord runs nothing.
  record(id) {
    this.recording?.stop();
    const listen = (event) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.key === "Escape") { stop(); this.render(); this.focusChange(id); return; }
      const chord = chordOfEvent(event);
      if (!chord) return;
      const problem = chordProblem(id, chord, this.keys.rows);
      if (problem) { this.recording.problem = problem; this.render(); return; }
      stop();
      this.save(id, chord);
    };
    const stop = () => {
      window.removeEventListener("keydown", listen, true);
      if (this.recording?.id === id) this.recording = null;
    };
    window.addEventListener("keydown", listen, true);
    this.recording = { id, stop, problem: null };
    this.render();
    this.focusChange(id);
  }

  focusChange(id) {
    [...this.body.querySelectorAll("button[data-change]")].find((b) => b.dataset.change === id)?.focus();
  }

  async save(id, chord) {
    try {
      await this.keys.setKey(id, chord);
    } catch (e) {
      this.model.toast(`The shortcut was not changed: ${e}`, "error");
    }
    this.render();
    this.focusChange(id);
  }
}
