// Find in files (the stage kind "search"): a text or regular expression over the active project's files, with
// letter case, whole words, files to include and to exclude, and the ignore rules honoured unless the person
// asks for ignored files too. The core searches (`fs_search`) and sends the results while it runs; they come in
// grouped by file, each matched line with a line of context and the matches marked, under a count and a Stop.
// A click on a line opens the file there. Replace shows what every match becomes before anything is written,
// replaces in every file shown (each written whole, atomically, by the core) and offers one Undo for all of them.
import { SearchResults, cursorOf, lineSegments, splitGlobs, statusText } from "../lib/search_results.js";
import { el, replace } from "./dom.js";
import { askInPage } from "./modal.js";

const TYPING_DELAY_MS = 250;
let searchCount = 0;

/// `openFile({root, path, line, column})` shows a file in the editor at a place.
export function searchKind({ services, model, openFile }) {
  return {
    title: () => "Search",
    async mount(container, options = {}, ctx = {}) {
      const panel = new SearchPanel({ files: services.files, model, openFile, container });
      panel.start({ ...(ctx.state && typeof ctx.state === "object" ? ctx.state : {}), ...options });
      return {
        unmount: () => panel.destroy(),
        focus: () => panel.focus(),
        state: () => panel.sessionState(),
        open: (more) => {
          panel.take(more ?? {});
          return { changed: false };
        },
      };
    },
  };
}

class SearchPanel {
  constructor({ files, model, openFile, container }) {
    this.files = files;
    this.model = model;
    this.openFile = openFile;
    this.container = container;
    this.results = new SearchResults();
    this.running = null;  // the id of the search under way
    this.summary = null;
    this.root = null;
  }

  start(state) {
    const field = (label, name, placeholder) => el("input", { type: "text", name, placeholder, spellcheck: "false",
      autocomplete: "off", "aria-label": label, oninput: () => this.soon(), onkeydown: (e) => this.fieldKeys(e) });
    const toggle = (label, text, name) => el("button", { type: "button", className: "sp-toggle", name,
      "aria-pressed": "false", title: label, "aria-label": label,
      onclick: (e) => { flip(e.currentTarget); this.soon(0); } }, el("span", { "aria-hidden": "true" }, text));
    this.query = field("Search", "query", "Search");
    this.matchCase = toggle("Match case", "Aa", "matchCase");
    this.wholeWord = toggle("Whole word", "ab", "wholeWord");
    this.regex = toggle("Regular expression", ".*", "regex");
    this.replaceToggle = el("button", { type: "button", className: "sp-toggle sp-replace-toggle", name: "replaceMode",
      "aria-pressed": "false", "aria-expanded": "false", title: "Replace", "aria-label": "Replace",
      onclick: () => this.setReplacing(!this.replacing) }, "⇄");
    this.replaceText = field("Replace with", "replace", "Replace with");
    this.replaceAll = el("button", { type: "button", className: "sp-replace-all", disabled: true,
      onclick: () => this.replaceEverywhere() }, "Replace All");
    this.replaceRow = el("div", { className: "sp-row sp-replace-row", hidden: true }, this.replaceText, this.replaceAll);
    this.include = field("Files to include", "include", "Files to include (*.ts, src/)");
    this.exclude = field("Files to exclude", "exclude", "Files to exclude");
    this.ignored = el("input", { type: "checkbox", name: "ignored", onchange: () => this.soon(0) });
    this.stopButton = el("button", { type: "button", className: "secondary sp-stop", hidden: true,
      onclick: () => this.stop() }, "Stop");
    this.status = el("p", { className: "sp-status", role: "status", "aria-live": "polite" });
    this.list = el("div", { className: "sp-results", role: "list", "aria-label": "Results" });
    this.node = el("div", { className: "q7-search" },
      el("div", { className: "sp-form" },
        el("div", { className: "sp-row" }, this.replaceToggle, this.query, this.matchCase, this.wholeWord, this.regex),
        this.replaceRow,
        el("div", { className: "sp-row" }, this.include, this.exclude),
        el("label", { className: "sp-ignored" }, this.ignored, " Search ignored files")),
      el("div", { className: "sp-bar" }, this.status, this.stopButton),
      this.list);
    this.container.append(this.node);
    this.offs = [this.model.on("projects", () => this.projectChanged())];
    this.take(state);
  }

