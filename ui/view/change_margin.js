// The editor's change margin in CodeMirror: a gutter that marks the lines added, changed and deleted since the
// git index, drawn again as one types; a click on a mark (or the "show the change" key) opens the hunk below its
// lines, with what the index holds there, Stage hunk (through the git area's patch operation) and Revert hunk
// (the index's lines put back into the text, as an edit that Undo takes back). The index's text comes from the
// git area's own diff of the working tree, applied backwards to the file on disk.
import { hunkCaption } from "../lib/diff.js";
import {
  hunkAtLine, hunkKind, indexTextOf, isEntryOf, isUntracked, lineHunks, marginMarks, rawInRepository, repositoryOf,
  revertEdit, splitLines, stagePatch,
} from "../lib/change_margin.js";
import { el } from "./dom.js";

const SYNC_LIMIT = 400000;  // texts up to this many characters are compared on every change, longer ones after a pause
const LATER_MS = 250;
const KIND_WORDS = { added: "Added", changed: "Changed", deleted: "Deleted" };

const SHARED_MS = 1000;  // one status read serves the tabs of a repository read again together

/// Reads the status of a repository once for the calls that come close together (a change in git reads the
/// index's text of every open tab of the project); a new one is made after each change in git.
export function sharedStatus(git) {
  const kept = new Map();  // "root\0repo" → {at, answer}
  return (root, repo) => {
    const key = `${root}\u0000${repo}`;
    const now = Date.now();
    const hit = kept.get(key);
    if (hit && now - hit.at < SHARED_MS) return hit.answer;
    const answer = git.status(root, repo);
    kept.set(key, { at: now, answer });
    answer.catch(() => kept.delete(key));
    return answer;
  };
}

/// The index's text of the project's file, as the margin compares against it: {repo, path (in the repository),
/// raw (its exact form there, for a name that is not UTF-8, else null), lines}, or null when the file has none to
/// compare with (outside a repository, untracked or ignored, binary, a text not in UTF-8, or a diff too large to
/// read back). `raw`: the exact form of the project's file `path` when its name is not UTF-8. `status(root,
/// repo)`: git_status, perhaps shared.
export async function readIndexBase({ git, files, status: statusOf = (root, repo) => git.status(root, repo) }, root, path,
  raw = null) {
  const repos = await git.repos(root);
  const at = repositoryOf(repos, path);
  if (!at) return null;
  const inRepo = rawInRepository(at, raw);
  const named = inRepo ? { raw: inRepo } : at.path;
  const [status, diff, disk] = await Promise.all([statusOf(root, at.repo),
    git.diff(root, at.repo, { kind: "worktree", path: named }), files.readTextView(root, raw ? { raw } : path)]);
  if (isUntracked(status?.files, at.path, inRepo) || diff?.truncated || disk?.truncated || disk?.encoding !== "utf-8") return null;
  if (!(status?.files ?? []).some((f) => isEntryOf(f, at.path, inRepo))) {
    // Not changed, or not known to git at all (an ignored file): the history says which.
    const log = await git.log(root, at.repo, { limit: 1, path: named });
    if (!Array.isArray(log) || log.length === 0) return null;
  }
  return { repo: at.repo, path: at.path, raw: inRepo, lines: splitLines(indexTextOf(disk.text, diff?.text ?? "")) };
}

