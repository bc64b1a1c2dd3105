// The git commands of a project (`git_*`): reading a repository, and its changes as named operations of
// `git_op`. `repo` is the repository's folder inside the project ("" for the project itself).

export class GitService {
  constructor(q7) { this.q7 = q7; }

  // ---- reading
  repos(root) { return this.q7.invoke("git_repos", { root }); }
  status(root, repo = "") { return this.q7.invoke("git_status", { root, repo }); }
  /// `spec`: {kind: "worktree"|"index"|"commit"|"stash", path?, sha?, index?}.
  diff(root, repo, spec) { return this.q7.invoke("git_diff", { root, repo, spec }); }
  /// The text of `path` (in `repo`) as the index (`side` "index") or the last commit ("head") keeps it, read as
  /// the body of a request to the interface's own origin; null when it is not there or is not UTF-8 text.
  async baseFile(root, repo, path, side) {
    try {
      const query = [["root", root], ["repo", repo], ["path", path], ["side", side]]
        .map(([name, value]) => `${name}=${encodeURIComponent(value)}`).join("&");
      const response = await fetch(`/git/base-file?${query}`, { cache: "no-store" });
      if (!response.ok) return null;
      const text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(await response.arrayBuffer());
      return text.includes("\u0000") ? null : text;
    } catch {
      return null;  // no such route (a core without it), or bytes that are not UTF-8
    }
  }
  /// `options`: {limit, rev?, path?, skip?} (sent in the order given).
  log(root, repo, options) { return this.q7.invoke("git_log", { root, repo, ...options }); }
  commitFiles(root, repo, sha) { return this.q7.invoke("git_commit_files", { root, repo, sha }); }
  branches(root, repo) { return this.q7.invoke("git_branches", { root, repo }); }
  stashes(root, repo) { return this.q7.invoke("git_stashes", { root, repo }); }
  stashFiles(root, repo, index) { return this.q7.invoke("git_stash_files", { root, repo, index }); }
  /// Makes the folder `path` of the project a repository.
  init(root, path = "") { return this.q7.invoke("git_init", { root, path }); }

  // ---- changes
  op(root, repo, op) { return this.q7.invoke("git_op", { root, repo, op }); }
  stage(root, repo, paths) { return this.op(root, repo, { op: "stage", paths }); }
  unstage(root, repo, paths) { return this.op(root, repo, { op: "unstage", paths }); }
  /// Throws away the changes of tracked `paths` and deletes the `untracked` ones.
  discard(root, repo, paths, untracked) { return this.op(root, repo, { op: "discard", paths, untracked }); }
  commit(root, repo, message, amend) { return this.op(root, repo, { op: "commit", message, amend, all: false }); }
  /// Applies a patch to the index (`worktree` false) or the work tree; `reverse` takes it back out.
  applyPatch(root, repo, patch, reverse, worktree) { return this.op(root, repo, { op: "applyPatch", patch, reverse, worktree }); }
  createBranch(root, repo, name) { return this.op(root, repo, { op: "branchCreate", name, from: null, checkout: true }); }
  checkout(root, repo, target) { return this.op(root, repo, { op: "checkout", target, detach: false }); }
  /// A local branch `name` that tracks `remoteBranch`, checked out.
  checkoutTrack(root, repo, remoteBranch, name) { return this.op(root, repo, { op: "checkoutTrack", remoteBranch, name }); }
  stashPush(root, repo, message, includeUntracked) {
    return this.op(root, repo, { op: "stashPush", message, includeUntracked, staged: false, paths: [] });
  }
  stashApply(root, repo, index) { return this.op(root, repo, { op: "stashApply", index }); }
  stashPop(root, repo, index) { return this.op(root, repo, { op: "stashPop", index }); }
  stashDrop(root, repo, index) { return this.op(root, repo, { op: "stashDrop", index }); }
  fetch(root, repo) { return this.op(root, repo, { op: "fetch", remote: null, prune: false, all: false }); }
  pull(root, repo) { return this.op(root, repo, { op: "pull", remote: null, branch: null, rebase: false }); }
  push(root, repo, setUpstream) { return this.op(root, repo, { op: "push", remote: null, branch: null, setUpstream, force: false }); }
}
