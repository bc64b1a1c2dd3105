import { test } from "node:test";
import assert from "node:assert/strict";
import {
  branchLine, commitCheck, trackingText, dateText, diffSpecOf, fileChangeText, gitPathArg, groupChanges, stashText,
  repoHolding, stateEnds, stateText,
} from "../../ui/lib/git_changes.js";

const file = (path, x, y, kind = "changed", extra = {}) => ({ path, origPath: null, x, y, kind, submodule: false, ...extra });

test("changes are grouped with words and marks, never git's codes", () => {
  const groups = groupChanges([
    file("both.c", "M", "M"), file("new.c", "A", "."), file("gone.c", ".", "D"), file("n.c", "R", ".", "renamed", { origPath: "o.c" }),
    file("c.c", "U", "U", "conflict"), file("d.c", "D", "U", "conflict"), file("tmp/", "?", "?", "untracked"),
    file("x.txt", "?", "?", "untracked"), file("build", "!", "!", "ignored"), file("sub", ".", "M", "changed", { submodule: true }),
    file("mode.sh", ".", "T"),
  ]);
  const show = (list) => list.map((e) => `${e.mark} ${e.label}: ${e.word}`);
  assert.deepEqual(show(groups.staged), ["● both.c: modified", "+ new.c: added", "→ o.c → n.c: renamed"]);
  assert.deepEqual(show(groups.unstaged), ["● both.c: modified", "− gone.c: deleted", "● sub: modified (submodule)", "◆ mode.sh: type changed"]);
  assert.deepEqual(show(groups.conflict), ["! c.c: both modified", "! d.c: deleted by us"]);
  assert.deepEqual(show(groups.untracked), ["+ tmp/: new folder", "+ x.txt: new"]);
  for (const list of Object.values(groups)) {
    for (const e of list) assert.doesNotMatch(`${e.mark}${e.word}`, /\?\?|^[MADRCTU.]{2}/);
  }
  assert.deepEqual(diffSpecOf(groups.staged[0]), { kind: "index", path: "both.c" });
  assert.deepEqual(diffSpecOf(groups.unstaged[0]), { kind: "worktree", path: "both.c" });
  assert.deepEqual(diffSpecOf(groups.untracked[1]), { kind: "untracked", path: "x.txt" });
});

test("a name that is not UTF-8 is shown as its text and handed to git in its exact form", () => {
  const groups = groupChanges([file("caf\uFFFD.txt", "?", "?", "untracked", { rawPath: "caf%FF.txt" }), file("a.c", ".", "M")]);
  assert.equal(groups.untracked[0].label, "caf\uFFFD.txt");
  assert.deepEqual(gitPathArg(groups.untracked[0]), { raw: "caf%FF.txt" });
  assert.equal(gitPathArg(groups.unstaged[0]), "a.c");
  // Its diff, and a commit's or stash's file (`GitFileChange`), name it the same way.
  assert.deepEqual(diffSpecOf(groups.untracked[0]), { kind: "untracked", path: { raw: "caf%FF.txt" } });
  assert.deepEqual(gitPathArg({ path: "caf\uFFFD.txt", rawPath: "caf%FF.txt", status: "M" }), { raw: "caf%FF.txt" });
  assert.equal(gitPathArg({ path: "b.c", origPath: null, status: "A" }), "b.c");
});

test("the branch line, the commit check and the texts of commits and stashes", () => {
  const status = { branch: "main", detached: false, oid: "a".repeat(40), upstream: null, ahead: 0, behind: 0 };
  const lines = [
    [status, "main"],
    [{ ...status, upstream: "origin/main" }, "main · up to date with origin/main"],
    [{ ...status, upstream: "origin/main", ahead: 2, behind: 1 }, "main · 2 ahead of and 1 behind origin/main"],
    [{ ...status, upstream: "origin/main", ahead: 0, behind: 3 }, "main · 3 behind origin/main"],
    [{ ...status, branch: null, detached: true, oid: "1234567890" }, "detached at 1234567"],
    [{ ...status, oid: null }, "main (no commits yet)"],
  ];
  for (const [s, want] of lines) assert.equal(branchLine(s), want);
  assert.equal(trackingText({ upstream: "origin/x", ahead: 1, behind: 0 }), "1 ahead of origin/x");
  assert.equal(trackingText({ upstream: "origin/x", ahead: 0, behind: 0, gone: true }), "origin/x is gone");
  assert.equal(trackingText({ upstream: null, ahead: 4 }), "");
  assert.deepEqual(commitCheck({ message: "x", amend: false, staged: 0 }), { ok: false, why: "Stage the changes to commit first." });
  assert.deepEqual(commitCheck({ message: "  ", amend: false, staged: 2 }), { ok: false, why: "Write a commit message first." });
  assert.equal(commitCheck({ message: "", amend: true, staged: 0 }).ok, true, "amend keeps the old message");
  assert.equal(commitCheck({ message: "fix", amend: false, staged: 1 }).ok, true);
  assert.equal(fileChangeText({ status: "M", additions: 3, deletions: 1, binary: false }), "modified · +3 −1");
  assert.equal(fileChangeText({ status: "A", additions: null, deletions: null, binary: true }), "added · binary");
  assert.equal(fileChangeText({ status: "U", additions: null, deletions: null, binary: false }), "untracked");
  assert.equal(stashText({ message: "wip", branch: "main" }), "wip (on main)");
  assert.equal(stashText({ message: "odd", branch: null }), "odd");
  const now = Date.UTC(2024, 5, 1, 12);
  assert.equal(dateText(now / 1000 - 30, now), "just now");
  assert.equal(dateText(now / 1000 - 600, now), "10 min ago");
  assert.equal(dateText(now / 1000 - 7200, now), "2 h ago");
  assert.equal(dateText(Date.UTC(2020, 0, 2) / 1000, now), "2020-01-02");
});

test("each operation in progress is named and ended by its own operation", () => {
  const ends = (state) => stateEnds(state).map(({ op, words }) => `${op.op} ${op.state}: ${words}`);
  assert.equal(stateText("am"), "Patches are being applied (git am)");
  assert.deepEqual(ends("am"), ["abort am: Abort git am", "continue am: Continue git am", "skip am: Skip this patch"]);
  assert.deepEqual(ends("bisect"), ["abort bisect: End bisect"]);
  assert.deepEqual(ends("merge"), ["abort merge: Abort merge", "continue merge: Commit merge"]);
  assert.deepEqual(ends(null), []);
  assert.deepEqual(ends("unknown"), []);
});

test("a file's repository is the deepest one that holds it", () => {
  const repos = [{ path: "" }, { path: "libs/core" }, { path: "libs/core-extra" }, { path: "libs" }];
  for (const [path, want] of [["main.c", ""], ["libs/core/a.c", "libs/core"], ["libs/core-extra/b.c", "libs/core-extra"],
    ["libs/x.c", "libs"], ["libs/core", "libs/core"]]) {
    assert.equal(repoHolding(repos, path), want, path);
  }
  assert.equal(repoHolding([{ path: "sub" }], "other/file.txt"), null);
  assert.equal(repoHolding(null, "a"), null);
});
