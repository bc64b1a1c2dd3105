// The editor view (kind "editor"): the files of the projects as tabs, texts in CodeMirror (line numbers,
// highlighting by language, search), save and save as, the text view limits (1 MB editable, the first 20 MB of a
// larger text read-only), and viewers by what the file holds: pictures, sound and video through q7asset (the
// media server for sound and video, see media.js), spreadsheets a page of rows at a time, other files by format
// and size. A file changed on disk reloads when the tab has no changes of its own, and asks when it has.
// Without CodeMirror (a page built before its packages were installed) texts are edited in a plain text field.
import { EditorDocs, assetAddress, diskDecision, filePathArg, sameRoot, touches } from "../lib/editor_docs.js";
import { movedFile } from "../lib/file_tree.js";
import { languageFor } from "../lib/languages.js";
import { releaseMemorySoon } from "../lib/release_memory.js";
import { VIEW_LIMIT, lineSeparatorOf, sizeText, textMode, textToSave, viewerFor } from "../lib/viewers.js";
import { chordOfEvent, editorKeyName, resolveKeys, sameChord } from "../lib/window_keys.js";
import { changeMargin, readIndexBase, sharedStatus } from "./change_margin.js";
import { editingExtensions, loadCodeMirror, onSchemeChange, tableCommands, themeExtension } from "./codemirror.js";
import { el, replace, typingElsewhere } from "./dom.js";
import { LargeTextView } from "./large_text.js";

const SHEET_ROWS = 200;
const LANGUAGE_NAMES = {
  javascript: "JavaScript", jsx: "JavaScript (JSX)", typescript: "TypeScript", tsx: "TypeScript (TSX)", cpp: "C/C++",
  python: "Python", rust: "Rust", json: "JSON", markdown: "Markdown", html: "HTML", css: "CSS", shell: "Shell",
  toml: "TOML", go: "Go", diff: "Diff", yaml: "YAML", dockerfile: "Dockerfile", cmake: "CMake",
};
let untitledCount = 0;

// A new untitled text's name, or `given`, the name of one taken back after the page ended (later ones count on
// from it, so that no two tabs share a name).
function untitledName(given) {
  const number = typeof given === "string" ? Number(/^Untitled-(\d+)$/.exec(given)?.[1] ?? 0) : 0;
  if (typeof given === "string") {
    untitledCount = Math.max(untitledCount, number);
    return given;
  }
  return `Untitled-${++untitledCount}`;
}
let textVersions = 0;  // the page's count of text versions (UnsavedLists)
let sheetRequests = 0;
// The editor the person used last (the one the palette's editor commands act on).
let lastEditor = null;
const BASE_DELAY_MS = 200;  // a burst of changes on disk or in git reads the index's text once

/// Adds the editor's commands to the window's command list: those the key table binds, and saving.
export function addEditorCommands(commands) {
  const text = () => (lastEditor?.activeEntry()?.viewer === "text" && lastEditor.view ? lastEditor : null);
  const none = () => (text() ? null : "Open a text file in the editor first.");
  const add = (id, title, run, shortcut) => commands.add({ id, title, area: "files", where: "Editor", unavailable: none,
    shortcut, run: () => { const editor = text(); if (editor) run(editor); } });
  add("goToLine", "Go to Line…", (e) => e.runTable("goToLine"));
  add("addNextOccurrence", "Add Next Occurrence to the Selection", (e) => e.runTable("addNextOccurrence"));
  add("addCursorAbove", "Add a Cursor Above", (e) => e.runTable("addCursorAbove"));
  add("addCursorBelow", "Add a Cursor Below", (e) => e.runTable("addCursorBelow"));
  add("singleCursor", "Leave One Cursor", (e) => e.runTable("singleCursor"));
  add("showChange", "Show the Change at the Cursor", (e) => e.runTable("showChange"));
  add("saveFile", "Save", (e) => e.save(), "Ctrl+S");
  add("saveFileAs", "Save As…", (e) => e.saveAs(), "Ctrl+Shift+S");
  add("findInFile", "Find in the File", (e) => { e.view.focus(); e.cm.openSearchPanel(e.view); }, "Ctrl+F");
}

/// The file of the tab in front in the editor the person used last: {root, path}, or null (none, or an untitled
/// text).
export function fileInFront() {
  const doc = lastEditor?.activeEntry()?.doc;
  return doc?.root && typeof doc.path === "string" ? { root: doc.root, path: doc.path } : null;
}

/// The editor kind for the stage. `deps`: {services, model}. The mounted view also has `open(options)` (show another
/// file in the same view, at `line` and `column` when given, selecting `length` characters from there),
/// `showLine(line, column, length)` (move the cursor of the
/// text on view), `unsaved()` (the files with changes not saved), `unsavedTexts()` and `takeEdit(file)` (their
/// texts, and a new text put in as an edit: see the methods) and `release(root)` (asks about each of them, or
/// those of project `root`, before they go; false when the user kept one).
export function editorKind(deps) {
  return {
    // One view holds many files as tabs; a view opened for one file alone (`new`) is named after it.
    title: (options) => (options?.new && options?.path ? String(options.path).split("/").pop() : "Editor"),
    async mount(container, options = {}, ctx = {}) {
      const editor = new Editor({ ...deps, container });
      await editor.start();
      // A view brought back from the workspace session gets the files it held.
      const kept = ctx.state && typeof ctx.state === "object" ? ctx.state : {};
      const isFile = (f) => typeof f?.root === "string" && typeof f?.path === "string";
      const files = options.files ?? (Array.isArray(kept.files) ? kept.files.filter(isFile) : []);
      const active = options.active ?? (isFile(kept.active) ? kept.active : null);
      for (const file of files) await editor.open(file, { show: false }).catch(() => {});
      if (options.path || options.untitled) await editor.open(options);
      else if (active) await editor.open(active).catch(() => {});
      return {
        unmount: () => editor.destroy(),
        focus: () => editor.focus(),
        shown: () => editor.refresh(),
        resized: () => editor.refresh(),
        state: () => editor.sessionState(),
        open: (more) => editor.open(more),
        showLine: (line, column, length) => editor.showLine(line, column, length),
        unsaved: () => editor.docs.dirtyDocs().map((d) => ({ root: d.root, path: d.path, raw: d.raw })),
        unsavedTexts: () => editor.unsavedTexts(),
        takeEdit: (file) => editor.takeEdit(file),
        putText: (file) => editor.putText(file),
        release: (root) => editor.closeAll(root ?? null),
        saveAll: () => editor.saveAll(),
      };
    },
  };
}

