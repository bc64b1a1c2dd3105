// Quick open: a box over the window that finds a file of the active project by a few letters of its path
// (ui/lib/fuzzy.js, matched letters marked), the open files and the recent ones first. "name:42" opens the best
// match at line 42, ":42" goes to line 42 of the file on view. Enter opens, Ctrl+Enter opens beside the view
// that has the focus, Escape closes and gives the keyboard back.
//
// The project's list of files is read from the core once (`project_files`) and kept; a change on disk that adds
// or removes files has it read again, never a key. The ranking runs in a worker where the page can start one.
import { RankerClient, firstPaths, parseQuickQuery, touchRecent } from "../lib/quick_open.js";
import { el, replace } from "./dom.js";
import { holdKeyboard } from "./modal.js";

const SHOWN = 50;

/// `openFile({root, path, line, column, side})` shows a file in the editor; `editorFiles()` answers the editor's
/// {files: [{root, path}], active} (or null without an editor); `focusStage()` gives the keyboard to the view that
/// has the focus, where the box closes with no field to give it back to.
export class QuickOpen {
  constructor({ services, model, openFile, editorFiles, focusStage = () => {}, makeWorker = defaultWorker }) {
    this.files = services.files;
    this.model = model;
    this.openFile = openFile;
    this.editorFiles = editorFiles;
    this.focusStage = focusStage;
    this.client = new RankerClient({ makeWorker });
    this.lists = new Map();  // root → {paths, known: Set, stale, loading}
    this.clientRoot = null;  // whose files the client ranks
    this.clientList = null;
    this.recent = [];  // {root, path}, the newest first
    this.node = null;
    this.results = [];  // paths shown
    this.selected = 0;
    this.renders = 0;
    this.model.on("file", () => this.noteShown());
    this.model.on("fs:changed", (payload) => this.diskChanged(payload));
  }

  get isOpen() { return Boolean(this.node && !this.node.hidden); }

  /// Opens the box (`text` already typed in it).
  async show(text = "") {
    if (!this.node) this.build();
    if (!this.isOpen) {
      this.previous = document.activeElement;
      this.node.hidden = false;
      this.release = holdKeyboard(this.node, { onEscape: () => this.close() });
    }
    this.input.value = text;
    this.input.focus();
    this.root = this.model.active;
    this.typed();
    const list = this.root ? await this.listOf(this.root) : null;
    // The ranking prepares the files while the person starts typing.
    if (list?.paths && this.root === this.model.active) this.useFiles(this.root, list);
    this.typed();
  }

  close({ restoreFocus = true } = {}) {
    if (!this.isOpen) return;
    this.release?.();
    this.node.hidden = true;
    if (!restoreFocus) return;
    // Opened while nothing had the keyboard (a view that was still opening, say): the view takes it.
    const back = this.previous;
    if (back?.isConnected && back !== document.body) back.focus?.();
    else this.focusStage();
  }

  build() {
    this.input = el("input", { className: "qo-input", type: "text", role: "combobox", "aria-expanded": "true",
      "aria-controls": "qo-list", "aria-autocomplete": "list", "aria-label": "Go to a file",
      placeholder: "File name (name:line goes to a line, :line in the file on view)", spellcheck: "false",
      autocomplete: "off", oninput: () => this.typed() });
    this.note = el("p", { className: "qo-note hint", "aria-live": "polite" });
    this.list = el("ul", { id: "qo-list", className: "qo-list", role: "listbox", "aria-label": "Files" });
    const box = el("div", { className: "qo-box" }, this.input, this.note, this.list);
    this.node = el("div", { id: "quick-open", className: "overlay qo-overlay", role: "dialog", "aria-modal": "true",
      "aria-label": "Go to file", hidden: true, dataset: { coversStage: "1" },
      onmousedown: (e) => { if (e.target === this.node) this.close(); } }, box);
    // Before holdKeyboard's own listener, which would keep Ctrl+Enter and the arrows from the box.
    document.addEventListener("keydown", (e) => { if (this.isOpen) this.keys(e); }, true);
    document.body.append(this.node);
  }

