/*
 * Carries out one git operation chosen by name: `apply_git_op` finds the name in `kOperations` and
 * calls its function, which builds an argument list from the request and runs git. Names,
 * revisions and paths taken from the request pass a check before they become arguments. Local
 * changes go through `run_op`, those that talk to a remote through `run_remote_op`, and lists of
 * paths through `run_op_on_paths`. The functions share no state, so what they know of the
 * repository they ask git for at the time. The answer is the text to show, often git's own, or an
 * error.
 */
#include "git/ops.h"

#include <algorithm>
#include <array>

#include "git/lists.h"
#include "git/paths.h"
#include "git/status.h"
#include "git/text_internal.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::git {
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Standard output wins, and standard error is used only when the former is blank, since git
// reports some successes there.
std::string message_of(const GitOutput& out) {
  std::string printed(trim_unicode_space(to_valid_utf8(out.stdout_bytes)));
  if (!printed.empty()) return printed;
  return git_error_text(out.stderr_text);
}

GitResult<std::string> run_op(const fs::path& repo, const Args& args, const GitEnv& env = {}) {
  auto out = git_run(repo, args, {.mode = GitMode::kWrite}, env);
  if (!out) return std::unexpected(out.error());
  return message_of(*out);
}

// The "--" ends the options, so a path such as "-f" is taken as a path. With an empty list git
// gets no path at all, which for some commands means everything; callers that must not allow that
// test the list first.
GitResult<std::string> run_op_on_paths(const fs::path& repo, Args args, const std::vector<std::string>& paths) {
  if (auto checked = check_relative_paths(paths); !checked) return std::unexpected(checked.error());
  args.push_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return run_op(repo, args);
}

// Unlike `message_of`, this keeps both streams, standard error first: git reports on a transfer
// there, while `push --porcelain` lists its refs on standard output. The line break is added only
// when both have text.
GitResult<std::string> run_remote_op(const fs::path& repo, const Args& args) {
  auto out = git_run(repo, args, {.mode = GitMode::kNetwork});
  if (!out) return std::unexpected(out.error());
  std::string message = git_error_text(out->stderr_text);
  std::string printed(trim_unicode_space(to_valid_utf8(out->stdout_bytes)));
  if (!printed.empty()) message += (message.empty() ? "" : "\n") + printed;
  return message;
}

std::string stash_ref(uint32_t index) { return "stash@{" + std::to_string(index) + "}"; }

// Returns from the function that uses it when a check fails. The do/while makes it a single
// statement, so it can follow an `if` without braces, as in `op_branch_create`. The checked value
// is dropped; where it is needed, the test is written out, as in `op_remote_url`.
#define Q7_CHECK(expr)                                                               \
  do {                                                                               \
    if (auto checked_ = (expr); !checked_) return std::unexpected(checked_.error()); \
  } while (false)

// Takes back the last commit in one of three ways: the branch is moved to the target, the branch
// is deleted when its commit has no parent, or a detached HEAD is moved by a soft reset. The
// changes of the commit stay staged in each case.
GitResult<std::string> undo_commit(const fs::path& repo, const GitOp& op) {
  auto head = resolve_commit(repo, "HEAD");
  if (!head) return std::unexpected("there is no commit to undo");
  // The caller may name the commit it means to undo. Both sides are resolved to full ids first, so
  // a short id compares equal to HEAD; one that cannot be resolved counts as a mismatch.
  if (auto expect = op.opt("expect")) {
    Q7_CHECK(check_revision(*expect));
    auto expected = resolve_commit(repo, *expect);
    if (!expected || *expected != *head) {
      return std::unexpected("Nothing was undone: HEAD has moved since that commit (it is now " + head->substr(0, 7) +
                             ").");
    }
  }
  std::optional<std::string> target;
  if (auto to = op.opt("to")) {
    Q7_CHECK(check_revision(*to));
    target = resolve_commit(repo, *to);
    if (!target) return std::unexpected("unknown commit: " + *to);
  } else {
    // HEAD~1 is the first parent, so undoing a merge returns to the side it was merged into. A
    // missing parent leaves `target` empty, which is handled below; an unknown "to" has already
    // returned an error.
    target = resolve_commit(repo, "HEAD~1");
  }
  // On a detached HEAD `symbolic-ref` fails, so `branch_ref` stays empty.
  std::optional<std::string> branch_ref;
  if (auto branch = git_quick(repo, {"symbolic-ref", "-q", "HEAD"})) {
    std::string_view ref = trim_unicode_space(*branch);
    if (ref.size() >= 11 && ref.starts_with("refs/heads/")) branch_ref = std::string(ref);
  }
  if (!target) {
    // The first commit of its branch: remove the branch, so the changes stay staged for a new first commit.
    if (!branch_ref) return std::unexpected("HEAD is detached at a commit without a parent: there is nothing to undo");
    // The id at the end makes git delete the branch only while it still points at the commit read
    // above. HEAD goes on naming the branch, which the next commit creates again.
    return run_op(repo, {"update-ref", "-m", "undo commit", "-d", *branch_ref, *head});
  }
  // Move the branch only while it still points at the commit checked above (compare and swap); the index and
  // the working tree stay as they are, as after a soft reset.
  if (branch_ref) return run_op(repo, {"update-ref", "-m", "undo commit", *branch_ref, *target, *head});
  // Detached: there is no branch to move, so HEAD itself is. The "--" keeps the target from being
  // read as a path.
  return run_op(repo, {"reset", "-q", "--soft", *target, "--"});
}