// The highlighting a text gets: from its sniffed first lines, then its name.
function textLanguage(path, sniff) {
  return languageFor({ path, modeLine: sniff?.modeLine, firstLine: sniff?.firstLine });
}

class Editor {
  constructor({ services, model, container, keys = null, unsavedLists = null }) {
    this.unsavedLists = unsavedLists;
    this.files = services.files;
    this.git = services.git;
    this.gitStatus = sharedStatus(services.git);
    this.keyTable = keys;
    this.model = model;
    this.container = container;
    this.docs = new EditorDocs();
    this.entries = new Map();  // doc key -> {doc, viewer, format, state | field, savedText, encoding, ...}
    this.cm = null;
    this.view = null;
    this.checks = new Map();  // doc key -> timer of a pending disk check
    this.trashedTabs = new Map();  // "<root>\n<path>" of q7's trash -> the tabs it closed [{root, path, active}]
    this.offs = [];
  }

  async start() {
    this.cm = await loadCodeMirror();
    this.tabs = el("div", { className: "ed-tabs", role: "tablist", "aria-label": "Open files" });
    this.bar = el("div", { className: "ed-bar" });
    this.question = el("div", { className: "ed-question", role: "alertdialog", hidden: true });
    this.code = el("div", { className: "ed-code" });
    this.other = el("div", { className: "ed-other", hidden: true });
    this.empty = el("p", { className: "hint ed-empty" }, "Open a file from the Files list to edit it here.");
    this.root = el("div", { className: "q7-editor", onkeydown: (e) => this.keys(e),
      onfocusin: () => { lastEditor = this; } },
      this.tabs, this.bar, this.question, el("div", { className: "ed-body" }, this.empty, this.code, this.other));
    this.container.append(this.root);
    lastEditor ??= this;
    if (this.cm) {
      const cm = this.cm;
      this.theme = new cm.Compartment();
      this.bindings = new cm.Compartment();
      this.margin = changeMargin(cm, { stage: (view, patch, base) => this.stageHunk(patch, base) });
      this.baseTimers = new Map();  // doc key -> timer of a pending read of the index's text
      if (this.keyTable) {
        this.offs.push(this.keyTable.onChange(() => {
          this.stash();
          for (const entry of this.entries.values()) {
            if (!entry.state) continue;
            entry.state = entry.state.update({ effects: this.bindings.reconfigure(this.tableKeymap()) }).state;
          }
          if (this.view) this.view.setState(this.activeEntry()?.state ?? this.blank);
        }));
      }
      // Shown while no text tab is, so that the last text closed does not stay in the view.
      this.blank = cm.EditorState.create({ doc: "" });
      this.view = new cm.EditorView({ parent: this.code, state: this.blank,
        dispatch: (tr) => this.dispatch(tr) });
      this.offs.push(onSchemeChange(() => {
        for (const entry of this.entries.values()) {
          if (entry.state) entry.state = entry.state.update({ effects: this.theme.reconfigure(themeExtension(cm)) }).state;
        }
        this.showActive();
      }));
    }
    this.offs.push(this.model.on("fs:changed", (payload) => this.diskChanged(payload)));
    this.offs.push(this.model.on("git:changed", (payload) => {
      this.gitStatus = sharedStatus(this.git);  // what git said before the change is not reused
      for (const entry of this.entries.values()) {
        if (entry.doc.root && sameRoot(entry.doc.root, payload?.root)) this.baseSoon(entry);
      }
    }));
    this.offs.push(this.model.onChange((what, detail) => {
      if (what === "renamed") this.renamed(detail);
      if (what === "trashed") this.trashed(detail);
      if (what === "untrashed") this.untrashed(detail);
      if (what === "project-closed") this.projectClosed(detail);
    }));
    this.render();
  }

  destroy() {
    if (lastEditor === this) lastEditor = null;
    for (const off of this.offs) off();
    for (const timer of this.checks.values()) clearTimeout(timer);
    for (const timer of this.baseTimers?.values() ?? []) clearTimeout(timer);
    for (const entry of this.entries.values()) this.cancelSheet(entry);
    this.view?.destroy();
    this.root.remove();
    if (this.docs.dirtyDocs().length) this.unsavedLists?.changed({ files: true });
  }

  focus() {
    const entry = this.activeEntry();
    if (entry?.viewer === "text") (this.view ?? entry.field)?.focus();
    else this.tabs.querySelector("[aria-selected=true]")?.focus();
  }

  refresh() { this.view?.requestMeasure(); }

  sessionState() {
    const file = (d) => (d.raw ? { root: d.root, path: d.path, raw: d.raw } : { root: d.root, path: d.path });
    return { files: this.docs.docs.filter((d) => d.root).map(file), active: this.docs.active?.root ? file(this.docs.active) : null };
  }

  activeEntry() { return this.docs.active ? this.entries.get(this.docs.active.key) : null; }

  /// Shows a file (`{root, path}`, with `line` and `column` (1-based) to put the cursor there; `raw`, the exact
  /// form of a name that is not UTF-8, which `path` only shows), or a new untitled text (`{untitled: true}`).
  async open(options, { show = true } = {}) {
    const focusedAtStart = document.activeElement;
    const previous = this.docs.activeKey;
    this.stash();
    const target = options.untitled ? { root: null, path: untitledName(options.untitled) }
      : { root: options.root, path: options.path, raw: typeof options.raw === "string" ? options.raw : null };
    const { doc, created } = this.docs.open(target);
    if (!show && previous) this.docs.activeKey = previous;
    if (created) {
      const entry = { doc, viewer: "loading", format: "", savedText: "", encoding: "utf-8", note: null };
      this.entries.set(doc.key, entry);
      this.render();
      if (options.untitled) this.makeText(entry, { text: "", encoding: "utf-8", editable: true, totalBytes: 0 });
      else await this.load(entry);
    }
    this.render();
    if (show && options.line) this.showLine(options.line, options.column ?? 1, options.length ?? 0);
    if (show && !options.keepFocus && !typingElsewhere(focusedAtStart, this.root)) this.focus();
    return { key: doc.key, created };
  }

