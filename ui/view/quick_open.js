// Quick open: a box over the window that finds a file by a few letters of its path (ui/lib/fuzzy.js, matched
// letters marked): the active project's files, those of the other open projects (after their project's name)
// and every open tab, the open files and the recent ones first. "name:42" opens the best match at line 42, ":42"
// goes to line 42 of the file on view. Enter opens the best match for what was typed (waiting for its ranking
// when the keys came faster), Ctrl+Enter opens beside the view that has the focus, Escape closes and gives the
// keyboard back.
//
// Each project's list of files is read from the core once (`project_files`) and kept; a change on disk that adds
// or removes files has it read again, never a key. The ranking runs in a worker where the page can start one.
// A project past the list's cap is searched whole in the core (`project_files_find`) for each key, and its
// candidates ranked here with the rest.
import { fuzzyFilter } from "../lib/fuzzy.js";
import { FileTexts, RankerClient, firstPaths, listedFiles, offeredFiles, parseQuickQuery, touchRecent } from "../lib/quick_open.js";
import { el } from "./dom.js";
import { holdKeyboard } from "./modal.js";

const SHOWN = 50;
// The rows put in the list with its answer: about as many as the box shows (counted again once a list overflows
// it). The rest follow once the list is drawn, so a key's answer costs the page the rows in view, not all 50.
const ROWS_IN_VIEW = 24;
// What the rankings are warmed with before the first key (see warmRanking): a few queries over the first files.
const WARM_QUERIES = ["a", "e", "in", "st"];
const WARM_FILES = 2000;
const CANDIDATES = 250;  // asked of the core for a project it searches: 5 times what is shown
// A project with more files than this is searched in the core, as one past the list's cap is: the core's index
// answers a key of a long list sooner than the page can rank the whole of it.
const SEARCHED_IN_CORE_FROM = 20000;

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
    this.lists = new Map();  // root → {paths, raws, known: Set, stale, loading, version}
    this.versions = 0;
    this.offered = null;  // {key, texts, files, textOf, names}: what the client ranks
    this.found = null;  // FileTexts: candidates the core found in projects it searches, beside the offered files
    this.recent = [];  // {root, path, raw?}, the newest first
    this.node = null;
    this.results = [];  // texts shown (see offeredFiles)
    this.shownFor = null;  // the query the list shown fully answers
    this.renderedFor = null;  // the query the list shown was made for
    this.enterWaiting = null;  // {side}: Enter came before the list answered what was typed
    this.selected = 0;
    this.rowsInView = ROWS_IN_VIEW;
    this.rest = null;  // {rows}: the rows of the list shown that are not in it yet
    this.listScrolled = false;  // whether the list may be scrolled from its top
    this.renders = 0;
    this.warmed = false;  // whether the rankings have run once (warmRanking)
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
    this.renderedFor = null;  // a box opened anew starts at its first row
    this.input.focus();
    this.root = this.model.active;
    this.typed();
    const root = this.root;
    await Promise.all([...this.model.projects.keys()].map((r) => this.listOf(r)));
    // The core's index is made while the person types (and the count of files shown once it is).
    for (const root of this.capped()) this.indexed(root).then(() => { if (this.isOpen && !this.input.value) this.typed(); });
    // The ranking prepares the files while the person starts typing.
    if (root === this.model.active) this.offer();
    this.warmRanking();
    this.typed();
  }

  // A first ranking runs cold (its code not yet compiled) and would hold back the first key's answer by some
  // 10 ms, in the worker and, for the core's candidates, in the page: both rank a few files once while the box
  // waits for a key.
  warmRanking() {
    if (this.warmed) return;
    this.warmed = true;
    this.client.warm(WARM_QUERIES, WARM_FILES);
    setTimeout(() => {
      const texts = (this.offered?.texts ?? []).slice(0, WARM_FILES);
      for (const query of WARM_QUERIES) {
        // The list's items too, made and dropped.
        for (const [i, r] of fuzzyFilter(query, texts, { limit: SHOWN }).entries()) {
          this.item({ path: r.text, positions: r.positions }, i);
        }
      }
    }, 0);
  }

  close({ restoreFocus = true } = {}) {
    this.enterWaiting = null;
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
      autocomplete: "off", oninput: (e) => { if (!e.isComposing) this.emptiedAnew(); this.typed(); } });
    this.note = el("p", { className: "qo-note hint", "aria-live": "polite" });
    // One pair of listeners for every row: a row is made for each key.
    this.list = el("ul", { id: "qo-list", className: "qo-list", role: "listbox", "aria-label": "Files",
      onmousedown: (e) => { if (e.target.closest?.(".qo-item")) e.preventDefault(); },
      onclick: (e) => {
        const row = e.target.closest?.(".qo-item");
        if (row) this.pick(Number(row.dataset.index), { side: e.ctrlKey || e.metaKey });
      },
      onscroll: () => { this.listScrolled = this.list.scrollTop > 0; } });
    const box = el("div", { className: "qo-box" }, this.input, this.note, this.list);
    this.node = el("div", { id: "quick-open", className: "overlay qo-overlay", role: "dialog", "aria-modal": "true",
      "aria-label": "Go to file", hidden: true, dataset: { coversStage: "1" },
      onmousedown: (e) => { if (e.target === this.node) this.close(); } }, box);
    // Before holdKeyboard's own listener, which would keep Ctrl+Enter and the arrows from the box.
    document.addEventListener("keydown", (e) => { if (this.isOpen) this.keys(e); }, true);
    document.body.append(this.node);
  }

  // The engine draws the first letter typed into a field that keys emptied some 20 ms slower than one typed into a
  // field whose value was set: the emptied field is set anew, so the next key's answer is not held back.
  emptiedAnew() {
    if (this.input.value !== "") return;
    this.input.value = " ";
    this.input.value = "";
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
      const side = event.ctrlKey || event.metaKey;
      const { query } = parseQuickQuery(this.input.value);
      // Keys typed faster than the ranking: the list shown answers an older text, so the answer for this one
      // is waited for and its best match opened.
      if (query && this.shownFor !== query) this.enterWaiting = { side };
      else this.pick(this.selected, { side });
    }
  }

  select(index) {
    if (!this.results.length) return;
    const selected = Math.min(Math.max(0, index), this.results.length - 1);
    if (selected >= this.list.children.length) this.putRest();
    this.list.children[this.selected]?.setAttribute("aria-selected", "false");
    this.selected = selected;
    const item = this.list.children[selected];
    if (!item) return;
    item.setAttribute("aria-selected", "true");
    // The first row of a list at its top is in view: asking would only make the engine lay the list out now.
    if (selected > 0 || this.listScrolled) item.scrollIntoView?.({ block: "nearest" });
    this.input.setAttribute("aria-activedescendant", item.id);
  }

  // ---- what is shown ----

  async typed() {
    const { query, line, column } = parseQuickQuery(this.input.value);
    this.wanted = { query, line, column };
    if (!query && line) {
      const active = this.editorFiles()?.active;
      this.results = [];
      this.rest = null;
      this.list.replaceChildren();
      this.note.textContent = active ? `Go to line ${line} of ${active.path}` : "No file is on view.";
      return;
    }
    const list = this.root ? this.lists.get(this.root) : null;
    const tabs = this.editorFiles()?.files ?? [];
    if (!this.root && !tabs.length) {
      this.render([], "Open a project first.");
      return;
    }
    if (this.root && !list?.paths) {
      this.render([], "Reading the project's files…");
      return;
    }
    const offered = this.offer();
    if (!query) {
      const open = tabs.map((f) => offered.names.textFor(f.root, f.path, f.raw ?? null)).filter((t) => t !== null);
      // A project the core searches counts as many files as its index holds (its whole list, until then).
      let count = offered.texts.length;
      let more = false;
      for (const root of this.capped()) {
        const list = this.lists.get(root);
        count += (list.count ?? list.paths.length) - Math.min(SHOWN, list.paths.length);
        more ||= list.count === null && list.truncated;
      }
      this.render(firstPaths(offered.texts, { open, recent: this.recentTexts(), known: offered.files }, SHOWN)
        .map((path) => ({ path, positions: [] })),
        `${more ? "more than " : ""}${count.toLocaleString()} files`);
      return;
    }
    const capped = this.capped();
    const recent = this.recentTexts();
    let of = offered.texts.length;
    // A long ranking shows the best of the files ranked so far first.
    const first = (partial) => {
      if (this.wanted.query === query && !capped.length) {
        this.render(partial.results, `${partial.total.toLocaleString()} of ${of.toLocaleString()} files so far…`);
      }
    };
    const [ranked, ...cores] = await Promise.all([this.client.rank(query, { recent, limit: SHOWN }, first),
      ...capped.map((root) => this.findInCore(root, query))]);
    if (!ranked || this.wanted.query !== query) return;  // a later key has its own answer coming
    let answer = ranked;
    if (capped.length) {
      // The core's candidates and the list's best, ranked together.
      const texts = new Set(ranked.results.map((r) => r.path));
      let total = ranked.total;
      for (const core of cores) {
        for (const text of core.texts) texts.add(text);
        total += core.total;
        of += core.indexed;
      }
      const best = fuzzyFilter(query, [...texts], { recent, limit: SHOWN });
      answer = { results: best.map((r) => ({ path: r.text, positions: r.positions })), total };
    }
    const ofText = of.toLocaleString();
    this.render(answer.results, answer.total ? `${answer.total.toLocaleString()} of ${ofText} files` : "No file matches.", query);
    if (this.enterWaiting) {
      const { side } = this.enterWaiting;
      this.enterWaiting = null;
      this.pick(0, { side });
    }
  }

  /// Shows `results` ({path: a text of offeredFiles, positions}); `answers`: the query they fully answer.
  render(results, note, answers = null) {
    // The list shown again for the same text (the ranking's last step after its first, files that came or went)
    // keeps the row the keys moved to: Enter opens what is marked, not what took its place.
    const query = this.wanted?.query ?? null;
    const kept = this.selected > 0 && query === this.renderedFor ? this.results[this.selected] : null;
    this.renderedFor = query;
    this.results = results.map((r) => r.path);
    this.shownFor = answers;
    this.note.textContent = note;
    const first = results.slice(0, this.rowsInView).map((r, i) => this.item(r, i));
    const rest = { rows: results.slice(first.length) };
    this.rest = rest;
    this.list.replaceChildren(...first);
    if (this.listScrolled) {
      this.list.scrollTop = 0;
      this.listScrolled = false;
    }
    this.selected = 0;
    this.select(Math.max(0, kept === null ? 0 : this.results.indexOf(kept)));
    // After the frame that draws the rows in view (and what else waited for it); a timer too, as a hidden page
    // runs no frames.
    if (rest.rows.length) {
      requestAnimationFrame(() => setTimeout(() => setTimeout(() => this.putRest(rest), 0), 0));
      setTimeout(() => this.putRest(rest), 100);
    }
    this.node.dataset.shown = String(++this.renders);  // for the window's tests: the list changed
  }

  // The rows of the list shown past those in view; then, the list being laid out, how many rows the box shows.
  putRest(rest = this.rest) {
    if (!rest || rest !== this.rest) return;
    this.rest = null;
    const from = this.list.children.length;
    this.list.append(...rest.rows.map((r, i) => this.item(r, from + i)));
    const row = this.list.firstElementChild?.offsetHeight ?? 0;
    if (row > 0 && this.list.scrollHeight > this.list.clientHeight) {
      this.rowsInView = Math.max(8, Math.ceil(this.list.clientHeight / row) + 1);
    }
  }

  item({ path: text, positions }, index) {
    const slash = text.lastIndexOf("/");
    const marked = new Set(positions);
    const name = el("span", { className: "qo-name" }, marks(text, slash + 1, text.length, marked));
    const folder = slash > 0 ? el("span", { className: "qo-folder" }, marks(text, 0, slash, marked)) : null;
    const file = this.fileOf(text) ?? { root: this.root, path: text };
    const dataset = { path: file.path, root: file.root ?? "" };
    if (file.raw) dataset.raw = file.raw;
    dataset.index = String(index);
    return el("li", { id: `qo-item-${index}`, className: "qo-item", role: "option", "aria-selected": "false",
      dataset }, name, folder);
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
    const file = this.fileOf(this.results[index]);
    if (!file) return;
    this.close({ restoreFocus: false });
    this.openFile({ root: file.root, path: file.path, raw: file.raw ?? null, line, column, side });
  }

  // ---- the files offered and the recent ones ----

  recentTexts() {
    const names = this.offered?.names;
    return names ? this.recent.map((r) => names.textFor(r.root, r.path, r.raw ?? null)).filter((t) => t !== null) : [];
  }

  fileOf(text) { return this.found?.fileOf(text) ?? this.offered?.files.get(text) ?? null; }

  // The open projects the core searches: those whose list stopped at the cap, and other long ones.
  capped() { return [...this.model.projects.keys()].filter((root) => this.lists.get(root)?.inCore); }

  // The core's index of a project past the cap, made once per listing (again after files came or went).
  indexed(root) {
    const list = this.lists.get(root);
    list.indexing ??= this.files.findFiles(root, "", { limit: 1, fresh: list.reloaded }).then((answer) => {
      list.count = answer?.indexed ?? null;
      return answer;
    }, () => null);
    return list.indexing;
  }

  // The core's candidates for `query` in a project past the cap: {texts, total, indexed}.
  async findInCore(root, query) {
    await this.indexed(root);
    const answer = await this.files.findFiles(root, query, { limit: CANDIDATES }).catch(() => null);
    const { paths, raws } = listedFiles(answer?.files);
    const named = this.found.name(paths.map((path, i) => ({ root, path, raw: raws.get(i) ?? null })));
    return { texts: named.filter((t) => t !== null), total: answer?.total ?? 0, indexed: answer?.indexed ?? 0 };
  }

  // The files the ranking scores: made again when the active project, a project's list or the tabs changed.
  offer() {
    const roots = [...this.model.projects.keys()];
    const tabs = this.editorFiles()?.files ?? [];
    const key = [this.root, ...roots.map((r) => `${r}=${this.lists.get(r)?.version ?? ""}`),
      ...tabs.map((t) => `${t.root}\n${t.path}\n${t.raw ?? ""}`)].join("\u0000");
    if (this.offered?.key === key) return this.offered;
    // Of a project past the cap only the first few are listed here (for the box before a key): the core
    // searches the whole of it.
    const listed = (list) => (list?.inCore ? list.paths.slice(0, SHOWN) : list?.paths ?? []);
    const lists = roots.map((root) => ({ root, name: this.model.projects.get(root)?.name,
      paths: listed(this.lists.get(root)), raws: this.lists.get(root)?.raws }));
    this.offered = { key, ...offeredFiles({ active: this.root, lists, tabs }) };
    // The core's candidates are named beside these (a name shown like an offered one takes another text).
    this.found = new FileTexts(this.offered.textOf, this.offered.names);
    this.client.setFiles(this.offered.texts);
    return this.offered;
  }

  noteShown() {
    const file = this.model.file;
    if (!file?.root) return;
    const keyOf = (f) => JSON.stringify([f.root, f.path, f.raw ?? null]);
    this.recent = touchRecent(this.recent.map(keyOf), keyOf(file)).map((k) => {
      const [root, path, raw] = JSON.parse(k);
      return raw ? { root, path, raw } : { root, path };
    });
  }

  listOf(root) {
    let list = this.lists.get(root);
    if (list?.paths && !list.stale) return Promise.resolve(list);
    if (list?.loading) return list.loading;
    list ??= { paths: null, known: null, stale: false, loading: null };
    this.lists.set(root, list);
    list.stale = false;
    list.loading = this.files.projectFiles(root).then((answer) => {
      const { paths, raws } = listedFiles(answer?.files);
      // A new object: the client's files are its list's.
      const fresh = { paths, raws, known: new Set(paths), stale: list.stale, loading: null,
        version: ++this.versions,
        truncated: answer?.truncated === true, indexing: null, count: null, reloaded: list.paths !== null };
      fresh.inCore = fresh.truncated || paths.length > SEARCHED_IN_CORE_FROM;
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
    if (this.isOpen) {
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
