// Find in files' results as the panel keeps them: the files as they stream in from `fs_search`, the counts, the
// words of the status line, a line cut into plain and matched pieces (with what each match becomes when
// replacing), where a click on a line puts the cursor, the files a replace is asked for, and the unsaved texts
// of the open editors that a search and a replace take in place of the files on disk.
import { filePathArg, sameRoot } from "./editor_docs.js";

/// The globs of a field: "*.ts, src/ docs/**" → ["*.ts", "src/", "docs/**"].
export function splitGlobs(text) {
  return String(text ?? "").split(/[,\s]+/).map((g) => g.trim()).filter(Boolean);
}

/// What tells a result's file apart: its path, or for a name that is not UTF-8 (two such may be shown alike) its
/// exact form.
export function resultKey(file) {
  return typeof file?.rawPath === "string" ? `\u0000${file.rawPath}` : file?.path;
}

export class SearchResults {
  constructor() {
    this.files = [];  // sorted by path, whatever order they came in
    this.byPath = new Map();
    this.matches = 0;
  }

  /// Takes one message's files; answers those that were new, each with `before`: the file it now comes before
  /// in `files` (null for the last), as they were added one after another.
  add(files) {
    const fresh = [];
    for (const file of files ?? []) {
      const key = resultKey(file);
      if (typeof file?.path !== "string" || this.byPath.has(key)) continue;
      this.byPath.set(key, file);
      const at = this.placeOf(file.path);
      this.files.splice(at, 0, file);
      this.matches += Number(file.matches) || 0;
      fresh.push({ file, before: this.files[at + 1] ?? null });
    }
    return fresh;
  }

