// The editor's change margin: how the text being edited differs from the file's text in the git index, as
// line hunks (added, changed, deleted), the mark each line gets, one hunk as a patch that `git apply --cached`
// takes (Stage hunk) and the edit that puts a hunk's index lines back (Revert hunk). Lines keep their own ends,
// as in ui/lib/diff.js, so a text is the plain concatenation of its lines.
import { hunkPatch, parsePatch, reverseApply, splitLines } from "./diff.js";

/// How many edits the line diff looks for before it takes the rest as one change (a text rewritten wholesale).
export const EDIT_LIMIT = 1000;
const CONTEXT = 3;

/// The hunks that turn `oldLines` into `newLines`: [{oldStart, oldLines, newStart, newLines}], 1-based starts;
/// a side with no lines starts at the line before the change (0 at the top), as in a unified diff.
export function lineHunks(oldLines, newLines, limit = EDIT_LIMIT) {
  let head = 0;
  while (head < oldLines.length && head < newLines.length && oldLines[head] === newLines[head]) head += 1;
  let tail = 0;
  while (tail < oldLines.length - head && tail < newLines.length - head &&
         oldLines[oldLines.length - 1 - tail] === newLines[newLines.length - 1 - tail]) tail += 1;
  const a = oldLines.slice(head, oldLines.length - tail);
  const b = newLines.slice(head, newLines.length - tail);
  const kept = middleMatches(a, b, limit);
  // Runs of lines between the kept pairs are the hunks.
  const hunks = [];
  let i = 0;
  let j = 0;
  for (const [ki, kj] of [...kept, [a.length, b.length]]) {
    if (ki > i || kj > j) {
      const oldCount = ki - i;
      const newCount = kj - j;
      hunks.push({ oldStart: head + i + (oldCount ? 1 : 0), oldLines: oldCount,
        newStart: head + j + (newCount ? 1 : 0), newLines: newCount });
    }
    i = ki + 1;
    j = kj + 1;
  }
  return hunks;
}

// The pairs [i, j] of equal lines a shortest edit script keeps (Myers' greedy walk), in order; past `limit`
// edits none are kept and the whole middle is one change. Each step keeps the furthest points of the one before
// it (only the diagonals it could reach), for the walk back.
function middleMatches(a, b, limit) {
  const n = a.length;
  const m = b.length;
  if (n === 0 || m === 0) return [];
  const max = Math.min(n + m, limit);
  const offset = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace = [];
  for (let d = 0; d <= max; ++d) {
    trace.push(v.slice(offset - d - 1, offset + d + 2));  // diagonal k at index k + d + 1
    for (let k = -d; k <= d; k += 2) {
      const down = k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1]);
      let x = down ? v[offset + k + 1] : v[offset + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) { x += 1; y += 1; }
      v[offset + k] = x;
      if (x >= n && y >= m) return walkBack(trace, n, m, d);
    }
  }
  return [];
}

function walkBack(trace, n, m, depth) {
  const pairs = [];
  let x = n;
  let y = m;
  for (let d = depth; d > 0; --d) {
    const before = trace[d];
    const at = (k) => before[k + d + 1];
    const k = x - y;
    const down = k === -d || (k !== d && at(k - 1) < at(k + 1));
    const prevK = down ? k + 1 : k - 1;
    const prevX = at(prevK);
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) { x -= 1; y -= 1; pairs.push([x, y]); }
    x = prevX;
    y = prevY;
  }
  while (x > 0 && y > 0) { x -= 1; y -= 1; pairs.push([x, y]); }
  return pairs.reverse();
}

/// The kind of change a hunk is: "added" (new lines only), "deleted" (old lines only) or "changed".
export function hunkKind(hunk) {
  if (hunk.oldLines === 0) return "added";
  if (hunk.newLines === 0) return "deleted";
  return "changed";
}

/// The margin's marks: [{line (1-based, of the new text), kind, hunk (its index)}]. A deletion marks the line
/// above it (the first line when it is at the top).
export function marginMarks(hunks, lineCount) {
  const marks = [];
  hunks.forEach((hunk, index) => {
    const kind = hunkKind(hunk);
    if (kind === "deleted") {
      marks.push({ line: Math.min(Math.max(hunk.newStart, 1), Math.max(lineCount, 1)), kind, index });
      return;
    }
    for (let line = hunk.newStart; line < hunk.newStart + hunk.newLines; ++line) marks.push({ line, kind, index });
  });
  return marks;
}

/// The hunk a line of the new text belongs to (by its mark), or -1.
export function hunkAtLine(hunks, line, lineCount) {
  const mark = marginMarks(hunks, lineCount).find((m) => m.line === line);
  return mark ? mark.index : -1;
}

/// The bytes of a path: its text in UTF-8, or those of its exact form (`raw`, for a name that is not UTF-8: each
/// "%XX" one byte, the rest UTF-8).
function pathBytes(path, raw) {
  if (!raw) return new TextEncoder().encode(path);
  const bytes = [];
  for (const part of String(raw).split(/(%[0-9A-Fa-f]{2})/)) {
    if (/^%[0-9A-Fa-f]{2}$/.test(part)) bytes.push(parseInt(part.slice(1), 16));
    else bytes.push(...new TextEncoder().encode(part));
  }
  return Uint8Array.from(bytes);
}

