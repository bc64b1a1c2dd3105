// The file tree's rules: project paths ("/"-separated, relative, "" the root), the names people type for new
// entries, where a new entry or a drop goes, and the pairing of a drop on the page with the paths the window
// reports for it.

/// The folder holding `path` ("" for the root's entries).
export function parentOf(path) {
  const at = String(path).lastIndexOf("/");
  return at < 0 ? "" : path.slice(0, at);
}

/// The last part of a path.
export function baseName(path) { return String(path).slice(String(path).lastIndexOf("/") + 1); }

export function joinPath(dir, name) { return dir ? `${dir}/${name}` : name; }

/// The exact form of a path the tree shows: `raw` (a listing's `rawPath`, for a name that is not UTF-8), or the
/// text written the same way (its "%" as "%25"), so that a typed name can join a folder known only by its bytes.
export function exactPath(path, raw = null) { return raw ?? String(path).replaceAll("%", "%25"); }

/// An entry as the file commands take it: its text, or {raw} for a name that is not UTF-8.
export function entryArg({ path, raw = null }) { return raw ? { raw } : path; }

/// A path of a command's answer (a text, or {path, rawPath} for a name that is not UTF-8) as {path, raw}.
export function answeredPath(entry) {
  if (typeof entry === "string") return { path: entry, raw: null };
  return { path: String(entry?.path ?? ""), raw: typeof entry?.rawPath === "string" && entry.rawPath ? entry.rawPath : null };
}

/// The exact form of the absolute path of `path` ({path, raw}) in the project `root`, as the file commands take it.
export function absoluteArg(root, { path, raw = null }) {
  const top = String(root).replace(/\/+$/, "");
  return raw ? { raw: `${exactPath(top)}/${raw}` } : `${top}/${path}`;
}

/// Where an entry lands under the name `name` in the folder `dir` ({path, raw}): {path, raw}, its exact form kept
/// only when the folder or the name is known by its bytes alone (`rawName`: the name's own exact form).
export function placed(dir, name, rawName = null) {
  const path = joinPath(dir.path, name);
  const raw = joinPath(exactPath(dir.path, dir.raw || null), rawName ?? exactPath(name));
  return { path, raw: raw === exactPath(path) ? null : raw };
}

/// Why a typed name cannot be an entry's name, or null when it can.
export function nameProblem(name) {
  const text = String(name ?? "");
  if (!text.trim()) return "Type a name first.";
  if (text.includes("/")) return "A name cannot hold “/”.";
  if (text === "." || text === "..") return "“.” and “..” are not names.";
  if (/[\u0000-\u001f\u007f]/.test(text)) return "A name cannot hold control characters.";
  if (text !== text.trim()) return "A name cannot begin or end with a space.";
  return null;
}

/// The folder a new entry goes into: the selected folder, the selected file's folder, or the root.
export function targetFolder(selected) {
  if (!selected) return "";
  return selected.isDir ? selected.path : parentOf(selected.path);
}

/// Whether `path` is `folder` or lies inside it (a renamed or trashed folder takes its open sub-folders along).
export function within(path, folder) { return path === folder || path.startsWith(`${folder}/`); }

/// `path` with the folder `from` renamed to `to` (other paths as they are).
export function renamedPath(path, from, to) { return within(path, from) ? to + path.slice(from.length) : path; }

/// Where a file {path, raw} is after the entry {from, fromRaw} became {to, toRaw} (a rename or move of it or of a
/// folder above it): {path, raw}, or null when that entry does not hold it. Exact forms are compared, so of two
/// names shown alike only the one moved follows.
export function movedFile({ path, raw = null }, { from, to, fromRaw = null, toRaw = null }) {
  const exact = exactPath(path, raw);
  const gone = exactPath(from, fromRaw);
  if (!within(exact, gone)) return null;
  const moved = renamedPath(exact, gone, exactPath(to, toRaw));
  const shown = renamedPath(path, from, to);
  return { path: shown, raw: moved === exactPath(shown) ? null : moved };
}

/// What a drag of the entry `source` onto the folder `target` ("" the project's top) does: {to} (its new path),
/// {stays} when it is in that folder already, or {refused: why} for a folder dropped onto itself or into a folder
/// inside it. `copy`: a copy may land in the folder it came from (under a free name).
export function dragPlan(source, isDir, target, copy = false) {
  if (isDir && within(target, source)) {
    return { refused: target === source ? `${baseName(source)} cannot be dropped onto itself.`
      : `${baseName(source)} cannot go into a folder inside it.` };
  }
  if (!copy && parentOf(source) === target) return { stays: true };
  return { to: joinPath(target, baseName(source)) };
}

/// A folder as a sentence names it: "docs/" or "the project’s top folder".
export function folderWords(dir) { return dir ? `${dir}/` : "the project’s top folder"; }

/// The page sees a drop (where it landed) and the window reports its paths, in either order and close
/// together: `landed` and `reported` each answer the whole drop, {target, paths}, once both are known.
export class DropPairing {
  constructor({ windowMs = 3000, now = () => Date.now() } = {}) {
    this.windowMs = windowMs;
    this.now = now;
    this.target = null;
    this.paths = null;
  }

  landed(target) {
    this.target = { value: target, at: this.now() };
    return this.take();
  }

  reported(paths) {
    this.paths = { value: paths, at: this.now() };
    return this.take();
  }

  take() {
    const fresh = (slot) => slot && this.now() - slot.at <= this.windowMs;
    if (!fresh(this.target) || !fresh(this.paths)) return null;
    const drop = { target: this.target.value, paths: this.paths.value };
    this.target = this.paths = null;
    return drop;
  }
}

/// The folder a dropped path opens as a project, from drop_open_target's answer: the path itself when it may
/// be one, else the git repository around it, else its folder when that may be one; null when none may.
export function dropProjectFolder(path, target) {
  if (target?.selfOpenable) return path;
  if (target?.gitRoot) return target.gitRoot;
  if (target?.parentOpenable && target.parent) return target.parent;
  return null;
}

/// The editors "Open with" offers besides q7's own editor: the `editor` values of open_in_editor.
export const OUTSIDE_EDITORS = [
  ["system", "The default app"], ["code", "VS Code"], ["cursor", "Cursor"], ["zed", "Zed"],
  ["subl", "Sublime Text"], ["windsurf", "Windsurf"],
];
