// The editor's open files as plain data: the tabs and their order, which one is shown, which are dirty, and what
// a change on disk means for each. The view keeps the editor state of each file beside it.

/// Two spellings of one project root ("/a/b" and "/a/b/") are the same root.
export function sameRoot(a, b) {
  const trim = (r) => String(r ?? "").replace(/\/+$/, "") || "/";
  return trim(a) === trim(b);
}

/// The key of a file's tab; a name that is not UTF-8 (`raw`, its exact form) is told apart from others shown alike.
export function docKey(root, path, raw = null) {
  return `${String(root).replace(/\/+$/, "")}\u0000${path}${raw ? `\u0000${raw}` : ""}`;
}

/// How the file commands name a file: its path, or {raw} for a name the path text only shows (`raw`, or a search
/// result's `rawPath`: its bytes as the core wrote them).
export function filePathArg(file) {
  const raw = file?.raw ?? file?.rawPath;
  return raw ? { raw } : file?.path;
}

/// How answers name the file of a path argument (a text, or {raw} as `filePathArg` gives it): {path: its text}, for
/// {raw} the text its bytes are shown as (each ill-formed sequence as U+FFFD, as the core shows it) with `rawPath`
/// beside it when they are not UTF-8.
export function answeredName(arg) {
  if (typeof arg?.raw !== "string") return { path: String(arg ?? "") };
  const bytes = [];
  const encoder = new TextEncoder();
  for (const [i, part] of arg.raw.split(/(%[0-9A-Fa-f]{2})/).entries()) {
    if (i % 2) bytes.push(Number.parseInt(part.slice(1), 16));
    else bytes.push(...encoder.encode(part));
  }
  const array = Uint8Array.from(bytes);
  try {
    return { path: new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(array) };
  } catch {
    return { path: new TextDecoder("utf-8", { ignoreBOM: true }).decode(array), rawPath: arg.raw };
  }
}

/// The q7asset address of a file of the folder `root` (pictures, sound and video are read by it): its path's bytes
/// percent-encoded, from its exact form (`raw`, each "%XX" one byte) for a name that is not UTF-8.
export function assetAddress(root, path, raw = null) {
  const folder = encodeURIComponent(`${String(root).replace(/\/+$/, "")}/`);
  const bytes = raw ? String(raw).split(/(%[0-9A-Fa-f]{2})/).map((part, i) => (i % 2 ? part : encodeURIComponent(part))).join("")
    : encodeURIComponent(path);
  return `q7asset://localhost/${folder}${bytes}`;
}

/// True when an `fs:changed` payload may concern the file `path` of project `root`: the file itself, a folder
/// above it, or a change the watcher could not name (`rescan`).
export function touches(payload, root, path) {
  if (!payload || !sameRoot(payload.root, root)) return false;
  if (payload.rescan) return true;
  const hit = (p) => p === path || path.startsWith(String(p).replace(/\/+$/, "") + "/");
  return [...(payload.paths ?? []), ...(payload.ignored ?? [])].some(hit);
}

/// What a text read from disk means for an open file: "same" (nothing new: the editor's own save, or a touch),
/// "clean" (the disk now holds what the editor holds), "reload" (the editor has no changes of its own: show
/// the disk's text) or "ask" (both changed: the user decides).
export function diskDecision({ savedText, currentText, diskText }) {
  if (diskText === savedText) return "same";
  if (diskText === currentText) return "clean";
  return currentText === savedText ? "reload" : "ask";
}

/// The tabs of one editor view.
export class EditorDocs {
  constructor() {
    this.docs = [];  // {key, root, path, raw, title, dirty, readOnly}
    this.activeKey = null;
  }

  get active() { return this.docs.find((d) => d.key === this.activeKey) ?? null; }
  find(root, path, raw = null) { return this.docs.find((d) => d.key === docKey(root, path, raw)) ?? null; }
  byKey(key) { return this.docs.find((d) => d.key === key) ?? null; }

  /// Opens (or finds) the tab of a file and shows it; `created` tells whether it is new.
  open({ root, path, raw = null }) {
    let doc = this.find(root, path, raw);
    const created = !doc;
    if (!doc) {
      doc = { key: docKey(root, path, raw), root, path, raw: raw || null, title: titleOf(path), dirty: false,
        readOnly: false };
      const at = this.docs.findIndex((d) => d.key === this.activeKey);
      this.docs.splice(at < 0 ? this.docs.length : at + 1, 0, doc);
      this.retitle();
    }
    this.activeKey = doc.key;
    return { doc, created };
  }

  /// Removes a tab; the one shown next is its right neighbour, else its left one.
  close(key) {
    const at = this.docs.findIndex((d) => d.key === key);
    if (at < 0) return this.active;
    this.docs.splice(at, 1);
    if (this.activeKey === key) this.activeKey = (this.docs[at] ?? this.docs[at - 1])?.key ?? null;
    this.retitle();
    return this.active;
  }

  /// The tab after (`step` 1) or before (-1) the shown one, wrapping around.
  neighbour(step) {
    if (this.docs.length === 0) return null;
    const at = Math.max(0, this.docs.findIndex((d) => d.key === this.activeKey));
    return this.docs[(at + step + this.docs.length) % this.docs.length];
  }

  /// Moves a tab to another file (after "save as"); false when that file has a tab already.
  rename(key, { root, path, raw = null }) {
    const doc = this.byKey(key);
    const taken = this.find(root, path, raw);
    if (!doc || (taken && taken !== doc)) return false;
    const wasActive = this.activeKey === key;
    Object.assign(doc, { key: docKey(root, path, raw), root, path, raw: raw || null, title: titleOf(path) });
    if (wasActive) this.activeKey = doc.key;
    this.retitle();
    return true;
  }

  dirtyDocs() { return this.docs.filter((d) => d.dirty); }

  // Tabs of files with the same name show their folder too.
  retitle() {
    const counts = new Map();
    for (const d of this.docs) counts.set(titleOf(d.path), (counts.get(titleOf(d.path)) ?? 0) + 1);
    for (const d of this.docs) {
      const name = titleOf(d.path);
      const folder = d.path.split("/").slice(-2, -1)[0];
      d.title = counts.get(name) > 1 && folder ? `${name} — ${folder}` : name;
    }
  }
}

function titleOf(path) { return String(path).split("/").pop() || String(path); }
