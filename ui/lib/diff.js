// Unified diffs as git prints them (`git_diff`): read into files and hunks, the old text rebuilt from the new
// one, and the two sides of a diff of which only the hunks are known. Lines keep their own "\n" (and a "\r"
// before it), so a file's text is the plain concatenation of its lines.

/// Splits a text into lines that keep their ends; the last one may have none. "" gives no lines.
export function splitLines(text) {
  const lines = String(text).split(/(?<=\n)/);
  return lines.length === 1 && lines[0] === "" ? [] : lines;
}

const HUNK = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@(.*)$/;

function unquote(name) {
  if (!name.startsWith("\"")) return name;
  try { return JSON.parse(name); } catch { return name.slice(1, -1); }
}

function stripPrefix(name) {
  if (name === "/dev/null") return null;
  const plain = unquote(name.replace(/\t.*$/, ""));
  return plain.replace(/^[ab]\//, "");
}

/// The files of a unified diff: {oldPath, newPath (null for /dev/null), header (the lines before the first
/// hunk), binary, hunks: [{oldStart, oldLines, newStart, newLines, section, lines: [{op: " "|"-"|"+", text}]}]}.
/// A line's `text` holds its end, except the last line of a side that git marked "\ No newline at end of file".
export function parsePatch(text) {
  const files = [];
  let file = null;
  let hunk = null;
  let last = null;
  for (const raw of splitLines(text)) {
    const line = raw.replace(/\r?\n$/, "");
    if (line.startsWith("diff --git ")) {
      file = { oldPath: null, newPath: null, header: [line], binary: false, hunks: [] };
      const names = /^diff --git (?:"a\/|a\/)(.*?)"? (?:"b\/|b\/)(.*?)"?$/.exec(line);
      if (names) { file.oldPath = names[1]; file.newPath = names[2]; }
      files.push(file);
      hunk = null;
      continue;
    }
    if (!file) continue;
    const head = HUNK.exec(line);
    if (head) {
      hunk = {
        oldStart: Number(head[1]), oldLines: head[2] === undefined ? 1 : Number(head[2]),
        newStart: Number(head[3]), newLines: head[4] === undefined ? 1 : Number(head[4]),
        section: head[5].trim(), lines: [],
      };
      file.hunks.push(hunk);
      last = null;
      continue;
    }
    if (!hunk) {
      file.header.push(line);
      if (line.startsWith("--- ")) file.oldPath = stripPrefix(line.slice(4));
      else if (line.startsWith("+++ ")) file.newPath = stripPrefix(line.slice(4));
      else if (line.startsWith("Binary files ") || line === "GIT binary patch") file.binary = true;
      else if (line.startsWith("new file mode")) file.created = true;
      else if (line.startsWith("deleted file mode")) file.deleted = true;
      else if (line.startsWith("rename from ")) file.oldPath = line.slice(12);
      else if (line.startsWith("rename to ")) file.newPath = line.slice(10);
      continue;
    }
    if (line.startsWith("\\")) {
      // "\ No newline at end of file": the line before it ends its side without a line end.
      if (last) last.text = last.text.replace(/\n$/, "");
      continue;
    }
    const op = line[0];
    if (op !== " " && op !== "-" && op !== "+") { hunk = null; continue; }
    last = { op, text: raw.slice(1) };
    hunk.lines.push(last);
  }
  for (const f of files) {
    if (f.created) f.oldPath = null;
    if (f.deleted) f.newPath = null;
  }
  return files;
}

/// The old text of a file from its new text and its diff (the working tree's file and its unstaged diff give
/// the staged text). Throws when the diff does not fit the text. It walks the new text by offsets, copying the
/// unchanged stretches between hunks whole: a large file is never split into lines.
export function reverseApply(newText, file) {
  const text = String(newText);
  const misfit = () => new Error("the diff does not fit the file");
  const lineEnd = (at) => { const end = text.indexOf("\n", at); return end < 0 ? text.length : end + 1; };
  const out = [];
  let [pos, line] = [0, 0];  // where the walk is, as an offset and a line index
  for (const hunk of file.hunks) {
    const start = hunk.newLines === 0 ? hunk.newStart : hunk.newStart - 1;
    if (start < line) throw misfit();
    const from = pos;
    for (; line < start; ++line) {
      if (pos >= text.length) throw misfit();
      pos = lineEnd(pos);
    }
    out.push(text.slice(from, pos));
    for (const { op, text: content } of hunk.lines) {
      if (op === "-") { out.push(content); continue; }
      if (pos >= text.length || !text.startsWith(content, pos) || lineEnd(pos) !== pos + content.length) throw misfit();
      pos += content.length;
      line += 1;
      if (op === " ") out.push(content);
    }
  }
  out.push(text.slice(pos));
  return out.join("");
}

/// Whether `file`'s diff turns `oldText` into exactly `newText`: what `reverseApply(newText, file) === oldText`
/// says, without splitting either text into lines (a large file's check stays cheap).
export function patchFits(oldText, newText, file) {
  // The offset past `count` more lines from `from`; -1 when the text has fewer.
  const skip = (text, from, count) => {
    let at = from;
    for (let i = 0; i < count; ++i) {
      if (at >= text.length) return -1;
      const end = text.indexOf("\n", at);
      at = end < 0 ? text.length : end + 1;
    }
    return at;
  };
  // Each side's hunk line at `at`: a line without its end must end the text.
  const holds = (text, at, line) => text.startsWith(line, at) && (line.endsWith("\n") || at + line.length === text.length);
  let [a, b, lineA, lineB] = [0, 0, 1, 1];  // where each side is, as an offset and a line number
  for (const hunk of file.hunks) {
    const firstA = hunk.oldLines === 0 ? hunk.oldStart + 1 : hunk.oldStart;
    const firstB = hunk.newLines === 0 ? hunk.newStart + 1 : hunk.newStart;
    if (firstA < lineA || firstA - lineA !== firstB - lineB) return false;
    const endA = skip(oldText, a, firstA - lineA);
    const endB = skip(newText, b, firstB - lineB);
    if (endA < 0 || endB < 0 || oldText.slice(a, endA) !== newText.slice(b, endB)) return false;
    [a, b, lineA, lineB] = [endA, endB, firstA, firstB];
    for (const { op, text } of hunk.lines) {
      if (op !== "+") {
        if (!holds(oldText, a, text)) return false;
        a += text.length;
        lineA += 1;
      }
      if (op !== "-") {
        if (!holds(newText, b, text)) return false;
        b += text.length;
        lineB += 1;
      }
    }
  }
  return oldText.slice(a) === newText.slice(b);
}

/// The two sides of a diff when only its hunks are known: each hunk's old and new lines, with a line in
/// between that says how many unchanged lines are left out. `numbersA`/`numbersB` give the file's line number
/// of each shown line (null for the lines that stand for left-out ones).
export function hunkSides(file) {
  const a = [];
  const b = [];
  const numbersA = [];
  const numbersB = [];
  let nextOld = 1;
  const gap = (count) => {
    const text = `⋯ ${count} unchanged line${count === 1 ? "" : "s"} ⋯\n`;
    a.push(text); b.push(text); numbersA.push(null); numbersB.push(null);
  };
  for (const hunk of file.hunks) {
    const oldFirst = hunk.oldLines === 0 ? hunk.oldStart + 1 : hunk.oldStart;
    if (oldFirst > nextOld) gap(oldFirst - nextOld);
    let oldNo = oldFirst;
    let newNo = hunk.newLines === 0 ? hunk.newStart + 1 : hunk.newStart;
    for (const line of hunk.lines) {
      const text = line.text.endsWith("\n") ? line.text : line.text + "\n";
      if (line.op !== "+") { a.push(text); numbersA.push(oldNo++); }
      if (line.op !== "-") { b.push(text); numbersB.push(newNo++); }
    }
    nextOld = oldNo;
  }
  const trim = (side) => side.join("").replace(/\n$/, "");
  return { a: trim(a), b: trim(b), numbersA, numbersB };
}

/// Whether a file's hunks can go to the index one by one: a text change of a file that exists on both sides
/// under one name (new, deleted, renamed and binary files are staged whole).
export function hunksStageable(file) {
  return Boolean(file && !file.binary && !file.created && !file.deleted && file.oldPath !== null &&
    file.oldPath === file.newPath && file.hunks.length > 0);
}

/// A patch of one hunk of a file, with the file's header, as `git apply` takes it; lines without an end get
/// git's "\ No newline at end of file" line back.
export function hunkPatch(file, index) {
  const hunk = file.hunks[index];
  if (!hunk) throw new Error("no such hunk");
  const header = file.header.filter((line) => !/^(similarity|dissimilarity) index |^(rename|copy) (from|to) /.test(line));
  const range = (start, count) => (count === 1 ? `${start}` : `${start},${count}`);
  const head = `@@ -${range(hunk.oldStart, hunk.oldLines)} +${range(hunk.newStart, hunk.newLines)} @@` +
    (hunk.section ? ` ${hunk.section}` : "");
  const body = hunk.lines.map(({ op, text }) => (text.endsWith("\n") ? op + text : `${op}${text}\n\\ No newline at end of file\n`));
  return [...header, head].join("\n") + "\n" + body.join("");
}

/// The line of the new side where a hunk's change begins (past its leading unchanged lines): where the new
/// lines start, or the line after the removed ones.
export function hunkChangeLine(hunk) {
  let line = hunk.newLines === 0 ? hunk.newStart + 1 : hunk.newStart;
  for (const { op } of hunk.lines) {
    if (op !== " ") break;
    line += 1;
  }
  return line;
}

/// Where each hunk's change begins in the new side as shown: the file's own line numbers for a whole file,
/// else the lines of `hunkSides`' new side that stand for them. A line past the side's end means its end.
export function hunkShownLines(file, whole) {
  if (whole) return file.hunks.map(hunkChangeLine);
  const numbers = hunkSides(file).numbersB;
  return file.hunks.map((hunk) => {
    const wanted = hunkChangeLine(hunk);
    const at = numbers.findIndex((n) => n !== null && n >= wanted);
    return at < 0 ? numbers.length + 1 : at + 1;
  });
}

/// A hunk's caption for people: "Lines 12–18" (of the new side), or "Line 3".
export function hunkCaption(hunk) {
  const first = hunk.newLines === 0 ? hunk.newStart + 1 : hunk.newStart;
  const count = Math.max(hunk.newLines, 1);
  const where = count === 1 ? `Line ${first}` : `Lines ${first}–${first + count - 1}`;
  return hunk.section ? `${where} · ${hunk.section}` : where;
}