  keys(event) {
    const take = () => { event.preventDefault(); event.stopImmediatePropagation(); };
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      take();
      this.select(this.selected + (event.key === "ArrowDown" ? 1 : -1));
    } else if (event.key === "PageDown" || event.key === "PageUp") {
      take();
      this.select(this.selected + (event.key === "PageDown" ? 10 : -10));
    } else if (event.key === "Enter") {
      take();
      this.pick(this.selected, { side: event.ctrlKey || event.metaKey });
    }
  }

  select(index) {
    if (!this.results.length) return;
    this.selected = Math.min(Math.max(0, index), this.results.length - 1);
    for (const [i, item] of [...this.list.children].entries()) item.setAttribute("aria-selected", String(i === this.selected));
    const item = this.list.children[this.selected];
    item?.scrollIntoView?.({ block: "nearest" });
    if (item) this.input.setAttribute("aria-activedescendant", item.id);
  }

  // ---- what is shown ----

  async typed() {
    const { query, line, column } = parseQuickQuery(this.input.value);
    this.wanted = { query, line, column };
    if (!query && line) {
      const active = this.editorFiles()?.active;
      this.results = [];
      replace(this.list);
      this.note.textContent = active ? `Go to line ${line} of ${active.path}` : "No file is on view.";
      return;
    }
    const list = this.root ? this.lists.get(this.root) : null;
    if (!this.root) {
      this.render([], "Open a project first.");
      return;
    }
    if (!list?.paths) {
      this.render([], "Reading the project's files…");
      return;
    }
    if (!query) {
      const open = (this.editorFiles()?.files ?? []).filter((f) => f.root === this.root).map((f) => f.path);
      this.render(firstPaths(list.paths, { open, recent: this.recentPaths(), known: list.known }, SHOWN)
        .map((path) => ({ path, positions: [] })),
        `${list.paths.length.toLocaleString()} files`);
      return;
    }
    this.useFiles(this.root, list);
    const of = list.paths.length.toLocaleString();
    // A long ranking shows the best of the files ranked so far first.
    const first = (partial) => {
      if (this.wanted.query === query) this.render(partial.results, `${partial.total.toLocaleString()} of ${of} files so far…`);
    };
    const answer = await this.client.rank(query, { recent: this.recentPaths(), limit: SHOWN }, first);
    if (!answer || this.wanted.query !== query) return;  // a later key has its own answer coming
    this.render(answer.results, answer.total ? `${answer.total.toLocaleString()} of ${of} files` : "No file matches.");
  }

  render(results, note) {
    this.results = results.map((r) => r.path);
    this.note.textContent = note;
    replace(this.list, results.map((r, i) => this.item(r, i)));
    this.selected = 0;
    this.select(0);
    this.node.dataset.shown = String(++this.renders);  // for the window's tests: the list changed
  }

  item({ path, positions }, index) {
    const slash = path.lastIndexOf("/");
    const marked = new Set(positions);
    const name = el("span", { className: "qo-name" }, marks(path, slash + 1, path.length, marked));
    const folder = slash > 0 ? el("span", { className: "qo-folder" }, marks(path, 0, slash, marked)) : null;
    return el("li", { id: `qo-item-${index}`, className: "qo-item", role: "option", "aria-selected": "false",
      dataset: { path }, onmousedown: (e) => e.preventDefault(),
      onclick: (e) => this.pick(index, { side: e.ctrlKey || e.metaKey }) }, name, folder);
  }

  pick(index, { side = false } = {}) {
    const { query, line, column } = this.wanted ?? {};
    if (!query && line) {
      const active = this.editorFiles()?.active;
      if (!active) return;
      this.close({ restoreFocus: false });
      this.openFile({ root: active.root, path: active.path, line, column, side });
      return;
    }
    const path = this.results[index];
    if (!path || !this.root) return;
    this.close({ restoreFocus: false });
    this.openFile({ root: this.root, path, line, column, side });
  }

  // ---- the list of files and the recent ones ----

  recentPaths() { return this.recent.filter((r) => r.root === this.root).map((r) => r.path); }

  noteShown() {
    const file = this.model.file;
    if (!file?.root) return;
    const key = `${file.root}\n${file.path}`;
    this.recent = touchRecent(this.recent.map((r) => `${r.root}\n${r.path}`), key)
      .map((k) => ({ root: k.slice(0, k.indexOf("\n")), path: k.slice(k.indexOf("\n") + 1) }));
  }

  useFiles(root, list) {
    if (this.clientRoot === root && this.clientList === list) return;
    this.client.setFiles(list.paths);
    this.clientRoot = root;
    this.clientList = list;
  }

  listOf(root) {
    let list = this.lists.get(root);
    if (list?.paths && !list.stale) return Promise.resolve(list);
    if (list?.loading) return list.loading;
    list ??= { paths: null, known: null, stale: false, loading: null };
    this.lists.set(root, list);
    list.stale = false;
    list.loading = this.files.projectFiles(root).then((answer) => {
      const paths = Array.isArray(answer?.files) ? answer.files : [];
      // A new object: the client's files are its list's.
      const fresh = { paths, known: new Set(paths), stale: list.stale, loading: null };
      this.lists.set(root, fresh);
      return fresh;
    }, (e) => {
      this.lists.delete(root);
      this.note.textContent = `The project's files cannot be read: ${e}`;
      return null;
    });
    return list.loading;
  }

  // A file saved again changes no list; one that came or went has the list read again (at once while the box is
  // open, else when it next opens).
  diskChanged(payload) {
    const list = this.lists.get(payload?.root);
    if (!list) return;
    const paths = Array.isArray(payload.paths) ? payload.paths : [];
    if (!payload.rescan && list.known && paths.every((p) => list.known.has(p))) return;
    list.stale = true;
    if (this.isOpen && this.root === payload.root) {
      clearTimeout(this.reloading);
      this.reloading = setTimeout(() => this.listOf(payload.root).then(() => this.typed()), 300);
    }
  }
}

// The text of path[from, to) with the letters at `marked` positions in <mark>.
function marks(path, from, to, marked) {
  const parts = [];
  let run = "";
  let runMarked = false;
  for (let i = from; i < to; ++i) {
    const isMarked = marked.has(i);
    if (isMarked !== runMarked && run) {
      parts.push(runMarked ? el("mark", {}, run) : run);
      run = "";
    }
    runMarked = isMarked;
    run += path[i];
  }
  if (run) parts.push(runMarked ? el("mark", {}, run) : run);
  return parts;
}

function defaultWorker() {
  if (typeof Worker !== "function") return null;
  return new Worker(new URL("../lib/quick_open_worker.js", import.meta.url), { type: "module" });
}
