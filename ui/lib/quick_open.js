// Quick open's logic: what the person typed ("util", "README.md:3", ":42"), the ranking of the files by the fuzzy
// match (ui/lib/fuzzy.js) kept between keys, the files offered (every open project's and every open tab), the
// list shown before anything is typed (the open files, then the recent ones, then the rest), and the ranking's home: a worker (quick_open_worker.js) where the page
// can start one, so that typing never waits for 100,000 paths to be scored, else the page itself.
import { FuzzyIndex, fuzzyRank, mergeRanked } from "./fuzzy.js";

/// The text of the box: {query, line, column}. "name:42" asks for line 42 of the best match, "name:42:7" also
/// column 7, ":42" line 42 of the file on view (query ""). Line and column are null when not given.
export function parseQuickQuery(text) {
  const raw = String(text ?? "").trim();
  const found = /^(.*?):(\d+)(?::(\d+))?:?$/.exec(raw);
  if (!found) return { query: raw, line: null, column: null };
  const line = Number(found[2]);
  const column = found[3] !== undefined ? Number(found[3]) : null;
  return { query: found[1].trim(), line: line > 0 ? line : null, column: column > 0 ? column : null };
}

const normal = (query) => String(query ?? "").replace(/\s+/g, "").toLowerCase();

/// Files scored per step of a ranking: a step of 100,000 paths can take longer than a key may wait.
export const RANK_STEP = 20000;

/// A project's files ranked again and again as the person types: a query that extends the one before is looked
/// for only among the files that matched it.
export class FileRanker {
  constructor(paths) {
    this.index = new FuzzyIndex(paths);
    this.previous = null;  // {query, matched}: the last ranking that ran to its end
  }

  get size() { return this.index.length; }

  /// The ranking in steps of `step` files: each step answers the best so far, {results: [{path, positions}],
  /// total (matches so far), done}. `recent`: paths, the most recent first (they come first among equal matches).
  * steps(query, { recent = [], limit = 50, step = RANK_STEP } = {}) {
    const wanted = normal(query);
    if (!wanted) {
      yield { results: [], total: this.index.length, done: true };
      return;
    }
    const pool = this.previous && wanted.startsWith(this.previous.query) ? this.previous.matched : null;
    const count = pool ? pool.length : this.index.length;
    const matched = new Int32Array(count);
    let found = 0;
    let best = [];
    for (let start = 0; start === 0 || start < count; start += step) {
      const end = Math.min(count, start + step);
      const within = pool ? pool.subarray(start, end) : this.range(start, end);
      const part = fuzzyRank(wanted, this.index, { recent, limit, within });
      matched.set(part.matched, found);
      found += part.matched.length;
      best = mergeRanked(best, part.results, limit);
      const done = end >= count;
      if (done) this.previous = { query: wanted, matched: matched.subarray(0, found) };
      yield { results: best.map((r) => ({ path: r.text, positions: r.positions })), total: found, done };
      if (done) return;
    }
  }

  /// The whole ranking at once.
  rank(query, options = {}) {
    let last = null;
    for (const step of this.steps(query, { ...options, step: Infinity })) last = step;
    return { results: last.results, total: last.total };
  }

  range(start, end) {
    this.all ??= Int32Array.from({ length: this.index.length }, (_, i) => i);
    return this.all.subarray(start, end);
  }
}

/// The list shown before anything is typed: the open files, then the recent ones, then the listing, each path
/// once and only paths of the listing, at most `limit`. `known`: the listing's paths as a set, when kept.
export function firstPaths(paths, { open = [], recent = [], known = new Set(paths) } = {}, limit = 50) {
  const out = [];
  const seen = new Set();
  const take = (path) => {
    if (out.length >= limit || seen.has(path) || !known.has(path)) return;
    seen.add(path);
    out.push(path);
  };
  for (const path of open) take(path);
  for (const path of recent) take(path);
  for (const path of paths) {
    if (out.length >= limit) break;
    take(path);
  }
  return out;
}

/// The files of a `project_files` or `project_files_find` answer: `paths`, their texts in order, and `raws`, the
/// exact form by index of each name that is not UTF-8 (an entry {path, rawPath} in place of the text).
export function listedFiles(entries) {
  const paths = [];
  const raws = new Map();
  for (const entry of Array.isArray(entries) ? entries : []) {
    if (typeof entry === "string") paths.push(entry);
    else if (typeof entry?.path === "string" && typeof entry.rawPath === "string" && entry.rawPath) {
      raws.set(paths.length, entry.rawPath);
      paths.push(entry.path);
    }
  }
  return { paths, raws };
}

const fileKey = (root, path, raw) => `${root}\u0000${path}\u0000${raw ?? ""}`;

/// The texts the ranking scores, one per file ({root, path, raw?}; `raw` for a name that is not UTF-8) and each
/// file's text kept once it has one. `textOf(root, path)` writes a path as the list shows it. A name that is UTF-8
/// keeps its text; one known by its bytes alone that is shown like another file takes its exact form ("caf%E9.txt",
/// after its project's name as any path is), so that of two names shown alike both are offered.
export class FileTexts {
  constructor(textOf, other = null) {
    this.textOf = textOf;
    this.other = other;  // a FileTexts whose texts this one leaves alone and whose files it finds
    this.files = new Map();  // text → file, in the order named
    this.byFile = new Map();  // fileKey → text
  }

  /// The text of a file named here (or in `other`), or null.
  textFor(root, path, raw = null) {
    const key = fileKey(root, path, raw);
    return this.byFile.get(key) ?? this.other?.byFile.get(key) ?? null;
  }

  fileOf(text) { return this.files.get(text) ?? this.other?.files.get(text) ?? null; }

