import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { hunkCaption, hunkPatch, hunkShownLines, hunkSides, hunksStageable, parsePatch, patchFits, reverseApply, splitLines } from "../../ui/lib/diff.js";

// Real diffs from git: each case's old and new text written to a scratch repository.
function gitDiff(pairs, { cached = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "q7-diff-"));
  const git = (...args) => execFileSync("git", ["-c", "core.autocrlf=false", ...args], { cwd: dir, encoding: "utf8" });
  try {
    git("init", "-q");
    for (const [name, [before]] of Object.entries(pairs)) if (before !== null) writeFileSync(join(dir, name), before);
    git("add", "-A");
    git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "base");
    for (const [name, [, after]] of Object.entries(pairs)) {
      if (after === null) rmSync(join(dir, name));
      else writeFileSync(join(dir, name), after);
    }
    if (cached) git("add", "-A");
    return git("diff", "--no-color", "--no-ext-diff", "-M", ...(cached ? ["--cached"] : []));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const many = (n, f = (i) => `line ${i}`) => Array.from({ length: n }, (_, i) => f(i + 1) + "\n").join("");

// The old text rebuilt line by line: what reverseApply does by offsets, kept here as the reference it is held to.
function reverseApplyByLines(newText, file) {
  const lines = splitLines(newText);
  const out = [];
  let at = 0;
  for (const hunk of file.hunks) {
    const start = hunk.newLines === 0 ? hunk.newStart : hunk.newStart - 1;
    if (start < at || start > lines.length) throw new Error("the diff does not fit the file");
    while (at < start) out.push(lines[at++]);
    for (const line of hunk.lines) {
      if (line.op === "-") { out.push(line.text); continue; }
      if (lines[at] !== line.text) throw new Error("the diff does not fit the file");
      at += 1;
      if (line.op === " ") out.push(line.text);
    }
  }
  while (at < lines.length) out.push(lines[at++]);
  return out.join("");
}

test("the old text is rebuilt exactly from the new text and git's diff", () => {
  const cases = {
    "middle.txt": [many(30), many(30).replace("line 15\n", "fifteen\nand more\n")],
    "ends.txt": [many(40), "first\n" + many(40).replace("line 40\n", "")],
    "two-hunks.txt": [many(60), many(60).replace("line 3\n", "").replace("line 50\n", "fifty\n")],
    "no-newline-old.txt": ["a\nb\nc", "a\nb\nc\n"],
    "no-newline-new.txt": ["a\nb\nc\n", "a\nB\nc"],
    "crlf.txt": ["one\r\ntwo\r\nthree\r\n", "one\r\n2\r\nthree\r\n"],
    "emptied.txt": ["x\ny\n", ""],
    "filled.txt": ["", "x\ny\n"],
    "unicode.txt": ["ä\n😀\n", "ä\n😃\n"],
  };
  const files = parsePatch(gitDiff(cases));
  assert.equal(files.length, Object.keys(cases).length);
  for (const file of files) {
    const [before, after] = cases[file.newPath];
    assert.equal(reverseApply(after, file), before, file.newPath);
    assert.equal(patchFits(before, after, file), true, file.newPath);
  }
});

test("a diff fits only the two texts it was made of", () => {
  const cases = {
    "middle.txt": [many(30), many(30).replace("line 15\n", "fifteen\nand more\n")],
    "two-hunks.txt": [many(60), many(60).replace("line 3\n", "").replace("line 50\n", "fifty\n")],
    "no-newline-new.txt": ["a\nb\nc\n", "a\nB\nc"],
    "crlf.txt": ["one\r\ntwo\r\nthree\r\n", "one\r\n2\r\nthree\r\n"],
    "filled.txt": ["", "x\ny\n"],
  };
  for (const file of parsePatch(gitDiff(cases))) {
    const [before, after] = cases[file.newPath];
    const others = [
      [before.replace(/\n$/, ""), after], [before, after + "more\n"], [before.replace(/1/g, "7"), after],
      [before, after.replace(/e/g, "E")], [before.replace(/\n/g, "\r\n"), after.replace(/\n/g, "\r\n")],
      [after, before], ["", after], [before, ""], [before + "c", after + "c"],
    ].filter(([a, b]) => a !== before || b !== after);
    // The references: the old text rebuilt from the new one, and line by line.
    const rebuilds = (a, b) => { try { return reverseApply(b, file) === a; } catch { return false; } };
    const byLines = (a, b) => { try { return reverseApplyByLines(b, file) === a; } catch { return false; } };
    for (const [a, b] of others) {
      assert.equal(patchFits(a, b, file), rebuilds(a, b), `${file.newPath}: ${JSON.stringify([a, b])}`);
      assert.equal(rebuilds(a, b), byLines(a, b), `${file.newPath}: ${JSON.stringify([a, b])}`);
    }
  }
});

test("names: renames, new and deleted files, names with spaces; binary files carry no hunks", () => {
  const moved = many(20);
  const files = parsePatch(gitDiff({
    "old name.txt": [moved, null], "new name.txt": [null, moved.replace("line 2\n", "two\n")],
    "gone.txt": ["bye\n", null], "born.txt": [null, "hi\n"], "pic.bin": ["\0\x01\x02", "\0\x01\x03"],
  }, { cached: true }));
  const byNew = Object.fromEntries(files.map((f) => [f.newPath ?? `deleted:${f.oldPath}`, f]));
  assert.equal(byNew["new name.txt"].oldPath, "old name.txt");
  assert.equal(byNew["born.txt"].oldPath, null);
  assert.equal(byNew["deleted:gone.txt"].newPath, null);
  assert.equal(byNew["pic.bin"].binary, true);
  assert.deepEqual(byNew["pic.bin"].hunks, []);
  assert.equal(reverseApply(moved.replace("line 2\n", "two\n"), byNew["new name.txt"]), moved);
});

