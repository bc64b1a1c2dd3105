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

/// The exact form of a name that is not UTF-8, from the `raw` map of a file list's answer (by the path's text);
/// null for every other path.
export function rawOf(raw, path) {
  return raw && typeof raw === "object" && Object.hasOwn(raw, path) && typeof raw[path] === "string" ? raw[path] : null;
}

/// What quick open offers: every open project's files and every open tab, as the texts the ranking scores (a
/// path of the active project as it is, any other prefixed by its project's name: "other/src/x.js") and the file
/// each text stands for. `lists`: [{root, name, paths, raw}], the active project's first (`raw`: the list's map of
/// exact forms); `tabs`: [{root, path, raw}]. A file stands as {root, path}, with `raw` for a name that is not
/// UTF-8.
export function offeredFiles({ active, lists = [], tabs = [] }) {
  const texts = [];
  const files = new Map();  // text → {root, path, raw?}
  const nameOf = (root) => lists.find((l) => l.root === root)?.name || String(root).replace(/\/+$/, "").split("/").pop();
  const textOf = (root, path) => (root === active ? path : `${nameOf(root)}/${path}`);
  const offer = (root, path, raw = null) => {
    const text = textOf(root, path);
    if (files.has(text)) return;
    files.set(text, raw ? { root, path, raw } : { root, path });
    texts.push(text);
  };
  const ordered = [...lists].sort((a, b) => (a.root === active ? -1 : b.root === active ? 1 : 0));
  for (const list of ordered) for (const path of list.paths ?? []) offer(list.root, path, rawOf(list.raw, path));
  for (const tab of tabs) if (tab?.root && typeof tab.path === "string") offer(tab.root, tab.path, tab.raw);
  return { texts, files, textOf };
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