/// The margin for one kind of editor. `stage(view, patch, base)`: puts a patch into the index; resolves true when
/// it went in. Answers {extension, setBase(state | view, base | null) → transaction spec, showAtCursor(view)}.
export function changeMargin(cm, { stage }) {
  const setBase = cm.StateEffect.define();
  const setHunks = cm.StateEffect.define();
  const openAt = cm.StateEffect.define();  // a hunk's index, or -1 to close

  class Mark extends cm.GutterMarker {
    constructor(kind) { super(); this.kind = kind; }
    eq(other) { return other.kind === this.kind; }
    toDOM() {
      return el("div", { className: `cm-change-mark cm-change-${this.kind}`, title: `${KIND_WORDS[this.kind]} since the index` });
    }
  }
  const MARKS = { added: new Mark("added"), changed: new Mark("changed"), deleted: new Mark("deleted") };

  const compare = (base, state) => lineHunks(base.lines, splitLines(state.sliceDoc()));
  const build = (hunks, state) => {
    const count = state.doc.lines;
    const ranges = marginMarks(hunks, count).filter((m) => m.line <= count)
      .map((m) => MARKS[m.kind].range(state.doc.line(m.line).from));
    return { hunks, marks: cm.RangeSet.of(ranges, true), stale: false };
  };
  const EMPTY = { hunks: [], marks: cm.RangeSet.empty, stale: false };

  const baseField = cm.StateField.define({
    create: () => null,
    update(value, tr) {
      for (const effect of tr.effects) if (effect.is(setBase)) return effect.value;
      return value;
    },
  });

  const hunksField = cm.StateField.define({
    create: () => EMPTY,
    update(value, tr) {
      for (const effect of tr.effects) if (effect.is(setHunks)) return build(effect.value, tr.state);
      const base = tr.state.field(baseField);
      const baseChanged = base !== tr.startState.field(baseField);
      if (!base) return baseChanged ? EMPTY : value;
      if (!tr.docChanged && !baseChanged) return value;
      if (tr.state.doc.length <= SYNC_LIMIT) return build(compare(base, tr.state), tr.state);
      // A long text: the marks move with the text now, and are compared again a moment after the last key.
      return { hunks: value.hunks, marks: value.marks.map(tr.changes), stale: true };
    },
  });

  const later = cm.ViewPlugin.fromClass(class {
    constructor(view) { this.view = view; this.timer = null; this.check(); }
    update() { this.check(); }
    check() {
      if (!this.view.state.field(hunksField).stale) return;
      clearTimeout(this.timer);
      this.timer = setTimeout(() => {
        const base = this.view.state.field(baseField);
        if (base) this.view.dispatch({ effects: setHunks.of(compare(base, this.view.state)) });
      }, LATER_MS);
    }
    destroy() { clearTimeout(this.timer); }
  });

  // The hunk shown below its lines: {index}, or null. Any edit closes it (its lines may have moved).
  const openField = cm.StateField.define({
    create: () => null,
    update(value, tr) {
      for (const effect of tr.effects) if (effect.is(openAt)) return effect.value < 0 ? null : { index: effect.value };
      if (tr.docChanged || tr.effects.some((e) => e.is(setBase))) return null;
      return value;
    },
    provide: (field) => cm.EditorView.decorations.compute([field, hunksField], (state) => {
      const open = state.field(field);
      const hunk = open && state.field(hunksField).hunks[open.index];
      if (!hunk || !state.field(baseField)) return cm.Decoration.none;
      const lastLine = hunk.newLines ? hunk.newStart + hunk.newLines - 1 : hunk.newStart;
      const top = lastLine < 1;
      const at = top ? 0 : state.doc.line(Math.min(lastLine, state.doc.lines)).to;
      const widget = new Peek(open.index, hunk);
      return cm.Decoration.set([cm.Decoration.widget({ widget, block: true, side: top ? -1 : 1 }).range(at)]);
    }),
  });

  const close = (view) => { view.dispatch({ effects: openAt.of(-1) }); view.focus(); };

  class Peek extends cm.WidgetType {
    constructor(index, hunk) { super(); this.index = index; this.hunk = hunk; }
    eq(other) { return other.index === this.index && other.hunk === this.hunk; }
    toDOM(view) {
      const { hunk } = this;
      const base = view.state.field(baseField);
      const kind = hunkKind(hunk);
      const caption = `${KIND_WORDS[kind]} · ${hunkCaption(hunk)}`;
      const oldFirst = hunk.oldLines ? hunk.oldStart - 1 : hunk.oldStart;
      const indexLines = base.lines.slice(oldFirst, oldFirst + hunk.oldLines).join("");
      const stageButton = el("button", { type: "button", className: "cm-change-stage", onclick: async () => {
        const patch = stagePatch(base.path, base.lines, splitLines(view.state.sliceDoc()), hunk, base.raw);
        stageButton.disabled = true;
        if (!(await stage(view, patch, base))) stageButton.disabled = false;
      } }, "Stage hunk");
      return el("div", { className: "cm-change-peek", role: "group", "aria-label": `Change: ${caption}`,
        onkeydown: (e) => { if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); close(view); } } },
      el("div", { className: "cm-change-head" }, el("span", { className: "cm-change-caption" }, caption),
        el("span", { className: "spacer" }), stageButton,
        el("button", { type: "button", className: "secondary cm-change-revert", onclick: () => revert(view, hunk) },
          "Revert hunk"),
        el("button", { type: "button", className: "close", title: "Close (Esc)", "aria-label": "Close the change",
          onclick: () => close(view) }, "×")),
      hunk.oldLines ? el("pre", { className: "cm-change-index", "aria-label": "What the index holds" }, indexLines)
        : el("p", { className: "hint" }, "The index has none of these lines."),
      // The change itself: the lines that stand in the file now, below those they replace.
      hunk.newLines ? el("pre", { className: "cm-change-new", "aria-label": "What the file holds now" }, this.newText(view))
        : el("p", { className: "hint" }, "The file has none of these lines now."));
    }
    newText(view) {
      const { doc } = view.state;
      const lines = [];
      for (let n = this.hunk.newStart; n < this.hunk.newStart + this.hunk.newLines && n <= doc.lines; n++) {
        lines.push(`${doc.line(n).text}\n`);
      }
      return lines.join("");
    }
    ignoreEvent() { return true; }
  }

  const revert = (view, hunk) => {
    const base = view.state.field(baseField);
    if (!base) return;
    const edit = revertEdit(base.lines, hunk);
    const { doc } = view.state;
    const startOf = (line) => (line <= doc.lines ? doc.line(line).from : doc.length);
    const from = startOf(edit.fromLine);
    const to = edit.lineCount ? startOf(edit.fromLine + edit.lineCount) : from;
    view.dispatch({ changes: { from, to, insert: edit.text }, selection: { anchor: from }, userEvent: "revert.change" });
    view.focus();
  };

  const show = (view, index) => {
    view.dispatch({ effects: openAt.of(index) });
    // The widget is drawn with the next update: its first button takes the keyboard then.
    view.requestMeasure({ read: () => null, write: () => view.dom.querySelector(".cm-change-peek button")?.focus() });
  };

  const gutter = cm.gutter({
    class: "cm-changes",
    markers: (view) => view.state.field(hunksField).marks,
    domEventHandlers: {
      mousedown(view, block, event) {
        const { hunks } = view.state.field(hunksField);
        const line = view.state.doc.lineAt(block.from).number;
        const index = hunkAtLine(hunks, line, view.state.doc.lines);
        if (index < 0) return false;
        event.preventDefault();
        show(view, index);
        return true;
      },
    },
  });

  return {
    extension: [baseField, hunksField, later, openField, gutter],
    /// The transaction that gives a state its index text (null: no margin).
    setBase: (base) => ({ effects: setBase.of(base) }),
    base: (state) => state.field(baseField, false) ?? null,
    /// Opens the hunk at the cursor's line; false when that line has no change.
    showAtCursor(view) {
      const { state } = view;
      const line = state.doc.lineAt(state.selection.main.head).number;
      const index = hunkAtLine(state.field(hunksField).hunks, line, state.doc.lines);
      if (index < 0) return false;
      show(view, index);
      return true;
    },
    /// The kinds of the marks drawn now, as a test or a status line reads them: [{line, kind}].
    marks(state) {
      const hunks = state.field(hunksField, false)?.hunks ?? [];
      return marginMarks(hunks, state.doc.lines).map(({ line, kind }) => ({ line, kind }));
    },
  };
}
