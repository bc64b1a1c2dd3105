import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  hunkAtLine, indexTextOf, isEntryOf, isUntracked, lineHunks, marginMarks, quotedPath, rawInRepository, repositoryOf,
  revertEdit, splitLines, stagePatch,
} from "../../ui/lib/change_margin.js";

const lines = (text) => splitLines(text);

// Applies hunks found by lineHunks to the old lines: the new lines must come out.
function applyHunks(oldLines, newLines, hunks) {
  const out = [];
  let at = 0;
  for (const h of hunks) {
    const oldFirst = h.oldLines ? h.oldStart - 1 : h.oldStart;
    const newFirst = h.newLines ? h.newStart - 1 : h.newStart;
    while (at < oldFirst) out.push(oldLines[at++]);
    out.push(...newLines.slice(newFirst, newFirst + h.newLines));
    at += h.oldLines;
  }
  while (at < oldLines.length) out.push(oldLines[at++]);
  return out;
}

test("line hunks of a table of edits: where they are, what kind, and the marks they give", () => {
  const table = [
    ["nothing", "a\nb\nc\n", "a\nb\nc\n", [], []],
    ["a line added in the middle", "a\nb\nc\n", "a\nb\nnew\nc\n",
      [{ oldStart: 2, oldLines: 0, newStart: 3, newLines: 1 }], [{ line: 3, kind: "added", index: 0 }]],
    ["a line changed", "a\nb\nc\n", "a\nB\nc\n",
      [{ oldStart: 2, oldLines: 1, newStart: 2, newLines: 1 }], [{ line: 2, kind: "changed", index: 0 }]],
    ["a line deleted", "a\nb\nc\n", "a\nc\n",
      [{ oldStart: 2, oldLines: 1, newStart: 1, newLines: 0 }], [{ line: 1, kind: "deleted", index: 0 }]],
    ["the first line deleted marks the new first line", "a\nb\n", "b\n",
      [{ oldStart: 1, oldLines: 1, newStart: 0, newLines: 0 }], [{ line: 1, kind: "deleted", index: 0 }]],
    ["an edit and an addition far apart are two hunks", "1\n2\n3\n4\n5\n6\n", "1\nTWO\n3\n4\n5\n6\n7\n",
      [{ oldStart: 2, oldLines: 1, newStart: 2, newLines: 1 }, { oldStart: 6, oldLines: 0, newStart: 7, newLines: 1 }],
      [{ line: 2, kind: "changed", index: 0 }, { line: 7, kind: "added", index: 1 }]],
    ["a line end added at the end changes the last line", "a\nb", "a\nb\n",
      [{ oldStart: 2, oldLines: 1, newStart: 2, newLines: 1 }], [{ line: 2, kind: "changed", index: 0 }]],
    ["an empty index: every line added", "", "x\ny\n",
      [{ oldStart: 0, oldLines: 0, newStart: 1, newLines: 2 }],
      [{ line: 1, kind: "added", index: 0 }, { line: 2, kind: "added", index: 0 }]],
  ];
  for (const [what, before, after, hunks, marks] of table) {
    const found = lineHunks(lines(before), lines(after));
    assert.deepEqual(found, hunks, what);
    assert.deepEqual(marginMarks(found, lines(after).length), marks, what);
    assert.deepEqual(applyHunks(lines(before), lines(after), found), lines(after), what);
  }
});

