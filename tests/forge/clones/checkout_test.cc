// Pull-request checkouts in a real clone: branch and worktree modes, refusals, names and the state answer.
#include "forge/clones/checkout.h"

#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/core/accounts_internal.h"
#include "git/fixture.h"
#include "project/app_state.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using git::test::rev_parse;
using git::test::sh;

// remote.git: main, branch feature and refs/pull/7/head at feature's tip; app: a clone with a marker hook
// (also in a work-tree folder NUL, which a "NUL" hooks path would pick up).
class Checkout : public ::testing::Test {
 protected:
  // The folder is made canonical because tests compare paths as text, and a symbolic link in the
  // temporary path would make them differ. The clone happens before the hooks are written, so
  // `marker` does not exist when a test starts. A plain clone copies branches only, which leaves
  // refs/pull/7/head on the remote, and `feature` exists in app just as origin/feature.
  Checkout() : dir_(fs::canonical(tmp_.path())), app_(dir_ / "app") {
    git::test::hermetic_git();
    sh(dir_,
       "git init -q work && cd work && echo one > a.txt && git add a.txt && git commit -qm one"
       " && git checkout -qb feature && echo two > b.txt && git add b.txt && git commit -qm two"
       " && git init -q --bare ../remote.git && git push -q ../remote.git main feature feature:refs/pull/7/head"
       " && cd .. && git clone -q --no-local remote.git app && cd app && mkdir NUL"
       " && for h in .git/hooks/post-checkout NUL/post-checkout .git/hooks/reference-transaction; do"
       "   printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$PWD/../marker\" > $h && chmod +x $h; done");
    // The tip of `feature`, one commit after `main`, is also what refs/pull/7/head points to, so
    // both kinds of target share this sha.
    head_ = rev_parse(dir_ / "work", "feature");
  }
  // With `cross` set, the head branch is called `main` like the base, which is the case where the
  // fork's branch name cannot be used locally as it is.
  CheckoutTarget target(bool cross) const {
    return {
        .headRef = cross ? "main" : "feature", .baseRef = "main", .headSha = head_, .number = 7, .crossRepo = cross};
  }
  // The hooks were written with app's own path expanded, so whichever one runs, from any worktree,
  // touches this same file beside app.
  bool marker() const { return fs::exists(dir_ / "marker"); }

  test::TempDir tmp_;
  fs::path dir_;
  fs::path app_;
  std::string head_;
};

TEST_F(Checkout, ForkIntoAWorktreeRunsNoHooksAndHasNoUpstream) {
  auto info = pr_checkout_state(app_, "origin", target(true));
  ASSERT_TRUE(info) << info.error().message;
  // The fork's `main` would clash with the local one, so the suggestion is prefixed with the pull
  // request's number.
  EXPECT_EQ(info->branch, "pr/7-main");
  EXPECT_EQ(info->branchState, "none");
  EXPECT_EQ(info->worktreePath, (dir_ / "app-pr-7").string());
  EXPECT_EQ(info->current, "main");

  // The spaces around the name are deliberate: the branch made below is `pr/7-main` without them.
  auto done = checkout_pr_branch(app_, "origin", target(true), true, " pr/7-main ");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->path, (dir_ / "app-pr-7").string());
  EXPECT_EQ(done->branch, "pr/7-main");
  EXPECT_EQ(done->sha, head_);
  EXPECT_EQ(done->upstream, std::nullopt);
  EXPECT_TRUE(fs::exists(dir_ / "app-pr-7" / "b.txt"));
  // The reference-transaction hook fires on ref updates and post-checkout on checkouts, so a
  // missing marker covers making the branch as well as filling the worktree.
  EXPECT_FALSE(marker()) << "a hook ran";
  EXPECT_EQ(pr_checkout_state(app_, "origin", target(true))->branchState, "same");

  // The first call left the branch checked out in the new worktree, so the same request is now
  // refused, and the message names that folder.
  auto again = checkout_pr_branch(app_, "origin", target(true), true, "pr/7-main");
  EXPECT_EQ(again.error().message,
            "exists: pr/7-main is checked out in " + (dir_ / "app-pr-7").string() + ". Choose another name.");
}

TEST_F(Checkout, BranchModeSwitchesAndTracksTheHeadBranch) {
  // The clone has no local `feature` yet, so this call has to create it before switching.
  auto done = checkout_pr_branch(app_, "origin", target(false), false, "feature");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->path, app_.string());
  EXPECT_EQ(done->upstream, "origin/feature");
  EXPECT_EQ(sh(app_, "git symbolic-ref --short HEAD"), "feature\n");
  EXPECT_EQ(pr_checkout_state(app_, "origin", target(false))->branchState, "same");
  // A branch of the same name that the pull request does not own.
  sh(app_, "git switch -q main && git branch pr/7 main~0 && git branch other");
  // `other` sits on main's commit and its name is not one tied to pull request 7, so it is refused
  // rather than moved.
  EXPECT_EQ(checkout_pr_branch(app_, "origin", target(false), false, "other").error().message,
            "exists: Branch other already exists. Choose another name.");
  // "pr/7" belongs to the pull request and is behind: moved forward.
  auto moved = checkout_pr_branch(app_, "origin", target(false), false, "pr/7");
  ASSERT_TRUE(moved) << moved.error().message;
  // `pr/7` was made at main's commit, the parent of the head, so it can move from there to the
  // head without losing a commit.
  EXPECT_EQ(rev_parse(app_, "pr/7"), head_);
}