  /// Puts the cursor of the text on view at `line`, `column` (1-based, kept inside the text), selecting `length`
  /// characters of the line from there, and scrolls it into the middle of the view; false when no text is on view.
  showLine(line, column = 1, length = 0) {
    const entry = this.activeEntry();
    if (entry?.viewer !== "text") return false;
    if (this.view && entry.state) {
      const doc = this.view.state.doc;
      const at = doc.line(Math.min(Math.max(1, Math.floor(line)), doc.lines));
      const pos = Math.min(at.from + Math.max(0, Math.floor(column) - 1), at.to);
      const head = Math.min(pos + Math.max(0, Math.floor(length)), at.to);
      this.view.dispatch({ selection: { anchor: pos, head }, effects: this.cm.EditorView.scrollIntoView(pos, { y: "center" }) });
      return true;
    }
    if (!entry.field) return false;
    const lines = entry.field.value.split("\n");
    const index = Math.min(Math.max(1, Math.floor(line)), lines.length) - 1;
    let pos = 0;
    for (let i = 0; i < index; ++i) pos += lines[i].length + 1;
    pos += Math.min(Math.max(0, Math.floor(column) - 1), lines[index].length);
    entry.field.setSelectionRange(pos, Math.min(pos + Math.max(0, Math.floor(length)), pos + lines[index].length));
    return true;
  }

  async load(entry) {
    const { root, path } = entry.doc;
    const named = filePathArg(entry.doc);  // what the file commands are given: the exact name
    try {
      const sniff = await this.sniffOrRegrant(root, named);
      entry.sniff = sniff;
      Object.assign(entry, viewerFor(sniff, path));
      if (entry.viewer === "text" && Number(sniff?.size ?? 0) > VIEW_LIMIT) {
        // More than the editor holds: shown a window at a time.
        entry.viewer = "large";
        entry.large = new LargeTextView(this.files, root, path, (text, kind) => this.model.toast(text, kind), named);
        entry.node = entry.large.node;
        await entry.large.open();
      } else if (entry.viewer === "text") {
        // The code of the text's language loads while the text is read.
        const [view] = await Promise.all([this.files.openText(root, named),
          this.cm?.loadLanguage(textLanguage(path, sniff))]);
        this.makeText(entry, view, sniff);
      } else {
        entry.node = this.makeViewer(entry);
      }
    } catch (e) {
      entry.viewer = "error";
      entry.node = el("p", { className: "error" }, `${path} cannot be shown: ${e}`);
    }
  }

  // A loose file (outside the window's projects) is granted for the life of the process alone: a tab kept from an
  // earlier run asks for it again, which q7 gives to a file it opened, saved or was handed. Otherwise the first
  // error stands.
  async sniffOrRegrant(root, path) {
    try {
      return await this.files.sniff(root, path);
    } catch (e) {
      if (!root || typeof path !== "string" || [...this.model.projects.keys()].some((r) => sameRoot(r, root))) throw e;
      const again = await this.files.resolve(joinPath(root, path)).catch(() => null);
      if (!again?.loose || !sameRoot(again.root, root) || again.path !== path) throw e;
      return this.files.sniff(root, path);
    }
  }

  // A text tab from an answer of fs_read_text_view.
  makeText(entry, view, sniff = null) {
    const mode = textMode(view);
    Object.assign(entry, { viewer: "text", encoding: view.encoding ?? "utf-8", readOnly: mode.readOnly, note: mode.note,
      savedText: view.text, separator: lineSeparatorOf(view.text), totalBytes: view.totalBytes,
      truncated: Boolean(view.truncated) });
    entry.doc.readOnly = mode.readOnly;
    entry.language = textLanguage(entry.doc.path, sniff);
    if (this.cm) {
      entry.state = this.textState(entry, view.text);
      entry.savedDoc = entry.state.doc;
      this.baseSoon(entry, 0);
    } else {
      entry.field = el("textarea", { className: "ed-plain", spellcheck: "false", "aria-label": entry.doc.path,
        readonly: mode.readOnly ? "readonly" : null, oninput: () => this.markDirty(entry) });
      entry.field.value = view.text;
    }
  }

  textState(entry, text) {
    const cm = this.cm;
    const keys = [
      { key: "Mod-s", preventDefault: true, run: () => { this.save(entry); return true; } },
      { key: "Mod-Shift-s", preventDefault: true, run: () => { this.saveAs(entry); return true; } },
    ];
    return cm.EditorState.create({
      doc: text,
      extensions: [
        this.bindings.of(this.tableKeymap()),
        editingExtensions(cm, keys),
        this.margin.extension,
        this.theme.of(themeExtension(cm)),
        cm.languageExtension(entry.language),
        cm.EditorState.lineSeparator.of(entry.separator),
        // Read-only, yet editable in the engine's sense: the text takes the focus, a cursor, selection by keys,
        // navigation and search.
        cm.EditorState.readOnly.of(entry.readOnly),
        cm.EditorView.contentAttributes.of({ "aria-label": `Text of ${entry.doc.path}` }),
      ],
    });
  }

  // The commands of the key table's editor rows, by the rows' ids.
  tableRuns() { return { ...tableCommands(this.cm), showChange: (view) => this.margin.showAtCursor(view) }; }

  /// The editor rows of the window's key table as CodeMirror keys, before every other key of the text. Escape
  /// goes on to the rest when there is only one cursor.
  tableKeymap() {
    const runs = this.tableRuns();
    const bindings = (this.keyTable?.rows ?? resolveKeys())
      .filter((row) => row.scope === "editor" && row.chord && runs[row.id])
      .map((row) => ({ key: editorKeyName(row.chord), run: runs[row.id], preventDefault: row.id !== "singleCursor" }));
    return this.cm.Prec.highest(this.cm.keymap.of(bindings));
  }