test("the line diff keeps what a shortest edit keeps, and gives up into one change past its limit", () => {
  const a = lines("x\na\nb\nc\ny\nd\n");
  const b = lines("a\nQ\nc\nd\nz\n");
  const hunks = lineHunks(a, b);
  assert.deepEqual(applyHunks(a, b, hunks), b);
  const changed = hunks.reduce((n, h) => n + h.oldLines + h.newLines, 0);
  assert.equal(changed, 5, "x out, b→Q, y out, z in: five lines, not a rewrite");
  // Random texts over a small alphabet: every hunk list rebuilds the new text.
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let round = 0; round < 200; ++round) {
    const make = () => Array.from({ length: Math.floor(random() * 12) }, () => `${"abc"[Math.floor(random() * 3)]}\n`);
    const before = make();
    const after = make();
    assert.deepEqual(applyHunks(before, after, lineHunks(before, after)), after, JSON.stringify([before, after]));
  }
  const many = Array.from({ length: 300 }, (_, i) => `${i}\n`);
  const other = Array.from({ length: 300 }, (_, i) => `${i}x\n`);
  assert.deepEqual(lineHunks(many, other, 20), [{ oldStart: 1, oldLines: 300, newStart: 1, newLines: 300 }]);
});

test("a click on a mark finds its hunk; revert gives the index's lines back as one edit", () => {
  const index = lines("a\nb\nc\nd\n");
  const text = lines("a\nB\nc\nnew\nd\n");
  const hunks = lineHunks(index, text);
  assert.equal(hunkAtLine(hunks, 2, text.length), 0);
  assert.equal(hunkAtLine(hunks, 4, text.length), 1);
  assert.equal(hunkAtLine(hunks, 3, text.length), -1);
  assert.deepEqual(revertEdit(index, hunks[0]), { fromLine: 2, lineCount: 1, text: "b\n" });
  assert.deepEqual(revertEdit(index, hunks[1]), { fromLine: 4, lineCount: 1, text: "" });
  const deleted = lineHunks(index, lines("a\nd\n"));
  assert.deepEqual(revertEdit(index, deleted[0]), { fromLine: 2, lineCount: 0, text: "b\nc\n" });
});

test("paths in a patch header are quoted the way git reads them", () => {
  assert.equal(quotedPath("src/a b.txt"), "src/a b.txt");
  assert.equal(quotedPath("say \"hi\".txt"), "\"say \\\"hi\\\".txt\"");
  assert.equal(quotedPath("é.txt"), "\"\\303\\251.txt\"");
  assert.equal(quotedPath("tab\there"), "\"tab\\there\"");
  // A name that is not UTF-8 by its own bytes (Latin-1 "café"), not by the U+FFFD its text shows.
  assert.equal(quotedPath("a/caf\ufffd.txt", "a/caf%E9.txt"), "\"a/caf\\351.txt\"");
  assert.equal(quotedPath("a/100%.txt", "a/100%25.txt"), "a/100%.txt");
});

test("the repository of a file, whether it is untracked, and the index's text from the disk and the diff", () => {
  const repos = [{ path: "" }, { path: "libs/inner" }, { path: "libs/inner2" }];
  assert.deepEqual(repositoryOf(repos, "libs/inner/src/x.c"), { repo: "libs/inner", path: "src/x.c" });
  assert.deepEqual(repositoryOf(repos, "libs/innerx.c"), { repo: "", path: "libs/innerx.c" });
  assert.equal(repositoryOf([{ path: "sub" }], "top.txt"), null);
  assert.equal(repositoryOf("not a list", "a"), null);
  const status = [{ path: "new.txt", kind: "untracked" }, { path: "fresh/", kind: "untracked" }, { path: "m.txt", kind: "changed" }];
  assert.ok(isUntracked(status, "new.txt") && isUntracked(status, "fresh/deep/x"));
  assert.ok(!isUntracked(status, "m.txt") && !isUntracked(status, "freshx"));
  // Two names shown alike are told apart by their exact forms.
  const latin = [{ path: "caf\ufffd.txt", rawPath: "caf%E9.txt", kind: "untracked" },
    { path: "d\ufffd/", rawPath: "d%E9/", kind: "untracked" }, { path: "m\ufffd", rawPath: "m%E8", kind: "changed" }];
  assert.ok(isUntracked(latin, "caf\ufffd.txt", "caf%E9.txt") && isUntracked(latin, "d\ufffd/x", "d%E9/x"));
  assert.ok(!isUntracked(latin, "caf\ufffd.txt", "caf%E8.txt") && !isUntracked(latin, "caf\ufffd.txt"));
  assert.ok(isEntryOf(latin[2], "m\ufffd", "m%E8") && !isEntryOf(latin[2], "m\ufffd") && !isEntryOf(latin[2], "m\ufffd", "m%E9"));
  assert.equal(rawInRepository({ repo: "libs/inner", path: "src/caf\ufffd.c" }, "libs/inner/src/caf%E9.c"), "src/caf%E9.c");
  assert.equal(rawInRepository({ repo: "", path: "a.c" }, null), null);
  assert.equal(indexTextOf("same\n", ""), "same\n");
  const diff = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n";
  assert.equal(indexTextOf("a\nB\n", diff), "a\nb\n");
  assert.throws(() => indexTextOf("other\ntext\n", diff));
});