// Without a remote and without setUpstream, a named branch goes to the upstream it tracks, and
// with no branch either git's own configuration decides. In the other cases a remote is named,
// chosen here if the request has none.
GitResult<std::string> push(const fs::path& repo, const GitOp& op) {
  Args args = {"push", "--no-progress", "--porcelain"};
  bool set_upstream = op.flag("setUpstream");
  if (set_upstream) args.push_back("--set-upstream");
  // The lease makes git refuse when the remote branch is no longer where the local remote-tracking
  // ref has it, so commits not yet fetched are not overwritten.
  if (op.flag("force")) args.push_back("--force-with-lease");
  auto remote = op.opt("remote");
  auto branch = op.opt("branch");
  if (!remote && !set_upstream) {
    if (!branch) return run_remote_op(repo, args);
    Q7_CHECK(check_ref_name(*branch));
    auto upstream = branch_upstream(repo, *branch);
    if (!upstream) return std::unexpected(upstream.error());
    Q7_CHECK(check_remote_name(upstream->first));
    // Both sides are written out because the names may differ: local "fix" tracking "fix-2" is
    // pushed as "refs/heads/fix:refs/heads/fix-2".
    args.insert(args.end(), {"--", upstream->first, "refs/heads/" + *branch + ":" + upstream->second});
    return run_remote_op(repo, args);
  }
  if (!remote) {
    auto remotes = read_remote_list(repo);
    if (!remotes) return std::unexpected(remotes.error());
    if (remotes->empty()) return std::unexpected("no remote configured");
    // The remote called "origin" is preferred, and otherwise the first that git lists.
    auto origin =
        std::find_if(remotes->begin(), remotes->end(), [](const RemoteInfo& r) { return r.name == "origin"; });
    remote = origin != remotes->end() ? origin->name : remotes->front().name;
  }
  Q7_CHECK(check_remote_name(*remote));
  args.push_back(*remote);
  if (branch) {
    Q7_CHECK(check_ref_name(*branch));
    args.push_back(*branch);
  } else if (set_upstream) {
    // Setting an upstream needs a branch, so the one checked out is used. On a detached HEAD none
    // is added and git decides what to answer.
    if (auto current = current_branch(repo)) {
      Q7_CHECK(check_ref_name(*current));
      args.push_back(*current);
    }
  }
  return run_remote_op(repo, args);
}

// Without -q: git then says why nothing was stashed ("No local changes to save", or its error line in a
// repository without commits), which -q silences.
GitResult<std::string> stash_push(const fs::path& repo, const GitOp& op) {
  Args args = {"stash", "push"};
  if (op.flag("includeUntracked")) args.push_back("--include-untracked");
  if (op.flag("staged")) args.push_back("--staged");
  // A blank message is left out, so git writes its own "WIP on ..." subject, which `parse_stashes`
  // knows how to read.
  if (auto message = op.opt("message")) {
    std::string trimmed(trim_unicode_space(*message));
    if (!trimmed.empty()) args.insert(args.end(), {"-m", trimmed});
  }
  auto paths = op.list("paths");
  if (!paths.empty()) return run_op_on_paths(repo, args, paths);
  // The setting lets git read pathspecs with their special meaning. It is given only to the run
  // without paths; paths from the request go through the call above without it.
  return run_op(repo, args, {{"GIT_LITERAL_PATHSPECS", "0"}});
}

