// The git view's words for what `git_status` and the other git commands answer: changes grouped as the user
// thinks of them (conflicts, staged, unstaged, untracked), each with a word and a mark instead of git's
// two-letter codes, the branch line, and the texts of stashes and commits.

import { filePathArg } from "./editor_docs.js";

const WORDS = {
  M: "modified", A: "added", D: "deleted", R: "renamed", C: "copied", T: "type changed", U: "conflict",
};
const MARKS = { M: "●", A: "+", D: "−", R: "→", C: "⧉", T: "◆", U: "!" };
const CONFLICT_WORDS = {
  UU: "both modified", AA: "both added", DD: "both deleted", AU: "added by us", UA: "added by them",
  DU: "deleted by us", UD: "deleted by them",
};

/// One entry of a group: {path, origPath, raw, side ("staged", "unstaged", "untracked", "conflict"), word, mark,
/// label}. `raw` is the exact form of a name that is not valid UTF-8 (null otherwise): `path` only shows it.
function entry(file, side, code) {
  let word = WORDS[code] ?? "changed";
  let mark = MARKS[code] ?? "●";
  if (side === "untracked") { word = file.path.endsWith("/") ? "new folder" : "new"; mark = "+"; }
  if (side === "conflict") { word = CONFLICT_WORDS[`${file.x}${file.y}`] ?? "conflict"; mark = "!"; }
  if (file.submodule) word += " (submodule)";
  const label = file.origPath && (code === "R" || code === "C") ? `${file.origPath} → ${file.path}` : file.path;
  return { path: file.path, origPath: file.origPath ?? null, raw: file.rawPath ?? null, side, word, mark, label };
}

/// How an operation or a diff names a change's file: its path, or {raw} for a name the path text cannot hold
/// exactly (a status entry's `raw`, a commit's or stash's file's `rawPath`).
export function gitPathArg(change) { return filePathArg(change); }

/// `git_status`'s files in four groups, each in git's order.
export function groupChanges(files) {
  const groups = { conflict: [], staged: [], unstaged: [], untracked: [] };
  for (const file of files ?? []) {
    if (file.kind === "ignored") continue;
    if (file.kind === "untracked") { groups.untracked.push(entry(file, "untracked", "?")); continue; }
    if (file.kind === "conflict") { groups.conflict.push(entry(file, "conflict", "U")); continue; }
    if (file.x && file.x !== ".") groups.staged.push(entry(file, "staged", file.x));
    if (file.y && file.y !== ".") groups.unstaged.push(entry(file, "unstaged", file.y));
  }
  return groups;
}

/// The side bar's headed sections, as code editors show them: a file with staged and unstaged changes is in
/// both "Staged Changes" and "Changes", and the heading says which entry is which. Empty sections are left out.
export function sideBarSections(groups) {
  return [
    { id: "conflict", title: "Merge Changes", changes: groups.conflict },
    { id: "staged", title: "Staged Changes", changes: groups.staged },
    { id: "changes", title: "Changes", changes: [...groups.unstaged, ...groups.untracked] },
  ].filter((section) => section.changes.length);
}

export const GROUP_TITLES = {
  conflict: "Conflicts", staged: "Staged", unstaged: "Unstaged", untracked: "Untracked",
};

const STATE_WORDS = {
  rebase: "A rebase is in progress", merge: "A merge is in progress", "cherry-pick": "A cherry-pick is in progress",
  revert: "A revert is in progress", bisect: "A bisect is in progress", am: "Patches are being applied (git am)",
};

// How each operation in progress is ended or gone on with: the `git_op` and the button's words. A merge goes on
// by committing it; a bisect ends with `git bisect reset`, back where it started.
const STATE_ENDS = {
  merge: [["abort", "Abort merge"], ["continue", "Commit merge"]],
  rebase: [["abort", "Abort rebase"], ["continue", "Continue rebase"]],
  "cherry-pick": [["abort", "Abort cherry-pick"], ["continue", "Continue cherry-pick"]],
  revert: [["abort", "Abort revert"], ["continue", "Continue revert"]],
  am: [["abort", "Abort git am"], ["continue", "Continue git am"], ["skip", "Skip this patch"]],
  bisect: [["abort", "End bisect"]],
};