  /// Names `batch` ([{root, path, raw}]) in order: each file's text, or null for a name that is UTF-8 whose text
  /// another file has (the first one keeps it).
  name(batch) {
    // The texts a name known by its bytes may take, against those of this batch's names that are UTF-8.
    const wanted = new Set();
    for (const f of batch) if (f.raw) wanted.add(this.textOf(f.root, f.path)).add(this.textOf(f.root, f.raw));
    const plain = new Set();
    if (wanted.size) {
      for (const f of batch) {
        const text = f.raw ? null : this.textOf(f.root, f.path);
        if (text !== null && wanted.has(text)) plain.add(text);
      }
    }
    const taken = (text) => this.files.has(text) || Boolean(this.other?.files.has(text));
    return batch.map((f) => {
      const key = fileKey(f.root, f.path, f.raw);
      const known = this.byFile.get(key) ?? this.other?.byFile.get(key);
      if (known !== undefined) return known;
      let text = this.textOf(f.root, f.path);
      if (f.raw && (taken(text) || plain.has(text))) {
        const label = this.textOf(f.root, f.raw);
        text = label;
        for (let n = 2; taken(text) || plain.has(text); n += 1) text = `${label} (${n})`;
      } else if (taken(text)) {
        return null;
      }
      this.files.set(text, f.raw ? { root: f.root, path: f.path, raw: f.raw } : { root: f.root, path: f.path });
      this.byFile.set(key, text);
      return text;
    });
  }
}

/// What quick open offers: every open project's files and every open tab, as the texts the ranking scores (a
/// path of the active project as it is, any other prefixed by its project's name: "other/src/x.js") and the file
/// each text stands for. `lists`: [{root, name, paths, raws}], the active project's first (`raws`: the exact
/// forms by index, as `listedFiles` gives them); `tabs`: [{root, path, raw}]. A file stands as {root, path}, with
/// `raw` for a name that is not UTF-8; `names` (a FileTexts) holds them.
export function offeredFiles({ active, lists = [], tabs = [] }) {
  const nameOf = (root) => lists.find((l) => l.root === root)?.name || String(root).replace(/\/+$/, "").split("/").pop();
  const textOf = (root, path) => (root === active ? path : `${nameOf(root)}/${path}`);
  const batch = [];
  const ordered = [...lists].sort((a, b) => (a.root === active ? -1 : b.root === active ? 1 : 0));
  for (const list of ordered) {
    for (const [i, path] of (list.paths ?? []).entries()) batch.push({ root: list.root, path, raw: list.raws?.get(i) ?? null });
  }
  for (const tab of tabs) {
    if (tab?.root && typeof tab.path === "string") batch.push({ root: tab.root, path: tab.path, raw: typeof tab.raw === "string" && tab.raw ? tab.raw : null });
  }
  const names = new FileTexts(textOf);
  names.name(batch);
  return { texts: [...names.files.keys()], files: names.files, textOf, names };
}

/// The paths opened last, the newest first, at most `keep`.
export function touchRecent(recent, path, keep = 100) {
  return [path, ...recent.filter((p) => p !== path)].slice(0, keep);
}

/// Where the ranking runs: `setFiles(paths)` once per listing, then `rank(query, options)` per key, answering the
/// ranking of the newest query only (an answer overtaken by a later key resolves to null). `makeWorker` makes the
/// worker; without one, or when it fails, the page ranks itself.
export class RankerClient {
  constructor({ makeWorker = null } = {}) {
    this.worker = null;
    this.local = null;
    this.paths = [];
    this.seq = 0;
    this.waiting = new Map();  // seq → {resolve, query, options}
    if (makeWorker) {
      try {
        this.worker = makeWorker() ?? null;
      } catch {
        this.worker = null;
      }
      if (this.worker) {
        this.worker.onmessage = (event) => this.answered(event.data);
        this.worker.onerror = () => this.fallBack();
      }
    }
  }

  setFiles(paths) {
    this.paths = paths;
    this.local = null;
    if (this.worker) this.worker.postMessage({ type: "files", paths });
  }

  /// Ranks `queries` over the first `files` of the files once, answering nothing, so that the first key's ranking
  /// does not run cold.
  warm(queries, files) {
    if (this.worker) this.worker.postMessage({ type: "warm", queries, files });
  }

  /// `onFirst(answer)` hears an answer from the files ranked so far when the whole ranking takes a while.
  rank(query, options = {}, onFirst = null) {
    const seq = ++this.seq;
    for (const { resolve } of this.waiting.values()) resolve(null);
    this.waiting.clear();
    if (!this.worker) return Promise.resolve(this.rankHere(query, options));
    return new Promise((resolve) => {
      this.waiting.set(seq, { resolve, query, options, onFirst });
      this.worker.postMessage({ type: "rank", seq, query, recent: options.recent ?? [], limit: options.limit ?? 50 });
    });
  }

  rankHere(query, options) {
    this.local ??= new FileRanker(this.paths);
    return this.local.rank(query, options);
  }

  answered(message) {
    const waiting = this.waiting.get(message?.seq);
    if (!waiting) return;
    const answer = { results: message.results, total: message.total };
    if (message.partial) {
      waiting.onFirst?.(answer);
      return;
    }
    this.waiting.delete(message.seq);
    waiting.resolve(answer);
  }

  // A worker that cannot run (the page may not start one): the page ranks what is asked from now on, beginning
  // with the query still waiting.
  fallBack() {
    this.worker?.terminate?.();
    this.worker = null;
    for (const { resolve, query, options } of this.waiting.values()) resolve(this.rankHere(query, options));
    this.waiting.clear();
  }

  close() { this.worker?.terminate?.(); }
}