  /// Runs an editor row's command on the text shown (from the palette).
  runTable(id) {
    if (!this.view) return;
    this.view.focus();
    const ran = this.tableRuns()[id]?.(this.view);
    if (ran === false && id === "showChange") this.model.toast("The cursor's line has no change since the index.");
  }

  // Reads the index's text of a tab's file again a moment after the last reason to (opening, saving, a change on
  // disk or in git).
  baseSoon(entry, delay = BASE_DELAY_MS) {
    if (!this.margin || !entry.doc.root || entry.viewer !== "text") return;
    const key = entry.doc.key;
    clearTimeout(this.baseTimers.get(key));
    this.baseTimers.set(key, setTimeout(() => { this.baseTimers.delete(key); this.loadBase(entry); }, delay));
  }

  async loadBase(entry) {
    const token = (entry.baseToken ?? 0) + 1;
    entry.baseToken = token;
    let base = null;
    if (entry.encoding === "utf-8" && !entry.truncated && entry.doc.root) {
      base = await readIndexBase({ git: this.git, files: this.files, status: this.gitStatus }, entry.doc.root,
        entry.doc.path, entry.doc.raw).catch(() => null);
    }
    if (entry.baseToken !== token || !entry.state || !this.entries.has(entry.doc.key)) return;
    const old = this.margin.base(entry.state);
    if (old === base || (old && base && old.repo === base.repo && old.path === base.path && old.raw === base.raw &&
        old.lines.length === base.lines.length && old.lines.every((l, i) => l === base.lines[i]))) return;
    const spec = this.margin.setBase(base);
    if (this.view && this.view.state === entry.state) this.view.dispatch(spec);
    else entry.state = entry.state.update(spec).state;
  }

  // Stage hunk: the patch goes into the index of the file's repository.
  async stageHunk(patch, base) {
    const entry = this.activeEntry();
    if (!entry?.doc.root) return false;
    try {
      await this.git.applyPatch(entry.doc.root, base.repo, patch, false, false);
    } catch (e) {
      this.model.toast(`The hunk was not staged: ${e}`, "error");
      return false;
    }
    this.model.toast("Staged the hunk.");
    this.gitStatus = sharedStatus(this.git);
    await this.loadBase(entry);
    this.view?.focus();
    return true;
  }

  dispatch(tr) {
    this.view.update([tr]);
    const entry = this.activeEntry();
    if (!entry?.state) return;
    entry.state = this.view.state;
    if (tr.docChanged) this.markDirty(entry);
  }

  currentText(entry) {
    if (entry.state) return entry.state.sliceDoc();
    return entry.field ? entry.field.value : entry.savedText;
  }

  markDirty(entry) {
    const dirty = entry.state ? !entry.state.doc.eq(entry.savedDoc) : entry.field.value !== entry.savedText;
    const flipped = dirty !== entry.doc.dirty;
    if (flipped) {
      entry.doc.dirty = dirty;
      this.renderTabs();
      this.renderBar();
    }
    // A new version whenever the text may have changed: the core is sent a text only at a new version.
    entry.version = ++textVersions;
    if (flipped || dirty) this.unsavedLists?.changed({ files: flipped });
  }

  /// The files open here with changes not saved, with their texts: [{root, path, raw, version, text}]
  /// (`text` is made when read: a large text that did not change since its `version` is not copied). An
  /// untitled text has the root "": the core keeps it only for a page loaded after this one ended.
  unsavedTexts() {
    this.stash();
    return this.docs.dirtyDocs().flatMap((doc) => {
      const entry = this.entries.get(doc.key);
      if (entry?.viewer !== "text") return [];
      const editor = this;
      return [{ root: doc.root ?? "", path: doc.path, raw: doc.raw, version: entry.version ?? 0,
        get text() { return editor.currentText(entry); } }];
    });
  }

  /// Puts `after` into the tab of `root`/`path` as an edit of the person's own: left unsaved, taken back by Undo.
  /// False when there is no such text tab or it no longer holds `before`.
  takeEdit({ root, path, raw = null, before, after }) {
    this.stash();
    const doc = this.docs.find(root, path, raw);
    const entry = doc ? this.entries.get(doc.key) : null;
    if (entry?.viewer !== "text" || entry.readOnly || this.currentText(entry) !== before) return false;
    if (entry.state) this.changeTo(entry, entry.state.toText(after).toString());
    else entry.field.value = after;
    this.markDirty(entry);
    return true;
  }

  /// Puts `text` into the tab of `root`/`path` as the person's own unsaved edit (a text the core kept when the
  /// window's page ended); false when there is no such text tab.
  putText({ root, path, raw = null, text }) {
    this.stash();
    const doc = this.docs.find(root || null, path, raw);
    const entry = doc ? this.entries.get(doc.key) : null;
    if (entry?.viewer !== "text" || entry.readOnly || typeof text !== "string") return false;
    if (this.currentText(entry) === text) return true;
    if (entry.state) this.changeTo(entry, text);
    else entry.field.value = text;
    this.markDirty(entry);
    return true;
  }

  // Changes a tab's text to `next` with one change over the part that differs, so that the cursor and the
  // selection outside it stay where they were.
  changeTo(entry, next) {
    const current = entry.state.doc.toString();
    let from = 0;
    while (from < current.length && from < next.length && current[from] === next[from]) from += 1;
    let tail = 0;
    while (tail < current.length - from && tail < next.length - from &&
           current[current.length - 1 - tail] === next[next.length - 1 - tail]) tail += 1;
    const change = { from, to: current.length - tail, insert: next.slice(from, next.length - tail) };
    const shown = this.docs.activeKey === entry.doc.key && this.view;
    if (shown) this.view.dispatch({ changes: change });
    else entry.state = entry.state.update({ changes: change }).state;
  }

  // Keeps the shown tab's editor state before another is shown.
  stash() {
    const entry = this.activeEntry();
    if (entry?.state && this.view) entry.state = this.view.state;
  }