// Hunks staged or unstaged one at a time go to the index alone; a discarded hunk (`worktree`, reversed) goes to
// the working tree alone. The patch is read from standard input, so its text is never an argument; git refuses
// paths that leave the repository or pass through a symbolic link.
constexpr size_t kMaxPatchBytes = 16u << 20;

GitResult<std::string> apply_patch_to_index(const fs::path& repo, const GitOp& op) {
  const std::string& patch = op.text("patch");
  // Only the test uses the trimmed text. The patch is handed over unchanged, since leading spaces
  // and the last line break are part of its format.
  if (trim_unicode_space(patch).empty()) return std::unexpected("the patch is empty");
  if (patch.size() > kMaxPatchBytes) return std::unexpected("the patch is larger than 16 MiB");
  Args args = {"apply", "--whitespace=nowarn"};
  // The two flags are independent: neither stages a hunk, "reverse" alone unstages it, and
  // "worktree" with "reverse" discards it from the files.
  if (!op.flag("worktree")) args.push_back("--cached");
  if (op.flag("reverse")) args.push_back("--reverse");
  args.push_back("-");
  auto out = git_run(repo, args, {.mode = GitMode::kWrite, .input = patch});
  if (!out) return std::unexpected(out.error());
  return message_of(*out);
}

// The operations in progress that abort, continue and skip end or go on with: a bisect has nothing to go on
// with, and only `git am` passes over the patch that stopped it.
bool known_state(const std::string& op, const std::string& state) {
  static constexpr std::array<std::string_view, 6> kEnded = {"merge",       "rebase", "revert",
                                                             "cherry-pick", "am",     "bisect"};
  if (op == "skip") return state == "am";
  if (op == "continue" && state == "bisect") return false;
  // The state later becomes the git command itself in `op_end_or_go_on`, so a word outside this
  // list has to be refused here.
  return std::ranges::find(kEnded, state) != kEnded.end();
}

// -A records deletions and new files as well as edits; without paths it covers the whole working
// tree.
GitResult<std::string> op_stage(const fs::path& repo, const GitOp& op) {
  auto paths = op.list("paths");
  if (paths.empty()) return run_op(repo, {"add", "-A"});
  return run_op_on_paths(repo, {"add", "-A"}, paths);
}

// Before the first commit there is no HEAD to reset to, so the entries are removed from the index
// instead; --cached leaves the files on disk.
GitResult<std::string> op_unstage(const fs::path& repo, const GitOp& op) {
  auto paths = op.list("paths");
  Q7_CHECK(check_relative_paths(paths));
  if (git_quick(repo, {"rev-parse", "--verify", "--quiet", "HEAD"})) {
    return run_op_on_paths(repo, {"reset", "-q", "HEAD"}, paths);
  }
  // `git rm` needs at least one path, whereas the reset above takes an empty list as everything.
  if (paths.empty()) paths = {"."};
  return run_op_on_paths(repo, {"rm", "-r", "-q", "--cached"}, paths);
}

// Tracked files are restored from the index, not from HEAD, so changes already staged survive. The
// two steps are not undone together: if the second fails, files restored by the first stay
// restored.
GitResult<std::string> op_discard(const fs::path& repo, const GitOp& op) {
  auto paths = op.list("paths");
  auto untracked = op.list("untracked");
  if (paths.empty() && untracked.empty()) return std::unexpected("nothing to discard");
  if (!paths.empty()) {
    auto restored = run_op_on_paths(repo, {"checkout", "-q"}, paths);
    if (!restored) return restored;
  }
  if (!untracked.empty()) {
    // git normally refuses to clean without -f, and -d lets it remove folders too. Ignored files
    // are spared, as -x is not given.
    auto cleaned = run_op_on_paths(repo, {"clean", "-f", "-d", "-q"}, untracked);
    if (!cleaned) return cleaned;
  }
  return std::string();
}

GitResult<std::string> op_commit(const fs::path& repo, const GitOp& op) {
  std::string message(trim_unicode_space(op.text("message")));
  bool amend = op.flag("amend");
  if (message.empty() && !amend) return std::unexpected("commit message is empty");
  Args args = {"commit"};
  if (op.flag("all")) args.push_back("-a");
  if (amend) args.push_back("--amend");
  // Amending with a blank message keeps the old one. Without --no-edit git would open an editor.
  if (amend && message.empty()) {
    args.push_back("--no-edit");
  } else {
    args.insert(args.end(), {"-m", message});
  }
  return run_op(repo, args);
}