  /// Fills the form from a saved state or an opening's options ({query, ...}); searches when a query is given.
  take(state) {
    if (typeof state.query === "string") this.query.value = state.query;
    if (typeof state.include === "string") this.include.value = state.include;
    if (typeof state.exclude === "string") this.exclude.value = state.exclude;
    for (const name of ["matchCase", "wholeWord", "regex"]) {
      if (typeof state[name] === "boolean") this[name].setAttribute("aria-pressed", String(state[name]));
    }
    if (typeof state.ignored === "boolean") this.ignored.checked = state.ignored;
    if (this.query.value) this.soon(0);
    this.focus();
  }

  sessionState() {
    return { query: this.query.value, include: this.include.value, exclude: this.exclude.value,
      matchCase: pressed(this.matchCase), wholeWord: pressed(this.wholeWord), regex: pressed(this.regex),
      ignored: this.ignored.checked };
  }

  focus() {
    this.query.focus();
    this.query.select();
  }

  destroy() {
    clearTimeout(this.timer);
    this.stop();
    for (const off of this.offs ?? []) off();
    this.node.remove();
  }

  get replacing() { return this.replaceToggle.getAttribute("aria-pressed") === "true"; }

  setReplacing(on) {
    this.replaceToggle.setAttribute("aria-pressed", String(on));
    this.replaceToggle.setAttribute("aria-expanded", String(on));
    this.replaceRow.hidden = !on;
    if (on) this.replaceText.focus();
    this.soon(0);
  }

  fieldKeys(event) {
    if (event.key === "Enter") {
      event.preventDefault();
      this.soon(0);
    } else if (event.key === "Escape" && this.running) {
      event.preventDefault();
      this.stop();
    }
  }

  projectChanged() {
    if (this.model.active !== this.root && this.query.value) this.soon(0);
  }

  // ---- searching ----

  soon(delay = TYPING_DELAY_MS) {
    clearTimeout(this.timer);
    // What is shown no longer answers the form: nothing is replaced until it does again.
    this.replaceAll.disabled = true;
    this.timer = setTimeout(() => this.search(), delay);
  }

  async search() {
    this.stop();
    const id = `search-${++searchCount}`;
    this.running = id;
    this.results = new SearchResults();
    this.summary = null;
    this.root = this.model.active;
    this.replaceAll.disabled = true;
    replace(this.list);
    const query = this.query.value;
    if (!query) {
      this.running = null;
      this.showStatus("");
      return;
    }
    if (!this.root) {
      this.running = null;
      this.showStatus("Open a project to search its files.");
      return;
    }
    const args = { root: this.root, id, query, regex: pressed(this.regex), matchCase: pressed(this.matchCase),
      wholeWord: pressed(this.wholeWord), include: splitGlobs(this.include.value), exclude: splitGlobs(this.exclude.value),
      ignored: this.ignored.checked, context: 1 };
    if (this.replacing) args.replace = this.replaceText.value;
    this.asked = args;
    this.stopButton.hidden = false;
    this.showStatus();
    let summary = null;
    let failure = null;
    try {
      summary = await this.files.search(args, (files) => { if (this.running === id) this.add(files); });
    } catch (e) {
      failure = String(e);
    }
    if (this.running !== id) return;  // a newer search took over
    this.running = null;
    this.stopButton.hidden = true;
    this.summary = summary;
    if (failure) {
      this.showStatus(failure, "error");
      return;
    }
    this.showStatus();
    this.replaceAll.disabled = !this.replacing || this.results.matches === 0;
  }

  stop() {
    if (!this.running) return;
    this.files.cancelSearch(this.running).catch(() => {});
  }

  showStatus(text = null, kind = "") {
    this.status.className = kind ? `sp-status ${kind}` : "sp-status";
    this.status.textContent = text ?? statusText({ matches: this.results.matches, files: this.results.files.length,
      running: Boolean(this.running), truncated: this.summary?.truncated, cancelled: this.summary?.cancelled });
  }