// The patch of one hunk goes into a real repository's index, and only that hunk does.
test("a hunk's patch stages that hunk alone in a real repository", (t) => {
  try { execFileSync("git", ["--version"]); } catch { t.skip("git is not installed"); return; }
  const dir = mkdtempSync(join(tmpdir(), "q7-margin-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const git = (...args) => execFileSync("git", ["-C", dir, "-c", "user.name=T", "-c", "user.email=t@e", ...args],
    { encoding: "utf8" });
  const index = Array.from({ length: 20 }, (_, i) => `line ${i + 1}\n`).join("");
  const name = "dir with space/é.txt";
  execFileSync("mkdir", ["-p", join(dir, "dir with space")]);
  writeFileSync(join(dir, name), index);
  git("init", "-q");
  git("add", ".");
  git("commit", "-q", "-m", "start");
  const edited = index.replace("line 2\n", "line two\n").replace("line 15\n", "line 15\nadded\n")
    .replace(/line 20\n$/, "line 20");
  writeFileSync(join(dir, name), edited);
  const stage = (which) => {
    const inIndex = lines(git("show", `:${name}`));
    const hunks = lineHunks(inIndex, lines(edited));
    writeFileSync(join(dir, "one.patch"), stagePatch(name, inIndex, lines(edited), hunks[which]));
    git("apply", "--cached", join(dir, "one.patch"));
    return hunks.length;
  };
  assert.equal(stage(1), 3);
  assert.equal(git("show", `:${name}`), index.replace("line 15\n", "line 15\nadded\n"), "the middle hunk alone went in");
  // Then the last one (the line end taken away), against the index as it is now.
  assert.equal(stage(1), 2);
  assert.equal(git("show", `:${name}`), index.replace("line 15\n", "line 15\nadded\n").replace(/line 20\n$/, "line 20"));
  assert.match(git("diff"), /-line 2\n\+line two/, "the first hunk is still only in the working text");

  // A name that is not UTF-8 is named in the patch by its bytes.
  const latin = Buffer.concat([Buffer.from(`${dir}/`), Buffer.from("caf\xE9.txt", "latin1")]);
  writeFileSync(latin, index);
  git("add", "-A");
  git("commit", "-q", "-m", "latin");
  writeFileSync(latin, index.replace("line 3\n", "line three\n"));
  const before = lines(index);
  const hunks = lineHunks(before, lines(index.replace("line 3\n", "line three\n")));
  writeFileSync(join(dir, "latin.patch"),
    stagePatch("caf\ufffd.txt", before, lines(index.replace("line 3\n", "line three\n")), hunks[0], "caf%E9.txt"));
  git("apply", "--cached", join(dir, "latin.patch"));
  assert.match(execFileSync("git", ["-C", dir, "diff", "--cached", "--name-only", "-z"], { encoding: "latin1" }),
    /caf\xE9\.txt\0/, "the hunk went into the index of that file");
});