GitResult<std::string> op_checkout(const fs::path& repo, const GitOp& op) {
  const auto& target = op.text("target");
  Q7_CHECK(check_revision(target));
  Args args = {"checkout", "-q"};
  if (op.flag("detach")) args.push_back("--detach");
  // The closing "--" marks the target as a revision. Without it, a word that names a file and no
  // revision would restore that file and lose its edits.
  args.insert(args.end(), {target, "--"});
  return run_op(repo, args);
}

// Creates local branch "name" at the remote branch and sets that as its upstream. -b fails if the
// name is taken, so an existing branch is not moved.
GitResult<std::string> op_checkout_track(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_revision(op.text("remoteBranch")));
  Q7_CHECK(check_ref_name(op.text("name")));
  return run_op(repo, {"checkout", "-q", "--track", "-b", op.text("name"), op.text("remoteBranch"), "--"});
}

GitResult<std::string> op_branch_create(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_ref_name(op.text("name")));
  auto from = op.opt("from");
  if (from) Q7_CHECK(check_revision(*from));
  // Two commands for one request: `checkout -b` also switches to the new branch, `branch` only
  // creates it. Without "from" both start at HEAD.
  Args args = op.flag("checkout") ? Args{"checkout", "-q", "-b", op.text("name")} : Args{"branch", op.text("name")};
  if (from) args.push_back(*from);
  if (op.flag("checkout")) args.push_back("--");
  return run_op(repo, args);
}

// -m refuses when the new name already exists, where -M would overwrite that branch.
GitResult<std::string> op_branch_rename(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_ref_name(op.text("from")));
  Q7_CHECK(check_ref_name(op.text("to")));
  return run_op(repo, {"branch", "-m", op.text("from"), op.text("to")});
}

GitResult<std::string> op_branch_delete(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_ref_name(op.text("name")));
  // -d refuses a branch not yet merged into its upstream, or into HEAD if it has none; -D deletes
  // it regardless.
  return run_op(repo, {"branch", op.flag("force") ? "-D" : "-d", op.text("name")});
}

GitResult<std::string> op_branch_set_upstream(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_ref_name(op.text("name")));
  auto upstream = op.opt("upstream");
  // No upstream in the request means remove the one that is set.
  if (!upstream) return run_op(repo, {"branch", "--unset-upstream", op.text("name")});
  Q7_CHECK(check_revision(*upstream));
  return run_op(repo, {"branch", "--set-upstream-to=" + *upstream, op.text("name")});
}

GitResult<std::string> op_remote_branch_delete(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_remote_name(op.text("remote")));
  Q7_CHECK(check_ref_name(op.text("branch")));
  // The full ref makes clear that the branch is meant and not a tag of the same name.
  return run_remote_op(repo, {"push", op.text("remote"), "--delete", "refs/heads/" + op.text("branch")});
}

// --no-edit accepts git's own merge message without an editor. A conflict leaves the merge in
// progress, for "abort" or "continue" to end.
GitResult<std::string> op_merge(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_revision(op.text("target")));
  Args args = {"merge", "--no-edit"};
  if (op.flag("noFf")) args.push_back("--no-ff");
  args.push_back(op.text("target"));
  return run_op(repo, args);
}

GitResult<std::string> op_rebase(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_revision(op.text("onto")));
  return run_op(repo, {"rebase", op.text("onto")});
}

// Serves "abort", "continue" and "skip", whose names double as git's options. The state in the
// request is compared with what the repository shows, so a request based on an outdated view is
// refused.
GitResult<std::string> op_end_or_go_on(const fs::path& repo, const GitOp& op) {
  const std::string& name = op.op;
  const auto& state = op.text("state");
  if (!known_state(name, state)) return std::unexpected("cannot " + name + " " + state);
  // git's --abort and --continue of a cherry-pick or a revert act on whichever run is in progress: a revert's
  // abort would throw away a cherry-pick and its resolved conflicts. Only the operation named goes on or ends.
  auto git_dir = repo_git_dir(repo);
  // If the git folder cannot be found, this counts as nothing in progress and is refused below.
  auto running = git_dir ? operation_state(*git_dir) : std::nullopt;
  if (!running) return std::unexpected("cannot " + name + " " + state + ": no operation is in progress");
  if (*running != state) {
    // `git am` applies a series of patches: "an am session", as git itself calls it.
    const std::string what = *running == "am" ? "an am session" : "a " + *running;
    return std::unexpected("cannot " + name + " " + state + ": " + what + " is in progress");
  }
  // A merge is finished by committing it: `git merge --continue` accepts no further options and
  // could open an editor. The commit fails while conflicts remain unresolved.
  if (name == "continue" && state == "merge") return run_op(repo, {"commit", "--no-edit"});
  if (state == "bisect") return run_op(repo, {"bisect", "reset"});  // back to where the bisect started
  // State "rebase" with name "abort" runs `git rebase --abort`.
  return run_op(repo, {state, "--" + name});
}