/// The buttons that end or go on with the operation in progress: [{op: {op, state}, words}], [] for none.
export function stateEnds(state) {
  return (STATE_ENDS[state] ?? []).map(([op, words]) => ({ op: { op, state }, words }));
}

/// How a branch stands to its upstream: "up to date with origin/main", "2 ahead of origin/main",
/// "2 ahead of and 1 behind origin/main", "origin/main is gone"; "" without an upstream.
export function trackingText({ upstream, ahead = 0, behind = 0, gone = false }) {
  if (!upstream) return "";
  if (gone) return `${upstream} is gone`;
  if (ahead && behind) return `${ahead} ahead of and ${behind} behind ${upstream}`;
  if (ahead) return `${ahead} ahead of ${upstream}`;
  if (behind) return `${behind} behind ${upstream}`;
  return `up to date with ${upstream}`;
}

/// "main · 2 ahead of origin/main", "detached at 1a2b3c4", "main (no commits yet)".
export function branchLine(status) {
  if (!status) return "";
  let head;
  if (status.detached || !status.branch) head = `detached at ${String(status.oid ?? "").slice(0, 7) || "an unknown commit"}`;
  else head = status.oid ? status.branch : `${status.branch} (no commits yet)`;
  const tracking = trackingText(status);
  return tracking ? `${head} · ${tracking}` : head;
}

/// The words for an operation in progress, or null.
export function stateText(state) { return state ? (STATE_WORDS[state] ?? `A ${state} is in progress`) : null; }

/// Whether a commit can be made now, and why not: {ok, why}.
export function commitCheck({ message, amend, staged }) {
  const blank = !String(message ?? "").trim();
  if (amend) return { ok: true, why: null };
  if (staged === 0) return { ok: false, why: "Stage the changes to commit first." };
  if (blank) return { ok: false, why: "Write a commit message first." };
  return { ok: true, why: null };
}

const FILE_WORDS = { A: "added", D: "deleted", M: "modified", R: "renamed", C: "copied", T: "type changed", U: "untracked" };

/// A changed file of a commit or stash (`GitFileChange`) in words: "modified · +3 −1".
export function fileChangeText(change) {
  const word = FILE_WORDS[change.status] ?? "changed";
  if (change.binary) return `${word} · binary`;
  if (change.additions == null && change.deletions == null) return word;
  return `${word} · +${change.additions ?? 0} −${change.deletions ?? 0}`;
}
export function fileChangeMark(change) {
  return { A: "+", D: "−", M: "●", R: "→", C: "⧉", T: "◆", U: "+" }[change.status] ?? "●";
}

/// A stash entry's line: its message, and the branch it was made on.
export function stashText(stash) {
  return stash.branch ? `${stash.message} (on ${stash.branch})` : stash.message;
}

/// A date in Unix seconds as the log shows it.
export function dateText(seconds, now = Date.now()) {
  const ms = Number(seconds) * 1000;
  if (!ms) return "";
  const minutes = Math.floor((now - ms) / 60000);
  if (minutes >= 0 && minutes < 1) return "just now";
  if (minutes >= 0 && minutes < 60) return `${minutes} min ago`;
  if (minutes >= 0 && minutes < 24 * 60) return `${Math.floor(minutes / 60)} h ago`;
  return new Date(ms).toISOString().slice(0, 10);
}

/// The diff spec of a change entry, as `git_diff` takes it.
export function diffSpecOf(change) {
  const path = gitPathArg(change);
  if (change.side === "untracked") return { kind: "untracked", path };
  if (change.side === "staged") return { kind: "index", path };
  return { kind: "worktree", path };
}

/// The repository of `repos` (git_repos' records, `path` relative to the project, "" for the project itself) that
/// holds the project's file `path`: the deepest one; null when none does.
export function repoHolding(repos, path) {
  let found = null;
  for (const repo of Array.isArray(repos) ? repos : []) {
    const at = typeof repo?.path === "string" ? repo.path : null;
    if (at === null || !(at === "" || path === at || String(path).startsWith(`${at}/`))) continue;
    if (found === null || at.length > found.length) found = at;
  }
  return found;
}