/// Git's quoting of a path in a patch's header: as it is, or between double quotes with C escapes when it holds
/// a double quote, a backslash, a control character or a byte past ASCII. `raw`: the exact form of a name that is
/// not UTF-8, whose bytes are written.
export function quotedPath(path, raw = null) {
  const bytes = pathBytes(path, raw);
  if (!bytes.some((b) => b < 0x20 || b >= 0x7f || b === 0x22 || b === 0x5c)) return path;
  const escapes = { "\"": "\\\"", "\\": "\\\\", "\n": "\\n", "\t": "\\t", "\r": "\\r", "\b": "\\b", "\f": "\\f",
    "\u0007": "\\a", "\u000b": "\\v" };
  let out = "";
  for (const byte of bytes) {
    const ch = String.fromCharCode(byte);
    if (escapes[ch]) out += escapes[ch];
    else if (byte < 0x20 || byte >= 0x7f) out += `\\${byte.toString(8).padStart(3, "0")}`;
    else out += ch;
  }
  return `"${out}"`;
}

/// One hunk as a patch of the file `path` (in its repository; `raw`, its exact form when not UTF-8) against the
/// index's text, with up to three lines of unchanged index text around it: applied to the index it brings that
/// hunk alone in.
export function stagePatch(path, oldLines, newLines, hunk, raw = null) {
  const oldFirst = hunk.oldLines ? hunk.oldStart - 1 : hunk.oldStart;  // 0-based index of the first old line
  const before = oldLines.slice(Math.max(0, oldFirst - CONTEXT), oldFirst);
  const after = oldLines.slice(oldFirst + hunk.oldLines, oldFirst + hunk.oldLines + CONTEXT);
  const newFirst = hunk.newLines ? hunk.newStart - 1 : hunk.newStart;
  const lines = [
    ...before.map((text) => ({ op: " ", text })),
    ...oldLines.slice(oldFirst, oldFirst + hunk.oldLines).map((text) => ({ op: "-", text })),
    ...newLines.slice(newFirst, newFirst + hunk.newLines).map((text) => ({ op: "+", text })),
    ...after.map((text) => ({ op: " ", text })),
  ];
  // A line without an end is the last of its side; a side's other lines, after it in the patch, would follow it.
  const oldCount = before.length + hunk.oldLines + after.length;
  const newCount = before.length + hunk.newLines + after.length;
  const start = oldFirst - before.length + 1;
  const a = quotedPath(`a/${path}`, raw && `a/${raw}`);
  const b = quotedPath(`b/${path}`, raw && `b/${raw}`);
  const file = {
    header: [`diff --git ${a} ${b}`, `--- ${a}`, `+++ ${b}`],
    hunks: [{ oldStart: oldCount ? start : start - 1, oldLines: oldCount, newStart: newCount ? start : start - 1,
      newLines: newCount, section: "", lines }],
  };
  return hunkPatch(file, 0);
}

/// What puts a hunk's index lines back into the new text: {fromLine, lineCount (new lines replaced), text}.
/// For a deletion `fromLine` is the line the old lines go before (one past the end at the end of the text).
export function revertEdit(oldLines, hunk) {
  const oldFirst = hunk.oldLines ? hunk.oldStart - 1 : hunk.oldStart;
  const text = oldLines.slice(oldFirst, oldFirst + hunk.oldLines).join("");
  const fromLine = hunk.newLines ? hunk.newStart : hunk.newStart + 1;
  return { fromLine, lineCount: hunk.newLines, text };
}

/// The index's text of a file from its text on disk and its unstaged diff (`git_diff` of the working tree);
/// the disk's text when the diff is empty. Throws when the diff does not fit the text.
export function indexTextOf(diskText, diffText) {
  const [file] = parsePatch(String(diffText ?? ""));
  if (!file) return diskText;
  if (file.binary) throw new Error("a binary file");
  return reverseApply(diskText, file);
}

/// The repository of the project's file `path` among `repos` (git_repos' answer: [{path, ...}], "" for the
/// project itself): {repo, path (inside the repository)}, the innermost one, or null.
export function repositoryOf(repos, path) {
  let best = null;
  for (const repo of Array.isArray(repos) ? repos : []) {
    const at = typeof repo?.path === "string" ? repo.path : null;
    if (at === null || (at !== "" && !path.startsWith(`${at}/`))) continue;
    if (!best || at.length > best.repo.length) best = { repo: at, path: at ? path.slice(at.length + 1) : path };
  }
  return best;
}

/// The repository's file of the project's file `raw` (its exact form, for a name that is not UTF-8) in `at`
/// (repositoryOf's answer): the exact form of `at.path`, or null for a name that is UTF-8.
export function rawInRepository(at, raw) {
  if (!raw || !at) return null;
  // "/" stands for itself in both forms: the repository's part is as many parts of the exact form.
  return String(raw).split("/").slice(-at.path.split("/").length).join("/");
}

// A status entry's name as the exact form is written ("%" as "%25"), to compare with one.
function exactOf(entry) { return entry.rawPath ?? String(entry.path).replaceAll("%", "%25"); }

/// Whether git_status' entry `f` is the repository's file `path` (`raw`: its exact form when not UTF-8).
export function isEntryOf(f, path, raw = null) {
  if (typeof f?.path !== "string") return false;
  return raw ? exactOf(f) === raw : f.path === path && !f.rawPath;
}

/// Whether git_status' entries say the repository's file `path` (`raw`: its exact form when not UTF-8) is
/// untracked (by itself, or in an untracked folder).
export function isUntracked(statusFiles, path, raw = null) {
  const inFolder = (f) => f.path.endsWith("/") && (raw ? raw.startsWith(exactOf(f)) : path.startsWith(f.path));
  return (Array.isArray(statusFiles) ? statusFiles : []).some((f) => f?.kind === "untracked" &&
    (isEntryOf(f, path, raw) || (typeof f.path === "string" && inFolder(f))));
}

export { splitLines };