  makeViewer(entry) {
    const { root, path, raw } = entry.doc;
    const address = assetAddress(root, path, raw);
    const info = el("p", { className: "ed-info" }, `${entry.format} · ${sizeText(entry.sniff?.size)}`);
    if (entry.viewer === "image") {
      return el("figure", { className: "ed-media" }, el("img", { src: address, alt: path }), info);
    }
    if (entry.viewer === "audio" || entry.viewer === "video") {
      const media = el(entry.viewer, { controls: "", preload: "metadata", "aria-label": path });
      media.src = address;  // media.js hands q7asset sources to the media server
      return el("figure", { className: "ed-media" }, media, info);
    }
    if (entry.viewer === "sheet") return this.makeSheet(entry, info);
    return el("div", { className: "ed-binary" },
      el("p", {}, `${path} is not text.`), info,
      el("button", { type: "button", onclick: () => this.files.reveal(root, filePathArg(entry.doc))
        .catch((e) => this.model.toast(String(e), "error")) }, "Show in the file manager"));
  }

  makeSheet(entry, info) {
    const table = el("div", { className: "ed-sheet-rows" });
    const pick = el("select", { "aria-label": "Sheet" });
    const where = el("span", { className: "hint" });
    const prev = el("button", { type: "button", disabled: true }, "Previous rows");
    const next = el("button", { type: "button", disabled: true }, "Next rows");
    const page = { sheet: null, startRow: 0 };
    const read = async () => {
      this.cancelSheet(entry);
      entry.sheetRequest = `editor-sheet-${++sheetRequests}`;
      where.textContent = "Reading…";
      try {
        const args = { root: entry.doc.root, path: filePathArg(entry.doc), startRow: page.startRow, maxRows: SHEET_ROWS,
          requestId: entry.sheetRequest };
        if (page.sheet) args.sheet = page.sheet;
        const sheet = await this.files.readSheet(args);
        entry.sheetRequest = null;
        page.sheet = sheet.sheet;
        replace(pick, sheet.sheets.map((name) => el("option", { value: name, selected: name === sheet.sheet }, name)));
        const last = sheet.startRow + sheet.rows.length;
        where.textContent = sheet.rows.length
          ? `Rows ${sheet.startRow + 1}–${last} of ${sheet.totalRows} · ${sheet.totalCols} columns` : "No rows";
        prev.disabled = sheet.startRow === 0;
        next.disabled = !sheet.hasMore;
        replace(table, sheetTable(sheet));
      } catch (e) {
        entry.sheetRequest = null;
        where.textContent = "";
        replace(table, el("p", { className: "error" }, String(e)));
      }
    };
    pick.addEventListener("change", () => { page.sheet = pick.value; page.startRow = 0; read(); });
    prev.addEventListener("click", () => { page.startRow = Math.max(0, page.startRow - SHEET_ROWS); read(); });
    next.addEventListener("click", () => { page.startRow += SHEET_ROWS; read(); });
    read();
    return el("div", { className: "ed-sheet" }, el("div", { className: "ed-sheet-bar" }, pick, prev, next, where), info, table);
  }

  cancelSheet(entry) {
    if (!entry.sheetRequest) return;
    this.files.cancelSheet(entry.sheetRequest).catch(() => {});
    entry.sheetRequest = null;
  }

  async save(entry = this.activeEntry()) {
    if (!entry || entry.viewer !== "text" || entry.readOnly) return false;
    if (!entry.doc.root) return this.saveAs(entry);
    const text = this.currentText(entry);
    entry.writing = text;  // its own fs:changed may come before the answer
    try {
      await this.files.writeText(entry.doc.root, filePathArg(entry.doc), textToSave(text, entry.encoding));
    } catch (e) {
      this.model.toast(`${entry.doc.path} was not saved: ${e}`, "error");
      return false;
    } finally {
      entry.writing = null;
    }
    this.saved(entry, text);
    return true;
  }

  async saveAs(entry = this.activeEntry()) {
    if (!entry || entry.viewer !== "text" || entry.truncated) return false;
    const text = this.currentText(entry);
    let answer;
    try {
      answer = await this.files.saveAs(entry.doc.path.split("/").pop(), textToSave(text, entry.encoding));
    } catch (e) {
      this.model.toast(`Not saved: ${e}`, "error");
      return false;
    }
    if (!answer) return false;  // the user cancelled
    const other = this.docs.find(answer.root, answer.path);
    if (other && other.key !== entry.doc.key) this.drop(other.key);
    const oldKey = entry.doc.key;
    this.docs.rename(oldKey, { root: answer.root, path: answer.path });
    this.entries.delete(oldKey);
    this.entries.set(entry.doc.key, entry);
    entry.readOnly = false;
    this.saved(entry, text);
    if (!answer.loose) this.model.changed("tree", { root: answer.root });
    return true;
  }

  saved(entry, text) {
    entry.savedText = text;
    if (entry.state) entry.savedDoc = entry.state.doc;
    entry.gone = false;
    this.markDirty(entry);
    this.render();
    this.baseSoon(entry);
  }

  drop(key) {
    const entry = this.entries.get(key);
    if (entry?.doc.dirty) this.unsavedLists?.changed({ files: true });
    if (entry) this.cancelSheet(entry);
    entry?.large?.dispose();
    this.entries.delete(key);
    this.docs.close(key);
    releaseMemorySoon();
  }

  /// Closes a tab; one with unsaved changes asks first.
  async close(key) {
    const entry = this.entries.get(key);
    if (!entry) return;
    this.stash();
    if (entry.doc.dirty) {
      this.docs.activeKey = key;
      this.render();
      const choice = await this.ask(`${entry.doc.title} has changes that are not saved.`,
        [["save", "Save"], ["discard", "Close without saving"], ["cancel", "Cancel"]]);
      if (choice === "cancel") return;
      if (choice === "save" && !(await this.save(entry))) return;
    }
    this.drop(entry.doc.key);  // a saved untitled text has a new key
    this.render();
    this.focus();
  }

  /// Saves every tab with changes (an untitled text through the save panel); false when one stayed unsaved.
  async saveAll() {
    this.stash();
    let all = true;
    for (const doc of this.docs.dirtyDocs()) {
      const entry = this.entries.get(doc.key);
      if (!entry || !(await this.save(entry))) all = false;
    }
    return all;
  }