  // Where a path goes in the sorted list (the order of code units, as the agents' results are sorted).
  placeOf(path) {
    let low = 0;
    let high = this.files.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (this.files[mid].path < path) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  /// What `fs_replace` is asked to change: each file with the number of matches the person saw in it (`cut`: the
  /// search stopped at its limit there, and only those are replaced).
  targets() { return this.files.map((f) => ({ path: filePathArg(f), matches: f.matches, ...(f.cut ? { cut: true } : {}) })); }
}

const plural = (n, one, many) => `${n.toLocaleString()} ${n === 1 ? one : many}`;

/// The status line: "Searching… 12 results in 3 files", "12 results in 3 files", "No results", with "(stopped)"
/// or "(the first 20,000)" when the search did not look everywhere, and the lines it gave up on as too costly.
export function statusText({ matches, files, running = false, truncated = false, cancelled = false, costly = 0 }) {
  const found = matches ? `${plural(matches, "result", "results")} in ${plural(files, "file", "files")}` : "No results";
  if (running) return matches ? `Searching… ${found}` : "Searching…";
  const cut = costly ? `; ${plural(costly, "line was", "lines were")} too costly to search to the end` : "";
  if (truncated) return `${found} (the first ${matches.toLocaleString()}; narrow the search to see the rest${cut})`;
  if (cancelled) return `${found} (stopped${cut})`;
  return cut ? `${found} (${cut.slice(2)})` : found;
}

/// What a search left out, in words: "1 file over 20 MB and 2 binary files were not searched"; "" when none. A
/// file another program cut short while it was searched (a log rotated) is named apart.
export function skippedText({ large = 0, binary = 0, changed = 0 } = {}) {
  const parts = [];
  if (large) parts.push(plural(large, "file over 20 MB", "files over 20 MB"));
  if (binary) parts.push(plural(binary, "binary file", "binary files"));
  const left = parts.length ? `${parts.join(" and ")} ${large + binary === 1 ? "was" : "were"} not searched` : "";
  const cut = changed ? `${plural(changed, "file", "files")} changed while ${changed === 1 ? "it was" : "they were"} searched and ${changed === 1 ? "was" : "were"} left out` : "";
  return [left, cut].filter(Boolean).join("; ");
}

/// A line's text in pieces: [{text, match, with}] (`with`: what a match becomes, when replacing).
export function lineSegments(line) {
  const text = String(line?.text ?? "");
  const ranges = Array.isArray(line?.ranges) ? line.ranges : [];
  const replaced = Array.isArray(line?.with) ? line.with : null;
  const out = [];
  let done = 0;
  ranges.forEach(([start, end], i) => {
    if (start < done || end > text.length) return;
    if (start > done) out.push({ text: text.slice(done, start), match: false });
    out.push({ text: text.slice(start, end), match: true, with: replaced ? replaced[i] ?? "" : undefined });
    done = end;
  });
  if (done < text.length || out.length === 0) out.push({ text: text.slice(done), match: false });
  return out;
}

/// Where a click on a line puts the cursor: {line, column} (1-based) at its first match, and the match's `length`
/// (what is selected there).
export function cursorOf(line) {
  const [first, end] = Array.isArray(line?.ranges) && line.ranges.length ? line.ranges[0] : [0, 0];
  return { line: line?.n ?? 1, column: (line?.cut ?? 0) + first + 1, length: Math.max(0, end - first) };
}

/// The unsaved texts of one project's files, from the lists of every open editor ([[{root, path, raw, text}],
/// ...]): [{path, text}], each file once (the first editor holding it wins); `path` is {raw} for a name that is
/// not UTF-8, as the core takes it.
export function unsavedIn(lists, root) {
  const texts = new Map();
  for (const list of lists ?? []) {
    for (const file of list ?? []) {
      const key = file.raw ? `\u0000${file.raw}` : file.path;
      if (sameRoot(file.root, root) && typeof file.path === "string" && !texts.has(key)) {
        texts.set(key, { path: filePathArg(file), text: file.text });
      }
    }
  }
  return [...texts.values()];
}

/// Whether two ways of naming a file (a path text, or {raw}) name the same file.
export function samePathArg(a, b) {
  return typeof a === "string" || typeof b === "string" ? a === b : a?.raw === b?.raw;
}

/// The question before a replace in the files shown: how many matches in how many files, and, when some of them
/// are open with unsaved changes (here or in another window), that those change only in their tabs.
export function replaceQuestion({ matches, files, unsaved = 0, replace }) {
  const text = `Replace ${plural(matches, "match", "matches")} in ${plural(files, "file", "files")} with “${replace}”?`;
  if (unsaved <= 0) return text;
  if (unsaved === 1) {
    return `${text} ${files === 1 ? "The file" : "1 of the files"} has unsaved changes: it changes only in its tab, ` +
      "not on disk.";
  }
  return `${text} ${unsaved === files ? "All" : unsaved.toLocaleString()} of the files have unsaved changes: they ` +
    "change only in their tabs, not on disk.";
}

/// The toast after a replace: how much changed on disk and in unsaved tabs (`elsewhere`: those of other
/// windows), and what was left.
export function replacedText({ replacements = 0, written = 0, edited = 0, elsewhere = 0, skipped = [] }) {
  const files = written + edited + elsewhere;
  let text = `Replaced ${replacements.toLocaleString()} in ${plural(files, "file", "files")}`;
  if (edited + elsewhere) {
    text += ` (${plural(edited + elsewhere, "file", "files")} with unsaved changes: changed in the editor, not saved` +
      `${elsewhere ? `, ${elsewhere.toLocaleString()} of them in another window` : ""})`;
  }
  if (skipped.length) text += `; left as they were: ${skipped.map((s) => s.reason).join("; ")}`;
  return `${text}.`;
}

/// The toast after the Undo of a replace: the files put back on disk (`kept`: those that were not, with the
/// reasons), the unsaved tabs here that took the replacements back (`tabsLeft`: those whose text changed since),
/// and those of other windows, which this Undo does not reach.
export function undoneText({ restored = 0, kept = [], tabs = 0, tabsLeft = [], elsewhere = 0 }) {
  const inTabs = `the replacements back in ${plural(tabs, "unsaved tab", "unsaved tabs")}`;
  let text = restored || !tabs ? `Put back ${plural(restored, "file", "files")}` : `Took ${inTabs}`;
  if (tabs && (restored || !tabs)) text += ` and took ${inTabs}`;
  const left = [...kept.map((s) => s.reason), ...tabsLeft.map((path) => `${path} changed in the editor since`)];
  if (elsewhere) {
    left.push(`the replacements in ${plural(elsewhere, "unsaved tab", "unsaved tabs")} of another window stay (undo them there)`);
  }
  return left.length ? `${text}; not put back: ${left.join("; ")}.` : `${text} as they were.`;
}

/// The toast of a window whose unsaved tab took a replace made in another window, or (`taken` false) did not
/// since its text changed meanwhile.
export function unsavedEditText({ path, replacements = 0, taken }) {
  return taken ? `Replace in files changed ${path} here: ${plural(replacements, "replacement", "replacements")}, not saved.`
    : `Replace in files left ${path} as it was here: its text changed meanwhile.`;
}