test("a diff that does not fit the text is refused, not guessed", () => {
  const [file] = parsePatch(gitDiff({ "f.txt": [many(10), many(10).replace("line 5\n", "five\n")] }));
  assert.throws(() => reverseApply(many(10), file), /does not fit/);
  assert.throws(() => reverseApply("", file), /does not fit/);
});

test("hunk sides: each hunk's lines, a line for the unchanged ones left out, the file's line numbers", () => {
  const [file] = parsePatch(gitDiff({ "f.txt": [many(40), many(40).replace("line 20\n", "twenty\n")] }));
  const sides = hunkSides(file);
  const a = splitLines(sides.a + "\n");
  assert.equal(a[0], "⋯ 16 unchanged lines ⋯\n");
  assert.equal(sides.numbersA[0], null);
  assert.equal(sides.numbersA[1], 17);
  assert.ok(sides.a.includes("line 20\n") && !sides.a.includes("twenty"));
  assert.ok(sides.b.includes("twenty\n") && !sides.b.includes("line 20"));
  assert.equal(sides.numbersB.at(-1), 23);
  assert.equal(splitLines(sides.b + "\n").length, sides.numbersB.length);
});

test("each hunk's patch stages exactly that hunk with git apply --cached", () => {
  const files = {
    "two-hunks.txt": [many(60), many(60).replace("line 3\n", "").replace("line 50\n", "fifty\n")],
    "no-newline-new.txt": [many(20) + "end", many(20).replace("line 2\n", "two\n") + "END"],
    "crlf.txt": [many(30, (i) => `l${i}\r`), many(30, (i) => (i === 4 || i === 25 ? `L${i}\r` : `l${i}\r`))],
  };
  const dir = mkdtempSync(join(tmpdir(), "q7-hunks-"));
  const git = (args, input) => execFileSync("git", ["-c", "core.autocrlf=false", ...args],
    { cwd: dir, encoding: "utf8", input });
  try {
    git(["init", "-q"]);
    for (const [name, [before]] of Object.entries(files)) writeFileSync(join(dir, name), before);
    git(["add", "-A"]);
    git(["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "base"]);
    for (const [name, [, after]] of Object.entries(files)) writeFileSync(join(dir, name), after);
    for (const file of parsePatch(git(["diff", "--no-color", "-M"]))) {
      assert.ok(hunksStageable(file), file.newPath);
      assert.ok(file.hunks.length >= 2, file.newPath);
      file.hunks.forEach((hunk, index) => {
        git(["apply", "--cached", "-"], hunkPatch(file, index));
        const [staged] = parsePatch(git(["diff", "--cached", "--no-color"]));
        assert.equal(staged.hunks.length, 1, `${file.newPath} #${index}`);
        assert.deepEqual(staged.hunks[0].lines, hunk.lines, `${file.newPath} #${index}`);
        // Taken back out, the index is as committed again.
        git(["apply", "--cached", "--reverse", "-"], hunkPatch(staged, 0));
        assert.equal(git(["diff", "--cached", "--name-only"]), "");
      });
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("new, deleted, renamed and binary files are staged whole; captions name the new side's lines", () => {
  const [created] = parsePatch(gitDiff({ "n.txt": [null, "x\n"] }, { cached: true }));
  const [deleted] = parsePatch(gitDiff({ "d.txt": ["x\n", null] }));
  assert.equal(hunksStageable(created), false);
  assert.equal(hunksStageable(deleted), false);
  assert.equal(hunksStageable(null), false);
  const table = [
    [{ newStart: 12, newLines: 7, section: "" }, "Lines 12–18"],
    [{ newStart: 3, newLines: 1, section: "function f() {" }, "Line 3 · function f() {"],
    [{ newStart: 9, newLines: 0, section: "" }, "Line 10"],
  ];
  for (const [hunk, words] of table) assert.equal(hunkCaption(hunk), words);
});

test("each hunk's change begins on the shown line that holds it, whole or hunks alone", () => {
  // Per file: what the new side shows on the line each hunk's change begins at (null: past the end).
  const cases = {
    "changed.txt": [many(60), many(60).replace("line 5\n", "five\n").replace("line 50\n", "fifty\n"), ["five\n", "fifty\n"]],
    "removed.txt": [many(30), many(30).replace("line 12\nline 13\n", ""), ["line 14\n"]],
    "removed-at-end.txt": [many(30), many(28), [null]],
    "added-at-start.txt": [many(10), "new\n" + many(10), ["new\n"]],
    "removed-first.txt": [many(10), many(10).replace("line 1\n", ""), ["line 2\n"]],
  };
  const files = parsePatch(gitDiff(Object.fromEntries(Object.entries(cases).map(([name, [a, b]]) => [name, [a, b]]))));
  for (const file of files) {
    const [, after, expected] = cases[file.newPath];
    const shown = (text, lines) => lines.map((n) => splitLines(text)[n - 1] ?? null);
    assert.deepEqual(shown(after, hunkShownLines(file, true)), expected, `${file.newPath}, the whole file`);
    const sides = hunkSides(file);
    assert.deepEqual(shown(sides.b + "\n", hunkShownLines(file, false)), expected, `${file.newPath}, hunks alone`);
  }
});