  /// Closes every tab with unsaved changes (of `root` alone when given), asking about each as closing it does;
  /// false when the user kept one.
  async closeAll(root = null) {
    for (const doc of [...this.docs.docs]) {
      if (doc.dirty && (root === null || doc.root === root)) {
        await this.close(doc.key);
        if (this.docs.docs.includes(doc)) return false;
      }
    }
    return true;
  }

  /// Shows a question above the text of the tab in front; resolves with the id of the button pressed. The question
  /// belongs to that tab: it is shown only while the tab is in front, and Escape answers it with its last button
  /// (the one that changes nothing).
  ask(text, buttons) {
    this.answerQuestion?.(buttons.at(-1)[0]);
    return new Promise((resolve) => {
      const done = (id) => {
        // Its buttons go with it: a Cancel pressed there gives the keyboard back to the text, not to nothing.
        const refocus = id === buttons.at(-1)[0] && this.question.contains(document.activeElement);
        this.answerQuestion = null;
        this.questionKey = null;
        this.question.hidden = true;
        replace(this.question);
        resolve(id);
        if (refocus) this.focus();
      };
      this.answerQuestion = done;
      this.questionKey = this.docs.activeKey;
      const label = el("p", { id: `ed-q-${Date.now()}` }, text);
      replace(this.question, label, el("div", { className: "ed-question-buttons" },
        buttons.map(([id, words]) => el("button", { type: "button", dataset: { answer: id }, onclick: () => done(id) }, words))));
      this.question.onkeydown = (event) => {
        if (event.key !== "Escape" || event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
        event.preventDefault();
        event.stopPropagation();
        done(buttons.at(-1)[0]);
      };
      this.question.setAttribute("aria-labelledby", label.id);
      this.question.hidden = false;
      this.question.querySelector("button")?.focus();
    });
  }

  // The open question shows over its own tab only; a tab that closed takes its question's last answer.
  placeQuestion() {
    if (!this.answerQuestion) return;
    if (!this.docs.docs.some((doc) => doc.key === this.questionKey)) {
      this.answerQuestion(this.question.querySelector("button:last-of-type")?.dataset.answer ?? "cancel");
      return;
    }
    this.question.hidden = this.questionKey !== this.docs.activeKey;
  }

  diskChanged(payload) {
    // The paths of the last few seconds' changes are where a file that went may have gone (a rename, git mv).
    const now = Date.now();
    this.recentChanges = [...(this.recentChanges ?? []).filter((c) => now - c.at < 5000),
      { root: payload?.root, paths: payload?.paths ?? [], at: now }];
    for (const waiter of [...(this.changeWaiters ?? [])]) if (sameRoot(waiter.root, payload?.root)) waiter.resolve();
    for (const entry of this.entries.values()) {
      if (entry.viewer !== "text" || !entry.doc.root || !touches(payload, entry.doc.root, entry.doc.path)) continue;
      this.baseSoon(entry);
      const key = entry.doc.key;
      clearTimeout(this.checks.get(key));
      this.checks.set(key, setTimeout(() => { this.checks.delete(key); this.checkDisk(entry); }, 60));
    }
  }

  // Resolves at the next change on disk in `root`, or after `ms`.
  nextChange(root, ms) {
    return new Promise((resolve) => {
      const waiter = { root, resolve: () => { clearTimeout(timer); this.changeWaiters.delete(waiter); resolve(); } };
      const timer = setTimeout(waiter.resolve, ms);
      (this.changeWaiters ??= new Set()).add(waiter);
    });
  }

  /// A file or folder renamed in this window (`{root, from, to}`, and `fromRaw`, `toRaw`: their exact forms when
  /// not UTF-8): its open tabs move to the new paths.
  renamed({ root, ...move } = {}) {
    for (const entry of [...this.entries.values()]) {
      const { doc } = entry;
      if (!doc.root || !sameRoot(doc.root, root)) continue;
      const now = movedFile(doc, move);
      if (now) this.moveTab(entry, now);
    }
  }

  // q7's own trash of a file or folder: its tabs without changes close at once and quietly (the trash's toast
  // says what happened and offers Undo; the watcher's "deleted on disk" would take its place), and Undo opens
  // them again. A tab with changes stays, marked once the disk tells.
  trashed({ root, path, raw = null } = {}) {
    const closed = [];
    for (const entry of [...this.entries.values()]) {
      const { doc } = entry;
      if (!doc.root || !sameRoot(doc.root, root) || doc.dirty) continue;
      if (!movedFile(doc, { from: path, fromRaw: raw, to: path, toRaw: raw })) continue;
      closed.push({ root: doc.root, path: doc.path, raw: doc.raw, active: this.docs.activeKey === doc.key });
      this.drop(doc.key);
    }
    if (!closed.length) return;
    this.trashedTabs.set(`${root}\n${path}`, closed);
    this.render();
  }

  // A project closed: its tabs close with it. Those with changes were asked about before it closed; one changed
  // since stays, so that its text is not lost unasked.
  projectClosed({ root } = {}) {
    let closed = false;
    for (const entry of [...this.entries.values()]) {
      const { doc } = entry;
      if (!doc.root || !sameRoot(doc.root, root) || doc.dirty) continue;
      this.drop(doc.key);
      closed = true;
    }
    if (closed) this.render();
  }

  async untrashed({ root, path } = {}) {
    const key = `${root}\n${path}`;
    const closed = this.trashedTabs.get(key);
    this.trashedTabs.delete(key);
    for (const file of closed ?? []) {
      await this.open({ root: file.root, path: file.path, raw: file.raw }, { show: file.active }).catch(() => {});
    }
  }

  // Carries a tab, with its text and changes, to the path its file now has ({path, raw}).
  moveTab(entry, { path, raw = null }) {
    const oldKey = entry.doc.key;
    if (!this.docs.rename(oldKey, { root: entry.doc.root, path, raw })) return false;
    this.entries.delete(oldKey);
    this.entries.set(entry.doc.key, entry);
    clearTimeout(this.checks.get(oldKey));
    this.checks.delete(oldKey);
    entry.gone = false;
    this.render();
    this.baseSoon(entry);
    return true;
  }

  // Where an open file that went from the disk now is: a path of the same change that holds the text the tab
  // last read or saved (the file itself, or it in a renamed folder); null when none does.
  async foundElsewhere(entry) {
    const { path } = entry.doc;
    const nearby = [...new Set((this.recentChanges ?? []).filter((c) => sameRoot(c.root, entry.doc.root))
      .flatMap((c) => c.paths))];
    const name = path.split("/").pop();
    const candidates = new Set();
    for (const p of nearby) {
      if (p === path) continue;
      candidates.add(p);
      candidates.add(`${p}/${name}`);  // moved into a folder the change made
      for (const gone of nearby) {
        if (gone !== p && path.startsWith(`${gone}/`)) candidates.add(p + path.slice(gone.length));
      }
    }
    // A folder the change named (a new one, a watcher that named the folder alone) holds candidates too.
    for (const folder of nearby.slice(0, 8)) {
      const listing = await this.files.list(entry.doc.root, folder).catch(() => null);
      for (const item of listing?.entries ?? []) {
        if (!(item.isDir ?? item.kind === "dir") && typeof item.path === "string") candidates.add(item.path);
      }
    }
    for (const candidate of [...candidates].slice(0, 32)) {
      if (this.docs.find(entry.doc.root, candidate)) continue;
      const view = await this.files.readTextView(entry.doc.root, candidate).catch(() => null);
      if (view && view.text === entry.savedText) return candidate;
    }
    return null;
  }

  // Reads an open text again after a change on disk and applies what it means.
  async checkDisk(entry) {
    if (entry.checking) { entry.checkAgain = true; return; }
    entry.checking = true;
    try {
      let view;
      try {
        view = await this.files.openText(entry.doc.root, filePathArg(entry.doc));
      } catch {
        await this.fileWent(entry);
        return;
      }
      entry.gone = false;
      if (!this.entries.has(entry.doc.key) || view.text === entry.writing) return;
      const decision = diskDecision({ savedText: entry.savedText, currentText: this.currentText(entry), diskText: view.text });
      if (decision === "same") return;
      if (decision === "clean") { this.saved(entry, view.text); return; }
      if (decision === "ask") {
        if (this.docs.activeKey !== entry.doc.key) { this.stash(); this.docs.activeKey = entry.doc.key; this.render(); }
        const choice = await this.ask(`${entry.doc.path} changed on disk, and this tab has changes that are not saved.`,
          [["reload", "Load the file from disk"], ["keep", "Keep my changes"]]);
        if (choice !== "reload") {
          // What the disk holds now is what the tab's changes are measured against.
          entry.savedText = view.text;
          if (entry.state) entry.savedDoc = entry.state.toText(view.text);
          this.markDirty(entry);
          return;
        }
      }
      this.replaceText(entry, view);
    } finally {
      entry.checking = false;
      if (entry.checkAgain) { entry.checkAgain = false; this.checkDisk(entry); }
    }
  }

  // An open file is no longer at its path: a rename takes the tab along; a deleted file's tab closes when it
  // holds nothing of its own, and otherwise keeps the text, marked, for the user to save again or drop.
  async fileWent(entry) {
    const gone = async () => !(await this.files.exists(entry.doc.root, filePathArg(entry.doc))
      .catch(() => true)) && this.entries.has(entry.doc.key);
    if (!(await gone())) return;
    let moved = await this.foundElsewhere(entry);
    if (!moved) {
      // The watcher may report the file's new place a moment later (it waits for a quiet spell).
      await this.nextChange(entry.doc.root, 1500);
      if (!(await gone())) return;
      moved = await this.foundElsewhere(entry);
    }
    if (moved && this.entries.has(entry.doc.key)) { this.moveTab(entry, { path: moved }); return; }
    if (!this.entries.has(entry.doc.key) || entry.gone) return;
    if (!entry.doc.dirty) {
      const shown = this.docs.activeKey === entry.doc.key;
      this.drop(entry.doc.key);
      this.render();
      if (shown && this.root.contains(document.activeElement)) this.focus();
      this.model.toast(`${entry.doc.path} was deleted on disk; its tab closed.`);
      return;
    }
    entry.gone = true;
    this.render();
  }

  // Puts the disk's text into a tab, keeping the cursor where the text around it did not change.
  replaceText(entry, view) {
    const mode = textMode(view);
    if (mode.readOnly !== entry.readOnly || !entry.state) {
      const scroll = this.view?.scrollDOM.scrollTop;
      this.makeText(entry, view, entry.sniff);
      this.render();
      if (this.view && scroll !== undefined) this.view.scrollDOM.scrollTop = scroll;
      this.markDirty(entry);
      return;
    }
    this.changeTo(entry, entry.state.toText(view.text).toString());
    entry.savedText = view.text;
    entry.savedDoc = entry.state.doc;
    this.markDirty(entry);
  }

  keys(event) {
    const mod = event.ctrlKey || event.metaKey;
    if (!mod || event.defaultPrevented) return;  // CodeMirror's own keys (Save in the text) came first
    const entry = this.activeEntry();
    // The editor's keys work from its tabs and its bar as in its text (Go to Line from a file's tab): the text
    // takes the keyboard first, so that what is typed next goes where the command put it.
    if (entry?.viewer === "text" && this.view && !this.view.dom.contains(event.target)) {
      const chord = chordOfEvent(event);
      const row = (this.keyTable?.rows ?? resolveKeys()).find((r) => r.scope === "editor" && r.chord && sameChord(r.chord, chord));
      if (row) {
        event.preventDefault();
        this.runTable(row.id);
        return;
      }
    }
    if (event.key === "s" || event.key === "S") {
      if (!entry) return;
      event.preventDefault();
      if (event.shiftKey) this.saveAs(entry); else this.save(entry);
    } else if (event.key === "PageDown" || event.key === "PageUp") {
      const next = this.docs.neighbour(event.key === "PageDown" ? 1 : -1);
      if (next) { event.preventDefault(); this.show(next.key); }
    } else if ((event.key === "w" || event.key === "W") && !event.shiftKey && !event.altKey) {
      // Closes the tab, as in the editors people use (a terminal keeps Ctrl+W for its program).
      if (!entry) return;
      event.preventDefault();
      this.close(entry.doc.key);
    }
  }

  show(key) {
    if (key === this.docs.activeKey) return;
    this.stash();
    this.docs.activeKey = key;
    this.render();
    this.focus();
  }

  render() {
    this.renderTabs();
    this.renderBar();
    this.placeQuestion();
    this.showActive();
  }

  renderTabs() {
    // A key holds a NUL, which no selector can name: tabs are found by their element.
    const focused = this.tabs.contains(document.activeElement) ? document.activeElement.closest(".ed-tab")?.tabKey : null;
    replace(this.tabs, this.docs.docs.map((doc) => {
      const selected = doc.key === this.docs.activeKey;
      const entry = this.entries.get(doc.key);
      const state = entry?.gone ? "deleted on disk" : (doc.dirty ? "not saved" : null);
      const tab = el("button", { type: "button", role: "tab", className: "ed-tab-name", "aria-selected": String(selected),
        tabindex: selected ? "0" : "-1", title: doc.root ? `${doc.path} in ${doc.root}` : doc.path,
        "aria-label": state ? `${doc.title}, ${state}` : doc.title, "aria-keyshortcuts": "Delete",
        onclick: () => this.show(doc.key),
        onkeydown: (e) => this.tabKeys(e) },
      doc.title, doc.dirty ? el("span", { className: "ed-dirty", "aria-hidden": "true" }, " ●") : null);
      const node = el("span", { className: selected ? "ed-tab active" : "ed-tab" }, tab,
        // The pointer's way to close; the keyboard's is Delete on the tab (a tab list holds tabs alone).
        el("button", { type: "button", className: "close", tabindex: "-1", "aria-hidden": "true", title: `Close ${doc.title}`,
          onclick: () => this.close(doc.key) }, "×"));
      node.tabKey = doc.key;
      return node;
    }));
    if (focused) this.tabNode(focused)?.querySelector(".ed-tab-name").focus();
  }

  tabNode(key) { return [...this.tabs.children].find((n) => n.tabKey === key) ?? null; }

  // Arrow keys move between the tabs, Home and End to the first and last (the tab list pattern); Delete closes.
  tabKeys(event) {
    const docs = this.docs.docs;
    if (event.key === "Delete" && this.docs.activeKey) {
      event.preventDefault();
      this.close(this.docs.activeKey);
      return;
    }
    const moves = { ArrowRight: () => this.docs.neighbour(1), ArrowLeft: () => this.docs.neighbour(-1),
      Home: () => docs[0], End: () => docs.at(-1) };
    if (!moves[event.key]) return;
    event.preventDefault();
    const next = moves[event.key]();
    if (!next) return;
    this.stash();
    this.docs.activeKey = next.key;
    this.render();
    this.tabNode(next.key)?.querySelector(".ed-tab-name").focus();
  }

  renderBar() {
    const entry = this.activeEntry();
    if (!entry) { replace(this.bar); this.bar.hidden = true; return; }
    this.bar.hidden = false;
    const parts = [el("span", { className: "ed-path", title: entry.doc.root ?? "" }, entry.doc.path)];
    if (entry.viewer === "text") {
      parts.push(el("span", { className: "hint" }, LANGUAGE_NAMES[entry.language] ?? "Plain text"));
      if (entry.encoding !== "utf-8") parts.push(el("span", { className: "hint" }, entry.encoding.toUpperCase()));
      if (entry.separator === "\r\n") parts.push(el("span", { className: "hint" }, "CRLF"));
      if (entry.note) parts.push(el("span", { className: "ed-note", role: "note" }, entry.note));
      if (entry.gone) parts.push(el("span", { className: "ed-note" }, "The file was deleted on disk; saving writes it again."));
      parts.push(el("span", { className: "spacer" }));
      if (this.cm) {
        parts.push(el("button", { type: "button", className: "secondary", onclick: () => {
          this.cm.openSearchPanel(this.view);
        } }, "Find"));
      }
      if (!entry.readOnly) {
        parts.push(el("button", { type: "button", className: "ed-save", disabled: !entry.doc.dirty && entry.doc.root !== null,
          onclick: () => this.save(entry) }, "Save"));
      }
      // A view cut at 20 MB holds only the file's start: a copy of it would lose the rest.
      if (!entry.truncated) {
        parts.push(el("button", { type: "button", className: "secondary", onclick: () => this.saveAs(entry) }, "Save as…"));
      }
    } else if (entry.viewer !== "loading") {
      parts.push(el("span", { className: "hint" }, entry.format ?? ""));
    }
    replace(this.bar, parts);
  }

  showActive() {
    const entry = this.activeEntry();
    this.empty.hidden = Boolean(entry);
    const text = entry?.viewer === "text";
    this.code.hidden = !text;
    this.other.hidden = !entry || text;
    if (!entry) {
      if (this.view && this.view.state !== this.blank) this.view.setState(this.blank);
      return;
    }
    if (text) {
      if (this.view && this.view.state !== entry.state) this.view.setState(entry.state);
      if (!this.view && this.code.firstChild !== entry.field) replace(this.code, entry.field);
    } else {
      const node = entry.viewer === "loading" ? el("p", { className: "hint" }, "Opening…") : entry.node;
      if (this.other.firstChild !== node) replace(this.other, node);
    }
  }
}

function joinPath(root, path) { return `${String(root).replace(/\/+$/, "")}/${path}`; }

function sheetTable(sheet) {
  const columns = Math.max(0, ...sheet.rows.map((r) => r.length));
  const head = el("tr", {}, el("th", { scope: "col" }, "#"),
    Array.from({ length: columns }, (_, i) => el("th", { scope: "col" }, columnName(i))));
  const rows = sheet.rows.map((row, i) => el("tr", {}, el("th", { scope: "row" }, String(sheet.startRow + i + 1)),
    Array.from({ length: columns }, (_, c) => el("td", {}, row[c] ?? ""))));
  return el("table", { className: "ed-sheet-table" }, el("thead", {}, head), el("tbody", {}, rows));
}

function columnName(index) {
  let name = "";
  for (let n = index + 1; n > 0; n = Math.floor((n - 1) / 26)) name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
  return name;
}