GitResult<std::string> op_reset(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_revision(op.text("target")));
  // The mode becomes the option: "soft" moves only the branch, "mixed" also resets the index, and
  // "hard" overwrites tracked files as well.
  return run_op(repo, {"reset", "-q", "--" + op.text("mode"), op.text("target"), "--"});
}

GitResult<std::string> op_remote_url(const fs::path& repo, const GitOp& op) {
  const std::string& name = op.op;
  Q7_CHECK(check_remote_name(op.text("name")));
  // git receives the address this check returns, not the text of the request.
  auto url = check_remote_url(op.text("url"));
  if (!url) return std::unexpected(url.error());
  return run_op(repo, {"remote", name == "remoteAdd" ? "add" : "set-url", "--", op.text("name"), *url});
}

// git also renames the remote-tracking refs and the settings of branches that follow this remote.
GitResult<std::string> op_remote_rename(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_remote_name(op.text("from")));
  Q7_CHECK(check_remote_name(op.text("to")));
  return run_op(repo, {"remote", "rename", "--", op.text("from"), op.text("to")});
}

// The remote's tracking refs and its settings go with it; branches on the remote itself are
// untouched.
GitResult<std::string> op_remote_remove(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_remote_name(op.text("name")));
  return run_op(repo, {"remote", "remove", "--", op.text("name")});
}

GitResult<std::string> op_fetch(const fs::path& repo, const GitOp& op) {
  Args args = {"fetch", "--no-progress"};
  if (op.flag("prune")) args.push_back("--prune");
  auto remote = op.opt("remote");
  // "all" wins over a named remote, and a request with neither fetches from every remote too.
  if (op.flag("all") || !remote) {
    args.push_back("--all");
  } else {
    Q7_CHECK(check_remote_name(*remote));
    args.push_back(*remote);
  }
  return run_remote_op(repo, args);
}

GitResult<std::string> op_pull(const fs::path& repo, const GitOp& op) {
  // One of the two options is given each time, so the user's pull.rebase setting does not decide,
  // and git does not stop to ask how to join diverged branches.
  Args args = {"pull", "--no-progress", "--no-edit", op.flag("rebase") ? "--rebase" : "--no-rebase"};
  if (auto remote = op.opt("remote")) {
    Q7_CHECK(check_remote_name(*remote));
    args.push_back(*remote);
    // A branch is read only together with a remote, because git takes the first plain argument of
    // `pull` as the remote.
    if (auto branch = op.opt("branch")) {
      Q7_CHECK(check_ref_name(*branch));
      args.push_back(*branch);
    }
  }
  return run_remote_op(repo, args);
}

// The entry stays in the stash list after being applied.
GitResult<std::string> op_stash_apply(const fs::path& repo, const GitOp& op) {
  return run_op(repo, {"stash", "apply", "-q", stash_ref(op.u32("index"))});
}

// git removes the entry only if it applies without conflict; otherwise it stays in the list.
GitResult<std::string> op_stash_pop(const fs::path& repo, const GitOp& op) {
  return run_op(repo, {"stash", "pop", "-q", stash_ref(op.u32("index"))});
}

// Later entries move up: after dropping 1, the former stash@{2} is stash@{1}, so indexes read
// before no longer fit.
GitResult<std::string> op_stash_drop(const fs::path& repo, const GitOp& op) {
  return run_op(repo, {"stash", "drop", "-q", stash_ref(op.u32("index"))});
}

GitResult<std::string> op_tag_create(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_ref_name(op.text("name")));
  auto target = op.opt("target");
  if (target) Q7_CHECK(check_revision(*target));
  Args args = {"tag"};
  // A message makes an annotated tag, with its own object, author and date. Without one, or with a
  // blank one, the tag is a plain ref to the commit.
  if (auto message = op.opt("message")) {
    std::string trimmed(trim_unicode_space(*message));
    if (!trimmed.empty()) args.insert(args.end(), {"-a", "-m", trimmed});
  }
  args.push_back(op.text("name"));
  if (target) args.push_back(*target);
  return run_op(repo, args);
}

