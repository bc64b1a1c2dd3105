// Find in files (the stage kind "search"): a text or regular expression over the active project's files, with
// letter case, whole words, files to include and to exclude, and the ignore rules honoured unless the person
// asks for ignored files too. The core searches (`fs_search`) and sends the results while it runs; they come in
// grouped by file in path order, each matched line with a line of context and the matches marked, under a count
// and a Stop. Only the files in sight (and a little around) are drawn, so that many thousands of results never
// hold up the page.
// A click on a line opens the file there. Replace shows what every match becomes before anything is written,
// replaces in every file shown (each written whole, atomically, by the core) and offers one Undo for all of them.
// A file open in an editor with changes not saved, in this window or another, is searched in the editor's text,
// and replaced there as an edit of the person's (unsaved, undone in the editor): its file on disk is never
// written under it.
import { SearchResults, cursorOf, lineSegments, replaceQuestion, replacedText, resultKey, samePathArg, skippedText, splitGlobs,
  statusText, undoneText }
  from "../lib/search_results.js";
import { el, replace } from "./dom.js";
import { askInPage } from "./modal.js";

const TYPING_DELAY_MS = 250;
const OVERSCAN_PX = 600;  // drawn above and below what is in sight
const HEADER_PX = 28;  // a file's heading and a line, until the first drawn ones are measured
const LINE_PX = 18;
let searchCount = 0;