TEST_F(Checkout, Refusals) {
  // One tracked file changes and one untracked file appears, yet the expected count is 1:
  // untracked files, including the NUL folder of the setup, do not block a checkout.
  sh(app_, "echo changed > a.txt && echo new > untracked.txt");
  EXPECT_EQ(checkout_pr_branch(app_, "origin", target(true), false, "pr/7").error(),
            ForgeError::bad("dirty: 1 changed file. Commit or stash them first, or check out into a new worktree."));
  EXPECT_EQ(pr_checkout_state(app_, "origin", target(true))->dirty, 1u);
  // Restoring a.txt clears the dirty state so the next refusal has a different cause. An empty
  // rebase-merge folder is enough to count as a rebase in progress.
  sh(app_, "git checkout -q -- a.txt && mkdir .git/rebase-merge");
  EXPECT_EQ(checkout_pr_branch(app_, "origin", target(true), false, "pr/7").error(),
            ForgeError::bad("busy: A rebase is in progress in this repository."));
  // The rebase folder is still there, but the error is about the name, so the name is checked
  // before the repository's state.
  EXPECT_EQ(checkout_pr_branch(app_, "origin", target(true), false, "-x").error(),
            ForgeError::bad("invalid branch name \"-x\""));
  EXPECT_EQ(checkout_pr_branch(app_, "origin", target(true), true, "main").error(),
            ForgeError::bad("exists: main is the base or default branch. Choose another name."));

  // Takes every candidate: app-pr-7 itself and the suffixes 2 to 20. The suffixed ones are plain
  // files, which block a name just as a folder does.
  sh(dir_, "mkdir app-pr-7 && for i in $(seq 2 20); do touch app-pr-7-$i; done");
  EXPECT_FALSE(free_worktree_path(app_, 7));
  // The rebase folder from above still exists, but worktree mode gets as far as the search for a
  // folder instead of answering busy.
  EXPECT_EQ(checkout_pr_branch(app_, "origin", target(true), true, "pr/7").error(),
            ForgeError::bad("no free folder next to the repository"));
  EXPECT_EQ(sh(app_, "git branch --list 'pr/*' | wc -l"), "0\n") << "no branch made";
  // With 3 as the one gap between 2 and 20, the search must return exactly that suffix.
  sh(dir_, "rm app-pr-7-3");
  EXPECT_EQ(free_worktree_path(app_, 7), dir_ / "app-pr-7-3");
}

TEST(CheckoutNames, FromTheHeadBranch) {
  // In the same repository the head branch keeps its name, slash included. A fork's branch gets
  // the `pr/12-` prefix, and `a..b`, which git does not accept as a ref name, falls back to
  // `pr/12` alone.
  EXPECT_EQ(local_branch_name({.headRef = "feature/x", .number = 12}), "feature/x");
  EXPECT_EQ(local_branch_name({.headRef = "main", .number = 12, .crossRepo = true}), "pr/12-main");
  EXPECT_EQ(local_branch_name({.headRef = "a..b", .number = 12}), "pr/12");
}

}  // namespace
}  // namespace q7::forge

namespace q7::forge {
namespace {

// The command frame: mode check, account, ref kind and the project repository, before any git work.
TEST(CheckoutCommands, ContextFailures) {
  ::setenv("Q7_SECRETS_BACKEND", "file", 1);
  ForgeState state;
  AppState apps;
  auto table = pr_checkout_commands(state, apps, std::make_shared<SshConfigCache>(""));
  // Success and failure both come back as text, so the checks below can compare either against one
  // string.
  auto call = [&](const std::string& name, const Json& args) -> std::string {
    for (const auto& command : table) {
      if (command.name == name) {
        auto result = command.body(CallContext{}, args);
        return result ? answer_to_text(*result) : result.error();
      }
    }
    return "no command";
  };
  const std::string key = "127.0.0.1:1/acme/widgets#7";
  // `Branch` with a capital is not a known mode, as the match is case-sensitive. No account exists
  // yet either, so the answer also shows that the mode is checked first.
  Json args = {{"key", key}, {"root", "/not/open"}, {"repo", ""}, {"mode", "Branch"}, {"branch", "x"}};
  EXPECT_EQ(call("pr_checkout", args), "bad:unknown checkout mode");
  args["mode"] = "worktree";
  // `rfind` from position 0 is a prefix test: only the kind of error is pinned, not its wording.
  EXPECT_EQ(call("pr_checkout", args).rfind("auth:", 0), 0u);

  ForgeAccount account = new_forge_account("gh-0000000a", ForgeKind::kGithub, "127.0.0.1:1");
  account.login = "octo";
  ASSERT_TRUE(save_forge_account(*app_config_dir(), account, "tok"));
  // The refs and shas are put into the detail cache by hand, since no fake host is set up here to
  // supply them.
  state.pr_details.value[key] = CachedPrDetail{.baseSha = "b", .headSha = "h", .baseRef = "main", .headRef = "f"};
  // `apps` never had a project registered, so with the mode and the account in order the root is
  // what fails.
  EXPECT_EQ(call("pr_checkout", args), "bad:the repository is not in an open project");
  EXPECT_EQ(call("pr_checkout_info", {{"key", key}, {"root", "/not/open"}, {"repo", ""}}),
            "bad:the repository is not in an open project");
}

}  // namespace
}  // namespace q7::forge