// Deletes the local tag only; `op_tag_remote` handles the copy on a remote.
GitResult<std::string> op_tag_delete(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_ref_name(op.text("name")));
  return run_op(repo, {"tag", "-d", op.text("name")});
}

GitResult<std::string> op_tag_remote(const fs::path& repo, const GitOp& op) {
  const std::string& name = op.op;
  Q7_CHECK(check_remote_name(op.text("remote")));
  Q7_CHECK(check_ref_name(op.text("name")));
  Args args = {"push", "--no-progress", op.text("remote")};
  if (name == "tagDeleteRemote") args.push_back("--delete");
  // The full ref keeps a branch with the same name as the tag from being pushed or deleted in its
  // place.
  args.push_back("refs/tags/" + op.text("name"));
  return run_remote_op(repo, args);
}

// A conflict leaves the cherry-pick in progress until `op_end_or_go_on` continues or aborts it.
GitResult<std::string> op_cherry_pick(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_revision(op.text("sha")));
  return run_op(repo, {"cherry-pick", op.text("sha")});
}

// Adds a new commit that reverses the named one, so history is kept; --no-edit accepts git's
// message for it.
GitResult<std::string> op_revert(const fs::path& repo, const GitOp& op) {
  Q7_CHECK(check_revision(op.text("sha")));
  return run_op(repo, {"revert", "--no-edit", op.text("sha")});
}

using OpRunner = GitResult<std::string> (*)(const fs::path& repo, const GitOp& op);

// Every operation by its name.
constexpr std::pair<std::string_view, OpRunner> kOperations[] = {
    {"stage", op_stage},
    {"unstage", op_unstage},
    {"applyPatch", apply_patch_to_index},
    {"discard", op_discard},
    {"commit", op_commit},
    {"checkout", op_checkout},
    {"checkoutTrack", op_checkout_track},
    {"branchCreate", op_branch_create},
    {"branchRename", op_branch_rename},
    {"branchDelete", op_branch_delete},
    {"branchSetUpstream", op_branch_set_upstream},
    {"remoteBranchDelete", op_remote_branch_delete},
    {"merge", op_merge},
    {"rebase", op_rebase},
    {"abort", op_end_or_go_on},
    {"continue", op_end_or_go_on},
    {"skip", op_end_or_go_on},
    {"reset", op_reset},
    {"undoCommit", undo_commit},
    {"remoteAdd", op_remote_url},
    {"remoteSetUrl", op_remote_url},
    {"remoteRename", op_remote_rename},
    {"remoteRemove", op_remote_remove},
    {"fetch", op_fetch},
    {"pull", op_pull},
    {"push", push},
    {"stashPush", stash_push},
    {"stashApply", op_stash_apply},
    {"stashPop", op_stash_pop},
    {"stashDrop", op_stash_drop},
    {"tagCreate", op_tag_create},
    {"tagDelete", op_tag_delete},
    {"tagPush", op_tag_remote},
    {"tagDeleteRemote", op_tag_remote},
    {"cherryPick", op_cherry_pick},
    {"revert", op_revert},
};

}  // namespace

// "^{commit}" follows an annotated tag to its commit and rejects anything that leads to none, such
// as a file's blob. The answer is a full id, which lets `undo_commit` compare two of them as text.
std::optional<std::string> resolve_commit(const fs::path& repo, std::string_view revision) {
  auto out = git_quick(repo, {"rev-parse", "--verify", "--quiet", std::string(revision) + "^{commit}"});
  if (!out) return std::nullopt;
  std::string_view id = trim_unicode_space(*out);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Only HEAD itself is read, so a branch without commits still gives its name. A detached HEAD
// gives nothing.
std::optional<std::string> current_branch(const fs::path& repo) {
  auto out = git_quick(repo, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!out) return std::nullopt;
  std::string_view name = trim_unicode_space(*out);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

GitResult<std::string> apply_git_op(const fs::path& repo, const GitOp& op) {
  // Names must match exactly, including case. A new operation becomes reachable only through an
  // entry in the table.
  for (const auto& [name, run] : kOperations) {
    if (name == op.op) return run(repo, op);
  }
  return std::unexpected("unknown operation: " + op.op);
}

}  // namespace q7::git