/// `openFile({root, path, line, column})` shows a file in the editor at a place; `editors` has `unsaved(root)`
/// (the project's files open with changes not saved: [{path, text}]) and `takeEdit({root, path, before, after})`
/// (puts a replace's text into the editors holding `before`; false when none does).
export function searchKind({ services, model, openFile, editors }) {
  return {
    title: () => "Search",
    async mount(container, options = {}, ctx = {}) {
      const panel = new SearchPanel({ files: services.files, model, openFile, editors, container });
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
  constructor({ files, model, openFile, editors, container }) {
    this.files = files;
    this.editors = editors ?? { unsaved: () => [], takeEdit: () => false };
    this.model = model;
    this.openFile = openFile;
    this.container = container;
    this.results = new SearchResults();
    this.nodes = new Map();  // path → the file's node, while it is drawn or was lately
    this.heights = new Map();  // path → the drawn height of the file's block
    this.running = null;  // the id of the search under way
    this.summary = null;
    this.root = null;
  }

  start(state) {
    const field = (label, name, placeholder) => el("input", { type: "text", name, placeholder, spellcheck: "false",
      autocomplete: "off", "aria-label": label, oninput: () => this.soon(), onkeydown: (e) => this.fieldKeys(e) });
    // Each toggle's glyph ("Aa", "ab", ".*") is its icon, drawn by the style: the button's name is its words alone.
    const toggle = (label, text, name) => el("button", { type: "button", className: "sp-toggle", name,
      "aria-pressed": "false", title: label, "aria-label": label,
      onclick: (e) => { flip(e.currentTarget); this.soon(0); } }, el("span", { className: "sp-glyph", "aria-hidden": "true", dataset: { glyph: text } }));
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
    // What the search left out, and the way to search the large files too (until the panel closes).
    this.searchLarge = false;
    this.largeButton = el("button", { type: "button", className: "secondary sp-large", hidden: true,
      onclick: () => { this.searchLarge = true; this.soon(0); } }, "Search files over 20 MB too");
    this.skipped = el("p", { className: "sp-skipped", hidden: true });
    this.above = el("div", { className: "sp-spacer", "aria-hidden": "true" });
    this.shown = el("div", { className: "sp-shown" });
    this.below = el("div", { className: "sp-spacer", "aria-hidden": "true" });
    this.list = el("div", { className: "sp-results", role: "list", "aria-label": "Results",
      onscroll: () => this.drawSoon() }, this.above, this.shown, this.below);
    this.resizes = typeof ResizeObserver === "function" ? new ResizeObserver(() => this.drawSoon()) : null;
    this.resizes?.observe(this.list);
    this.node = el("div", { className: "q7-search" },
      el("div", { className: "sp-form" },
        el("div", { className: "sp-row" }, this.replaceToggle, this.query, this.matchCase, this.wholeWord, this.regex),
        this.replaceRow,
        el("div", { className: "sp-row" }, this.include, this.exclude),
        el("label", { className: "sp-ignored" }, this.ignored, " Search ignored files")),
      el("div", { className: "sp-bar" }, this.status, this.stopButton),
      el("div", { className: "sp-bar" }, this.skipped, this.largeButton),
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
    cancelAnimationFrame(this.frame);
    this.resizes?.disconnect();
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
    this.nodes = new Map();  // path → the file's node
    this.summary = null;
    this.root = this.model.active;
    this.replaceAll.disabled = true;
    this.heights = new Map();  // path → the drawn height of the file's block
    this.draw();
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
      ignored: this.ignored.checked, large: this.searchLarge, context: 1 };
    if (this.replacing) args.replace = this.replaceText.value;
    // This window's unsaved texts as they are now (the core has the other windows').
    args.buffers = this.editors.unsaved(this.root);
    this.asked = { ...args, buffers: undefined };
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
    const left = this.summary && !this.running
      ? skippedText({ large: this.summary.largeSkipped ?? 0, binary: this.summary.binarySkipped ?? 0, changed: this.summary.changedSkipped ?? 0 }) : "";
    this.skipped.textContent = left ? `${left}.` : "";
    this.skipped.hidden = !left;
    this.largeButton.hidden = !(this.summary && !this.running && this.summary.largeSkipped > 0);
    this.status.className = kind ? `sp-status ${kind}` : "sp-status";
    this.status.textContent = text ?? statusText({ matches: this.results.matches, files: this.results.files.length,
      running: Boolean(this.running), truncated: this.summary?.truncated, cancelled: this.summary?.cancelled,
      costly: this.summary?.costlyLines ?? 0 });
  }

  // Each file goes in its place by path, so that the order does not change between runs; the list is drawn on
  // the next frame, however many came.
  add(files) {
    const fresh = this.results.add(files);
    if (!fresh.length) return;
    this.showStatus();
    this.drawSoon();
  }

  drawSoon() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  // Draws the files whose blocks are in sight (heights not yet drawn are estimated from the lines), with
  // spacers for the rest, and keeps the heights of those drawn.
  draw() {
    const files = this.results.files;
    const heightOf = (file) => this.heights.get(resultKey(file)) ?? this.estimate(file);
    const from = this.list.scrollTop - OVERSCAN_PX;
    const to = this.list.scrollTop + this.list.clientHeight + OVERSCAN_PX;
    let top = 0;
    let first = 0;
    while (first < files.length && top + heightOf(files[first]) < from) top += heightOf(files[first++]);
    let last = first;
    let bottom = top;
    while (last < files.length && bottom <= to) bottom += heightOf(files[last++]);
    let rest = 0;
    for (let i = last; i < files.length; ++i) rest += heightOf(files[i]);
    const drawn = files.slice(first, last).map((file) => {
      let node = this.nodes.get(resultKey(file));
      if (!node) {
        node = this.fileNode(file);
        this.nodes.set(resultKey(file), node);
      }
      return node;
    });
    // Nodes out of sight are let go (made again when scrolled back to).
    if (this.nodes.size > drawn.length + 200) {
      const kept = new Set(drawn);
      for (const [path, node] of this.nodes) if (!kept.has(node)) this.nodes.delete(path);
    }
    this.above.style.height = `${top}px`;
    this.below.style.height = `${rest}px`;
    if (drawn.length !== this.shown.children.length || drawn.some((node, i) => this.shown.children[i] !== node)) {
      replace(this.shown, drawn);
    }
    for (const [i, node] of drawn.entries()) {
      const height = node.offsetHeight;
      if (height > 0) this.heights.set(resultKey(files[first + i]), height);
      if (height > 0 && !this.lineHeight) this.measure(node);
    }
  }

  estimate(file) { return (this.headerHeight ?? HEADER_PX) + (file.lines?.length ?? 0) * (this.lineHeight ?? LINE_PX); }

  measure(node) {
    const line = node.querySelector(".sp-line");
    if (!line?.offsetHeight) return;
    this.lineHeight = line.offsetHeight;
    this.headerHeight = Math.max(0, node.offsetHeight - node.querySelectorAll(".sp-line").length * this.lineHeight);
  }

  fileNode(file) {
    const slash = file.path.lastIndexOf("/");
    const open = (line) => this.openFile({ root: this.root, path: file.path, raw: file.rawPath ?? null, ...cursorOf(line) });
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
        file.unsaved ? el("span", { className: "sp-unsaved-mark", title: "Searched in the editor's unsaved text" }, "unsaved") : null,
        el("span", { className: "sp-count" }, String(file.matches))),
      el("ol", { className: "sp-lines" }, lines));
  }

  // ---- replacing ----

  async replaceEverywhere() {
    const asked = this.asked;
    if (!asked || this.running || asked.replace === undefined || !this.results.files.length) return;
    const targets = this.results.targets();
    const matches = this.results.matches;
    const unsaved = this.results.files.filter((file) => file.unsaved).length;
    const answer = await askInPage({ id: "replace-question", title: "Replace in files",
      text: replaceQuestion({ matches, files: targets.length, unsaved, replace: asked.replace }),
      buttons: [["replace", "Replace"], ["cancel", "Cancel"]] });
    if (answer !== "replace") return;
    this.replaceAll.disabled = true;
    // The editors' texts as they are now: the core replaces in these and writes none of their files.
    const buffers = this.editors.unsaved(asked.root);
    let done;
    try {
      done = await this.files.replace({ root: asked.root, query: asked.query, regex: asked.regex,
        matchCase: asked.matchCase, wholeWord: asked.wholeWord, replace: asked.replace, files: targets, buffers });
    } catch (e) {
      this.model.toast(`Nothing was replaced: ${e}`, "error");
      this.replaceAll.disabled = false;
      return;
    }
    const skipped = [...(done.skipped ?? [])];
    let replacements = done.replacements;
    let elsewhere = 0;
    const tabEdits = [];  // the unsaved tabs here that took the replace, for its Undo
    for (const file of done.edited ?? []) {
      if (typeof file.text !== "string") {
        elsewhere += 1;  // the other window takes it, or tells that it could not
        continue;
      }
      const before = buffers.find((b) => samePathArg(b.path, file.rawPath ? { raw: file.rawPath } : file.path))?.text;
      const tab = { root: asked.root, path: file.path, raw: file.rawPath ?? null, before, after: file.text };
      if (this.editors.takeEdit(tab)) {
        tabEdits.push(tab);
      } else {
        replacements -= file.replacements;
        skipped.push({ path: file.path, reason: `${file.path} changed in the editor meanwhile` });
      }
    }
    const root = asked.root;
    const undo = done.token || tabEdits.length ? { label: "Undo", act: () => this.undo(done.token, root, { tabEdits, elsewhere }) } : null;
    this.model.toast(replacedText({ replacements, written: done.replaced.length, edited: tabEdits.length, elsewhere, skipped }),
      skipped.length ? "error" : "info", undo);
    this.soon(0);
  }

  /// Puts back the files the replace wrote and, as an edit of the person's own again, the unsaved tabs here that
  /// took it; says which it left.
  async undo(token, root, { tabEdits = [], elsewhere = 0 } = {}) {
    try {
      const undone = token ? await this.files.undoReplace(token) : { restored: [], skipped: [] };
      const kept = undone.skipped ?? [];
      const tabsLeft = [];
      for (const tab of tabEdits) {
        if (!this.editors.takeEdit({ ...tab, before: tab.after, after: tab.before })) tabsLeft.push(tab.path);
      }
      const tabs = tabEdits.length - tabsLeft.length;
      this.model.toast(undoneText({ restored: undone.restored.length, kept, tabs, tabsLeft, elsewhere }),
        kept.length || tabsLeft.length || elsewhere ? "error" : "info");
    } catch (e) {
      this.model.toast(`The replace was not undone: ${e}`, "error");
    }
    if (root === this.root && this.query.value) this.soon(0);
  }
}

function pressed(button) { return button.getAttribute("aria-pressed") === "true"; }
function flip(button) { button.setAttribute("aria-pressed", String(!pressed(button))); }