  add(files) {
    const fresh = this.results.add(files);
    if (!fresh.length) return;
    this.list.append(...fresh.map((file) => this.fileNode(file)));
    this.showStatus();
  }

  fileNode(file) {
    const slash = file.path.lastIndexOf("/");
    const open = (line) => this.openFile({ root: this.root, path: file.path, ...cursorOf(line) });
    const lines = (file.lines ?? []).map((line) => {
      const matched = Array.isArray(line.ranges) && line.ranges.length > 0;
      const pieces = lineSegments(line).flatMap((piece) => {
        if (!piece.match) return piece.text;
        if (piece.with === undefined) return el("mark", {}, piece.text);
        return [el("del", { className: "sp-old" }, piece.text), el("ins", { className: "sp-new" }, piece.with)];
      });
      return el("li", { className: matched ? "sp-line sp-match" : "sp-line sp-context", dataset: { line: String(line.n) },
        onclick: matched ? () => open(line) : null },
      el("span", { className: "sp-n", "aria-hidden": "true" }, String(line.n)),
      matched ? el("button", { type: "button", className: "sp-text link", title: `${file.path}:${line.n}` }, pieces)
        : el("span", { className: "sp-text" }, pieces));
    });
    return el("section", { className: "sp-file", role: "listitem", dataset: { path: file.path } },
      el("h3", {},
        el("span", { className: "sp-name" }, file.path.slice(slash + 1)),
        slash > 0 ? el("span", { className: "sp-folder" }, file.path.slice(0, slash)) : null,
        file.ignored ? el("span", { className: "sp-ignored-mark" }, "ignored") : null,
        el("span", { className: "sp-count" }, String(file.matches))),
      el("ol", { className: "sp-lines" }, lines));
  }

  // ---- replacing ----

  async replaceEverywhere() {
    const asked = this.asked;
    if (!asked || this.running || asked.replace === undefined || !this.results.files.length) return;
    const targets = this.results.targets();
    const matches = this.results.matches;
    const answer = await askInPage({ id: "replace-question", title: "Replace in files",
      text: `Replace ${matches.toLocaleString()} ${matches === 1 ? "match" : "matches"} in ${targets.length.toLocaleString()} ` +
        `${targets.length === 1 ? "file" : "files"} with “${asked.replace}”?`,
      buttons: [["replace", "Replace"], ["cancel", "Cancel"]] });
    if (answer !== "replace") return;
    this.replaceAll.disabled = true;
    let done;
    try {
      done = await this.files.replace({ root: asked.root, query: asked.query, regex: asked.regex,
        matchCase: asked.matchCase, wholeWord: asked.wholeWord, replace: asked.replace, files: targets });
    } catch (e) {
      this.model.toast(`Nothing was replaced: ${e}`, "error");
      this.replaceAll.disabled = false;
      return;
    }
    const skipped = done.skipped ?? [];
    const changed = `Replaced ${done.replacements.toLocaleString()} in ${done.replaced.length.toLocaleString()} ` +
      `${done.replaced.length === 1 ? "file" : "files"}`;
    const note = skipped.length ? `; left as they were: ${skipped.map((s) => s.reason).join("; ")}` : "";
    const root = asked.root;
    this.model.toast(`${changed}${note}.`, skipped.length ? "error" : "info",
      done.token ? { label: "Undo", act: () => this.undo(done.token, root) } : null);
    this.soon(0);
  }

  async undo(token, root) {
    try {
      const undone = await this.files.undoReplace(token);
      const kept = undone.skipped ?? [];
      this.model.toast(kept.length ? `Put back ${undone.restored.length} files; not put back: ${kept.map((s) => s.reason).join("; ")}.`
        : `Put back ${undone.restored.length} ${undone.restored.length === 1 ? "file" : "files"} as they were.`,
      kept.length ? "error" : "info");
    } catch (e) {
      this.model.toast(`The replace was not undone: ${e}`, "error");
    }
    if (root === this.root && this.query.value) this.soon(0);
  }
}

function pressed(button) { return button.getAttribute("aria-pressed") === "true"; }
function flip(button) { button.setAttribute("aria-pressed", String(!pressed(button))); }
