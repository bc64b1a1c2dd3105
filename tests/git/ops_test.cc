/*
 * Runs git operations on real repositories in temporary directories. A JSON request is read into
 * an operation, the operation is applied, and the outcome is checked with plain git commands, the
 * working files, or the status and list readers. Within a test the steps build on each other,
 * since each one starts from the index, branches and files the last one left, so moving or
 * dropping a step changes what later checks mean. The remote tests add a bare repository with two
 * clones that stand for two people sharing it. The closing test needs no repository: it hands the
 * list parsers hand-written bytes with odd and broken records.
 */
#include "git/ops.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "git/lists.h"
#include "git/status.h"
#include "support/test_env.h"

namespace q7::git {
namespace {

using q7::test::TempDir;
using q7::test::write_text;
namespace fs = std::filesystem;

// A refusal by the reader gets the prefix "reader: ". A test that expects a message without it
// therefore also proves that the request was read and that applying it is what failed.
GitResult<std::string> run(const fs::path& repo, const char* json) {
  auto op = read_git_op(Json::parse(json));
  if (!op) return std::unexpected("reader: " + op.error());
  return apply_git_op(repo, *op);
}

// One path per line in git's order, and empty when the index matches HEAD. Before the first commit
// git compares with an empty tree, so every file in the index is listed.
std::string staged(const fs::path& repo) { return test::sh(repo, "git diff --cached --name-only"); }

// The directory is new for each test, but repo() only names a path in it. Each test calls
// make_repo itself, because some need a repository without a commit.
class GitOps : public ::testing::Test {
 protected:
  fs::path repo() const { return dir_.path() / "r"; }
  TempDir dir_;
};

TEST_F(GitOps, IndexAndCommitOperations) {
  test::make_repo(repo(), true);
  write_text(repo() / "a.txt", "a\n");
  write_text(repo() / "b.txt", "b\n");
  // An empty path list stands for everything: both new files get staged.
  ASSERT_TRUE(run(repo(), R"({"op":"stage","paths":[]})"));
  EXPECT_EQ(staged(repo()), "a.txt\nb.txt\n");
  // No commit yet: unstaging takes the files out of the index.
  ASSERT_TRUE(run(repo(), R"({"op":"unstage","paths":["b.txt"]})"));
  EXPECT_EQ(staged(repo()), "a.txt\n");
  // A message of nothing but white space is refused here, while the amend below accepts one.
  EXPECT_EQ(run(repo(), R"({"op":"commit","message":"  \n "})").error(), "commit message is empty");
  auto committed = run(repo(), R"({"op":"commit","message":"  first  "})");
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_NE(committed->find("first"), std::string::npos);
  // With amend, a blank message means the old one is kept, so the subject is still "first"
  // afterwards, already trimmed of the spaces it was sent with.
  ASSERT_TRUE(run(repo(), R"({"op":"commit","message":" ","amend":true})"));
  EXPECT_EQ(test::sh(repo(), "git log -1 --format=%s"), "first\n");
  EXPECT_EQ(run(repo(), R"({"op":"stage","paths":["../x"]})").error(), "path outside project");
  EXPECT_EQ(run(repo(), R"({"op":"discard"})").error(), "nothing to discard");
  write_text(repo() / "a.txt", "changed\n");
  fs::create_directories(repo() / "junk");
  write_text(repo() / "junk" / "j.txt", "j\n");
  // Only a.txt is tracked by now: b.txt was unstaged before the commit and never added again. So
  // a.txt goes back to its committed text, while junk, a directory with a file in it, and b.txt
  // are deleted.
  ASSERT_TRUE(run(repo(), R"({"op":"discard","paths":["a.txt"],"untracked":["junk","b.txt"]})"));
  EXPECT_EQ(q7::test::read_text(repo() / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(repo() / "junk"));
  EXPECT_FALSE(fs::exists(repo() / "b.txt"));
  // Paths are literal: a pattern stages nothing but a file of that very name.
  write_text(repo() / "c.txt", "c\n");
  // Both a.txt and c.txt would match if git expanded the pattern. The request has to fail and
  // leave the index empty.
  EXPECT_FALSE(run(repo(), R"({"op":"stage","paths":["*.txt"]})"));
  EXPECT_EQ(staged(repo()), "");
}

// A name that is not valid UTF-8 is shown as text and reaches git with its bytes: the status gives its exact form,
// which stage, unstage and discard take back.
TEST_F(GitOps, NamesThatAreNotUtf8ReachGitWithTheirBytes) {
  test::make_repo(repo());
  // The bytes FF and FE occur nowhere in valid UTF-8. The percent sign in the second name checks
  // that the escape character is itself escaped. Each hex escape is followed by a character that
  // is not a hex digit, otherwise it would swallow that character too.
  const std::string name = "caf\xFF.txt", untracked = "new \xFE%.tmp";
  write_text(repo() / name, "one\n");
  write_text(repo() / untracked, "junk\n");
  auto status = read_repo_status(repo());
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->files.size(), 2u);
  // The path shows U+FFFD in place of the bad byte, which loses the byte; rawPath keeps it as %FF.
  EXPECT_EQ(status_entry_json(status->files[0]).dump(),
            "{\"path\":\"caf\uFFFD.txt\","
            R"("origPath":null,"x":"?","y":"?","kind":"untracked","submodule":false,)"
            R"("rawPath":"caf%FF.txt"})");
  // The status has two writers, and they must agree byte for byte even on names like these.
  EXPECT_EQ(status_text(*status), status_json(*status).dump());
  // The exact form travels as an object with a "raw" key, which tells it apart from a plain string
  // path.
  const Json raw = {{"raw", status_json(*status)["files"][0]["rawPath"]}};
  const Json raw_untracked = {{"raw", status_json(*status)["files"][1]["rawPath"]}};
  // Byte FE becomes %FE and the literal percent sign becomes %25, so decoding gives back the one
  // original name.
  EXPECT_EQ(raw_untracked, (Json{{"raw", "new %FE%25.tmp"}}));

  // Like run, but takes a built value, so the raw path objects can be put in without writing JSON
  // by hand.
  auto op = [&](Json value) {
    auto read = read_git_op(value);
    // The type is spelled out because a lambda's return type is deduced and both returns must
    // agree on it.
    if (!read) return GitResult<std::string>(std::unexpected("reader: " + read.error()));
    return apply_git_op(repo(), *read);
  };
  // With -z git prints names as they are and ends each with a NUL. Without it the odd byte would
  // come out quoted and the comparison with the name would fail.
  auto staged_bytes = [&] { return test::sh(repo(), "git diff --cached --name-only -z"); };
  ASSERT_TRUE(op({{"op", "stage"}, {"paths", {raw}}})) << staged_bytes();
  EXPECT_EQ(staged_bytes(), name + '\0');
  ASSERT_TRUE(op({{"op", "unstage"}, {"paths", {raw}}}));
  EXPECT_EQ(staged_bytes(), "");
  ASSERT_TRUE(op({{"op", "stage"}, {"paths", {raw}}}));
  // Commits the file so that the discard below has a stored version, "one", to go back to.
  test::sh(repo(), "git commit -qm cafe");
  write_text(repo() / name, "two\n");
  // One request handles both kinds: the tracked file is restored and the untracked one deleted,
  // each found by its exact bytes.
  ASSERT_TRUE(op({{"op", "discard"}, {"paths", {raw}}, {"untracked", {raw_untracked}}}));
  EXPECT_EQ(q7::test::read_text(repo() / name), "one\n");
  EXPECT_FALSE(fs::exists(repo() / untracked));
  // The text form names another file: git refuses it rather than touch a file it was not asked for.
  write_text(repo() / name, "three\n");
  EXPECT_FALSE(op({{"op", "stage"}, {"paths", {"caf\uFFFD.txt"}}}));
  EXPECT_EQ(staged_bytes(), "");
}

// The first hunk of a one-file diff, with the file's header lines: what the window sends to stage one hunk.
std::string first_hunk(const std::string& diff) {
  // The inner find stops at the first hunk header and the outer one at the next. Cutting one past
  // that newline keeps the end of the first hunk's last line. With a single hunk, or none, nothing
  // is found and the diff comes back whole.
  auto second = diff.find("\n@@", diff.find("\n@@") + 1);
  return second == std::string::npos ? diff : diff.substr(0, second + 1);
}

// The defaults stage a hunk. Reverse alone takes it out of the index, and reverse with worktree
// discards it from the files. Building the request as a value lets the JSON library escape the
// patch's quotes and newlines.
GitResult<std::string> apply_patch(const fs::path& repo, const std::string& patch, bool reverse = false,
                                   bool worktree = false) {
  auto op = read_git_op(Json{{"op", "applyPatch"}, {"patch", patch}, {"reverse", reverse}, {"worktree", worktree}});
  if (!op) return std::unexpected("reader: " + op.error());
  return apply_git_op(repo, *op);
}

TEST_F(GitOps, HunksGoToTheIndexOneAtATime) {
  test::make_repo(repo());
  std::string lines;
  // Thirty lines keep the edits at 2 and 28 far apart. With git's three lines of context, closer
  // changes would merge into one hunk and there would be nothing to pick from.
  for (int i = 1; i <= 30; ++i) lines += "line " + std::to_string(i) + "\n";
  write_text(repo() / "a.txt", lines);
  test::sh(repo(), "git commit -qam thirty");
  std::string edited = lines;
  edited.replace(edited.find("line 2\n"), 7, "line two\n");
  edited.replace(edited.find("line 28\n"), 8, "line twenty-eight\n");
  write_text(repo() / "a.txt", edited);

  std::string unstaged = test::sh(repo(), "git diff -- a.txt");
  ASSERT_TRUE(apply_patch(repo(), first_hunk(unstaged)));
  std::string cached = test::sh(repo(), "git diff --cached -- a.txt");
  EXPECT_NE(cached.find("+line two"), std::string::npos);
  EXPECT_EQ(cached.find("twenty-eight"), std::string::npos);
  std::string rest = test::sh(repo(), "git diff -- a.txt");
  EXPECT_EQ(rest.find("+line two"), std::string::npos);
  EXPECT_NE(rest.find("+line twenty-eight"), std::string::npos);
  EXPECT_EQ(q7::test::read_text(repo() / "a.txt"), edited);  // the working tree is never touched

  // Unstaging is the staged hunk taken back out of the index.
  ASSERT_TRUE(apply_patch(repo(), first_hunk(cached), true));
  EXPECT_EQ(staged(repo()), "");
  EXPECT_EQ(q7::test::read_text(repo() / "a.txt"), edited);

  // A hunk that no longer fits the index, an empty patch and paths outside the repository are refused.
  EXPECT_FALSE(apply_patch(repo(), first_hunk(cached), true));
  EXPECT_EQ(apply_patch(repo(), " \n").error(), "the patch is empty");
  // Taken from the repository, ../x would land in the temporary directory beside it, which is
  // where the check below looks for it.
  std::string outside =
      "diff --git a/../x b/../x\nnew file mode 100644\n--- /dev/null\n+++ b/../x\n@@ -0,0 +1 @@\n+x\n";
  EXPECT_FALSE(apply_patch(repo(), outside));
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  EXPECT_EQ(staged(repo()), "");

  // Discarding a hunk takes it out of the working tree alone; the other change stays.
  ASSERT_TRUE(apply_patch(repo(), first_hunk(unstaged), true, true));
  std::string kept = lines;
  kept.replace(kept.find("line 28\n"), 8, "line twenty-eight\n");
  EXPECT_EQ(q7::test::read_text(repo() / "a.txt"), kept);
  EXPECT_EQ(staged(repo()), "");
  // Through a link the working tree is never left.
  fs::create_directories(dir_.path() / "elsewhere");
  // The file's content matches what the patch expects, so the patch would apply if the link were
  // followed. The refusal cannot come from a mismatch.
  write_text(dir_.path() / "elsewhere/b.txt", "b\n");
  fs::create_directory_symlink(dir_.path() / "elsewhere", repo() / "out");
  std::string through =
      "diff --git a/out/b.txt b/out/b.txt\n--- a/out/b.txt\n+++ b/out/b.txt\n@@ -1 +1 @@\n-b\n+changed\n";
  EXPECT_FALSE(apply_patch(repo(), through, false, true));
  EXPECT_EQ(q7::test::read_text(dir_.path() / "elsewhere/b.txt"), "b\n");
}

TEST_F(GitOps, BranchMergeAndStateOperations) {
  test::make_repo(repo());
  // Git does not allow a branch name that ends in .lock.
  EXPECT_EQ(run(repo(), R"({"op":"branchCreate","name":"x.lock"})").error(), "invalid name: x.lock");
  // A start point that begins with a dash is refused as a revision, so it does not reach git as an
  // option.
  EXPECT_EQ(run(repo(), R"({"op":"branchCreate","name":"ok","from":"--orphan"})").error(),
            "invalid revision: --orphan");
  ASSERT_TRUE(run(repo(), R"({"op":"branchCreate","name":"feature/one","checkout":true})"));
  EXPECT_EQ(current_branch(repo()), "feature/one");
  write_text(repo() / "f.txt", "f\n");
  ASSERT_TRUE(run(repo(), R"({"op":"stage","paths":["f.txt"]})"));
  ASSERT_TRUE(run(repo(), R"({"op":"commit","message":"feature"})"));
  ASSERT_TRUE(run(repo(), R"({"op":"checkout","target":"main"})"));
  ASSERT_TRUE(run(repo(), R"({"op":"merge","target":"feature/one","noFf":true})"));
  // The first commit, the feature commit and a merge commit. Main had not moved, so without noFf
  // the merge would fast-forward and the count would be 2.
  EXPECT_EQ(test::sh(repo(), "git rev-list --count HEAD"), "3\n");
  ASSERT_TRUE(run(repo(), R"({"op":"branchRename","from":"feature/one","to":"feature/two"})"));
  ASSERT_TRUE(run(repo(), R"({"op":"branchDelete","name":"feature/two"})"));
  EXPECT_EQ(run(repo(), R"({"op":"abort","state":"bisect"})").error(),
            "cannot abort bisect: no operation is in progress");
  // Compare the abort above: bisect can be aborted but has no continue, so this message carries no
  // reason about what is in progress. The next two pairs are refused the same way.
  EXPECT_EQ(run(repo(), R"({"op":"continue","state":"bisect"})").error(), "cannot continue bisect");
  EXPECT_EQ(run(repo(), R"({"op":"skip","state":"merge"})").error(), "cannot skip merge");
  EXPECT_EQ(run(repo(), R"({"op":"continue","state":"x"})").error(), "cannot continue x");
  // HEAD~1 is the merge's first parent, so main is back at its first commit. Mixed leaves f.txt in
  // the directory, untracked, where the commits with -a below do not pick it up.
  ASSERT_TRUE(run(repo(), R"({"op":"reset","target":"HEAD~1","mode":"mixed"})"));
  // A conflicting merge, then abort.
  test::sh(repo(),
           "git checkout -qb side && echo side > a.txt && git commit -qam side && git checkout -q main && "
           "echo main > a.txt && git commit -qam main");
  EXPECT_FALSE(run(repo(), R"({"op":"merge","target":"side"})"));
  EXPECT_EQ(read_repo_status(repo())->state, "merge");
  ASSERT_TRUE(run(repo(), R"({"op":"abort","state":"merge"})"));
  EXPECT_FALSE(read_repo_status(repo())->state);
}

// git's "revert --abort" ends a cherry-pick run as well (and "cherry-pick --continue" goes on with a revert), and
// a rebase's abort is refused in the middle of a `git am`: abort, continue and skip act only on the operation in
// progress, each with its own command, in real repositories left in each state.
TEST_F(GitOps, AbortAndContinueActOnlyOnTheOperationInProgress) {
  // main and side both change a.txt; side has two commits.
  const std::string diverged =
      "git checkout -qb side && echo s1 > a.txt && git commit -qam s1 && echo s2 > a.txt && git commit -qam s2 && "
      "git checkout -q main && echo m > a.txt && git commit -qam m && ";
  struct Case {
    const char* name;
    // A command that stops at a conflict exits with failure. The ! in front turns that into
    // success, so the script as a whole ends well when the conflict happens as planned.
    std::string script;
    const char* running;  // what is in progress afterwards; "" for nothing
    // Subject of the commit HEAD is on once the operation has been aborted.
    const char* head_after_abort;
  } cases[] = {
      {"merge", diverged + "! git merge side", "merge", "m"},
      {"rebase", diverged + "! git rebase side", "rebase", "m"},
      {"rebase of the apply kind", diverged + "! git rebase --apply side", "rebase", "m"},
      {"am", diverged + "git format-patch -q -1 side -o ../patches && ! git am -q ../patches/*", "am", "m"},
      {"cherry-pick", diverged + "! git cherry-pick side~1", "cherry-pick", "m"},
      // A run of two picks between its commits: the first conflict resolved and committed by hand (which git's
      // abort keeps).
      {"cherry-pick run", diverged + "! git cherry-pick side~1 side; echo r > a.txt && git commit -qam r",
       "cherry-pick", "r"},
      {"revert", diverged + "echo m2 > a.txt && git commit -qam m2 && ! git revert --no-edit HEAD~1", "revert", "m2"},
      // Its abort is `git bisect reset`: back on main, where the bisect started.
      {"bisect", diverged + "git bisect start HEAD HEAD~1 >/dev/null && git checkout -q side~1", "bisect", "m"},
      {"nothing", diverged + "true", "", ""},
  };
  const std::string states[] = {"merge", "rebase", "revert", "cherry-pick", "am", "bisect"};
  // Which requests exist at all: abort for each of the six states, continue for all but bisect,
  // skip for am alone.
  auto takes = [](const std::string& op, const std::string& state) {
    if (op == "skip") return state == "am";
    return op != "continue" || state != "bisect";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, as the am script writes its patches next to the repository
    // and they must not mix with another case's.
    TempDir dir;
    const fs::path r = dir.path() / "r";
    test::make_repo(r);
    test::sh(r, c.script);
    const std::string running = c.running;
    // Covers HEAD, the index and files, and the names in .git, where git keeps its marks of a
    // running operation. A refused request must leave all of these as they were.
    const auto before = test::sh(r, "git rev-parse HEAD && git status --porcelain=v2 && ls -a .git");
    ASSERT_EQ(read_repo_status(r)->state.value_or(""), running);
    for (const std::string name : {"abort", "continue", "skip"}) {
      for (const std::string& state : states) {
        // Leaves out the requests that would really act. Of the 18 pairs, a merge leaves 16 to be
        // refused, a bisect 17 and an am 15.
        if (state == running && takes(name, state)) continue;
        const std::string op = R"({"op":")" + name + R"(","state":")" + state + R"("})";
        const std::string what = running == "am" ? "an am session" : "a " + running;
        const std::string why = running.empty() ? "no operation is in progress" : what + " is in progress";
        // During a merge, skipping am gives "cannot skip am: a merge is in progress". Continuing a
        // bisect gives just "cannot continue bisect", since no state would allow it.
        EXPECT_EQ(run(r, op.c_str()).error(),
                  "cannot " + name + " " + state + (takes(name, state) ? ": " + why : std::string()));
      }
    }
    EXPECT_EQ(test::sh(r, "git rev-parse HEAD && git status --porcelain=v2 && ls -a .git"), before);
    // With nothing running there is nothing to end, so the case is done after the refusals.
    if (running.empty()) continue;
    // The operation named is the one that ends.
    const std::string op = R"({"op":"abort","state":")" + running + R"("})";
    auto aborted = run(r, op.c_str());
    ASSERT_TRUE(aborted) << aborted.error();
    EXPECT_FALSE(read_repo_status(r)->state);
    EXPECT_EQ(test::sh(r, "git log -1 --format=%s"), c.head_after_abort + std::string("\n"));
    // A rebase and a bisect work on a detached HEAD, where this command prints nothing. The name
    // shows that the abort returned to the branch.
    EXPECT_EQ(test::sh(r, "git branch --show-current"), "main\n");
  }

  // Continue goes on once the conflict is resolved; skip passes over the patch that stopped `git am`.
  struct GoOn {
    const char* name;
    // To resolve the conflict, the first script writes and adds a new text, and the second checks
    // out side's a.txt, which also stages it. The skipped one leaves the conflict as it is.
    std::string script;
    const char* op;
    const char* state;
    // A continued pick or patch keeps the subject of the commit it came from, s1 or s2. Skipping
    // the only patch adds no commit, so m stays on top.
    const char* head_after;
  } go_ons[] = {
      {"cherry-pick", diverged + "! git cherry-pick side~1; echo r > a.txt && git add a.txt", "continue", "cherry-pick",
       "s1"},
      {"am",
       diverged + "git format-patch -q -1 side -o ../patches && ! git am -q ../patches/*; git checkout side a.txt",
       "continue", "am", "s2"},
      {"am, skipped", diverged + "git format-patch -q -1 side -o ../patches && ! git am -q ../patches/*", "skip", "am",
       "m"},
  };
  for (const auto& g : go_ons) {
    SCOPED_TRACE(g.name);
    TempDir dir;
    const fs::path r = dir.path() / "r";
    test::make_repo(r);
    test::sh(r, g.script);
    ASSERT_EQ(read_repo_status(r)->state, g.state);
    const std::string what = g.state == std::string("am") ? "an am session" : std::string("a ") + g.state;
    // Asks for the wrong operation first. The refusal must name the running one and leave it able
    // to go on in the next step.
    EXPECT_EQ(run(r, R"({"op":"continue","state":"revert"})").error(),
              "cannot continue revert: " + what + " is in progress");
    const std::string op = std::string(R"({"op":")") + g.op + R"(","state":")" + g.state + R"("})";
    auto went_on = run(r, op.c_str());
    ASSERT_TRUE(went_on) << went_on.error();
    EXPECT_FALSE(read_repo_status(r)->state);
    EXPECT_EQ(test::sh(r, "git log -1 --format=%s"), g.head_after + std::string("\n"));
  }
}

TEST_F(GitOps, UndoCommit) {
  test::make_repo(repo(), true);
  EXPECT_EQ(run(repo(), R"({"op":"undoCommit"})").error(), "there is no commit to undo");
  test::sh(repo(),
           "echo 1 > a.txt && git add a.txt && git commit -qm one && echo 2 > b.txt && git add b.txt && "
           "git commit -qm two");
  std::string first = test::rev_parse(repo(), "HEAD~1");
  std::string head = test::rev_parse(repo(), "HEAD");
  // "expect" names the commit the caller believes is HEAD. Here it is the parent, so nothing may
  // move, and the message gives the real HEAD in seven digits.
  auto moved = run(repo(), (R"({"op":"undoCommit","expect":")" + first + R"("})").c_str());
  EXPECT_EQ(moved.error(),
            "Nothing was undone: HEAD has moved since that commit (it is now " + head.substr(0, 7) + ").");
  EXPECT_EQ(test::rev_parse(repo(), "HEAD"), head);
  EXPECT_EQ(run(repo(), R"({"op":"undoCommit","to":"nope"})").error(), "unknown commit: nope");
  // Ten digits of the hash are enough for "expect" to match HEAD.
  ASSERT_TRUE(run(repo(), (R"({"op":"undoCommit","expect":")" + head.substr(0, 10) + R"("})").c_str()));
  EXPECT_EQ(test::rev_parse(repo(), "HEAD"), first);
  // Only the commit is taken back: the file it added is still in the index.
  EXPECT_EQ(staged(repo()), "b.txt\n");
  EXPECT_NE(test::sh(repo(), "git reflog -1 main").find("undo commit"), std::string::npos);
  // The first commit of the branch: the branch goes away and everything stays staged.
  ASSERT_TRUE(run(repo(), R"({"op":"undoCommit"})"));
  // HEAD still names main, but the branch has no commit, so there is nothing to resolve. Both
  // files are staged now, one from each undone commit.
  EXPECT_FALSE(resolve_commit(repo(), "HEAD"));
  EXPECT_EQ(current_branch(repo()), "main");
  EXPECT_EQ(staged(repo()), "a.txt\nb.txt\n");
  // Detached at a root commit.
  test::sh(repo(), "git commit -qm again && git checkout -q --detach");
  // Undoing a root commit works by removing its branch. On a detached HEAD there is no branch to
  // remove, hence the refusal.
  EXPECT_EQ(run(repo(), R"({"op":"undoCommit"})").error(),
            "HEAD is detached at a commit without a parent: there is nothing to undo");
}

TEST_F(GitOps, StashAndTagOperations) {
  test::make_repo(repo());
  write_text(repo() / "a.txt", "changed\n");
  write_text(repo() / "new.txt", "new\n");
  auto pushed = run(repo(), R"({"op":"stashPush","message":"  keep me ","includeUntracked":true})");
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(*pushed, "Saved working directory and index state On main: keep me");
  // Nothing to stash, or nothing to stash onto: git's own reason, never a bare exit code.
  EXPECT_EQ(run(repo(), R"({"op":"stashPush"})").value_or("failed"), "No local changes to save");
  EXPECT_EQ(run(repo(), R"({"op":"stashPush","paths":["a.txt"]})").value_or("failed"), "No local changes to save");
  // The new repository has a staged file but no commit, so there is a change to stash and nothing
  // to base the stash on.
  test::sh(repo(), "git init -q ../fresh && echo x > ../fresh/f && git -C ../fresh add f");
  auto fresh = run(dir_.path() / "fresh", R"({"op":"stashPush"})");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), "You do not have the initial commit yet");
  auto stashes = read_stashes(repo());
  ASSERT_EQ(stashes->size(), 1u);
  // Git stores "On main: keep me". The reader splits that into the branch and the message.
  EXPECT_EQ(stash_json((*stashes)[0])["message"], "keep me");
  EXPECT_EQ((*stashes)[0].branch, "main");
  ASSERT_TRUE(run(repo(), R"({"op":"stashApply","index":0})"));
  EXPECT_TRUE(fs::exists(repo() / "new.txt"));
  // Apply kept the stash and put both changes back. They have to be cleared away first, because
  // git will not restore an untracked file over one that exists.
  test::sh(repo(), "git checkout -q -- a.txt && rm new.txt");
  ASSERT_TRUE(run(repo(), R"({"op":"stashPop","index":0})"));
  EXPECT_TRUE(read_stashes(repo())->empty());
  EXPECT_FALSE(run(repo(), R"({"op":"stashDrop","index":3})"));
  // A blank message makes a lightweight tag. The next one has a text, trimmed to "Release", and
  // becomes an annotated tag.
  ASSERT_TRUE(run(repo(), R"({"op":"tagCreate","name":"light","message":"   "})"));
  ASSERT_TRUE(run(repo(), R"({"op":"tagCreate","name":"heavy","target":"HEAD","message":" Release "})"));
  auto tags = read_tags(repo());
  ASSERT_EQ(tags->size(), 2u);
  std::string head = test::rev_parse(repo(), "HEAD");
  for (const auto& tag : *tags) {
    // An annotated tag is an object of its own with its own hash. The list must give the commit it
    // points to, the same as for the lightweight one.
    EXPECT_EQ(tag.sha, head);
    EXPECT_EQ(tag.annotated, tag.name == "heavy");
    if (tag.annotated) {
      EXPECT_EQ(tag.message, "Release");
    }
  }
  ASSERT_TRUE(run(repo(), R"({"op":"tagDelete","name":"light"})"));
  EXPECT_EQ(read_tags(repo())->size(), 1u);
}

class GitRemoteOps : public ::testing::Test {
 protected:
  // The bare repository is cloned from the seed and both working clones from it, so they start at
  // the same commit with it as origin.
  void SetUp() override {
    test::make_repo(dir_.path() / "seed");
    test::sh(dir_.path(),
             "git clone -q --bare seed remote.git && git clone -q remote.git mine && "
             "git clone -q remote.git theirs");
  }
  fs::path mine() const { return dir_.path() / "mine"; }
  fs::path theirs() const { return dir_.path() / "theirs"; }
  TempDir dir_;
};

TEST_F(GitRemoteOps, PushPullAndRejection) {
  // The other clone pushes first. The commit in mine then has a different parent from the remote's
  // new tip, and the push cannot fast-forward.
  test::sh(theirs(), "echo t > t.txt && git add t.txt && git commit -qm theirs && git push -q");
  test::sh(mine(), "echo m > m.txt && git add m.txt && git commit -qm mine");
  auto rejected = run(mine(), R"({"op":"push"})");
  ASSERT_FALSE(rejected);
  // Only the first line is compared; whatever follows it is left open.
  EXPECT_EQ(rejected.error().substr(0, rejected.error().find('\n')),
            "Push of main rejected: the remote has commits you don't have. Pull, then push again.");
  // Until this fetch, origin/main in this clone is still the old commit and the branch would not
  // count as behind.
  ASSERT_TRUE(run(mine(), R"({"op":"fetch","prune":true})"));
  auto branches = read_branches(mine());
  ASSERT_TRUE(branches) << branches.error();
  auto main = std::find_if(branches->begin(), branches->end(), [](const BranchInfo& b) { return b.name == "main"; });
  ASSERT_NE(main, branches->end());
  EXPECT_TRUE(main->current);
  EXPECT_EQ(main->upstream, "origin/main");
  EXPECT_EQ(main->ahead, 1u);
  EXPECT_EQ(main->behind, 1u);
  // origin/HEAD is only a pointer to the remote's default branch, so it must not be listed as a
  // branch.
  EXPECT_FALSE(
      std::any_of(branches->begin(), branches->end(), [](const BranchInfo& b) { return b.name == "origin/HEAD"; }));
  // Rebasing puts the local commit on top of the fetched one, which lets the second push through.
  ASSERT_TRUE(run(mine(), R"({"op":"pull","rebase":true})"));
  auto pushed = run(mine(), R"({"op":"push"})");
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_NE(pushed->find("refs/heads/main"), std::string::npos);
}

TEST_F(GitRemoteOps, PublishingBranchesAndTags) {
  // A second remote on the same repository makes the choice matter: publishing without naming a
  // remote has to pick origin.
  test::sh(mine(), "git remote add upstream ../remote.git && git checkout -qb topic");
  EXPECT_EQ(run(mine(), R"({"op":"push","branch":"topic"})").error(),
            "topic has no upstream branch on a remote; publish it first");
  ASSERT_TRUE(run(mine(), R"({"op":"push","setUpstream":true})"));  // to origin, the current branch
  EXPECT_EQ(test::sh(mine(), "git rev-parse --abbrev-ref topic@{upstream}"), "origin/topic\n");
  // The shell reads && and || from left to right with equal weight. The first --set-upstream-to
  // fails since topic2 does not exist yet, so the part after || creates it and tries again. In the
  // end topic2 follows origin/topic and is one commit ahead of it.
  test::sh(mine(),
           "git checkout -q main && git branch -q --set-upstream-to=origin/topic topic2 2>/dev/null || "
           "git branch -q topic2 && git branch -q --set-upstream-to=origin/topic topic2 && "
           "git checkout -q topic2 && echo x > x.txt && git add x.txt && git commit -qm x && git checkout -q main");
  ASSERT_TRUE(run(mine(), R"({"op":"push","branch":"topic2"})"));  // onto its upstream, topic
  EXPECT_EQ(test::sh(dir_.path() / "remote.git", "git rev-parse topic"), test::sh(mine(), "git rev-parse topic2"));
  ASSERT_TRUE(run(mine(), R"({"op":"tagCreate","name":"v1"})"));
  ASSERT_TRUE(run(mine(), R"({"op":"tagPush","remote":"origin","name":"v1"})"));
  EXPECT_EQ(test::sh(dir_.path() / "remote.git", "git tag"), "v1\n");
  ASSERT_TRUE(run(mine(), R"({"op":"tagDeleteRemote","remote":"origin","name":"v1"})"));
  EXPECT_EQ(test::sh(dir_.path() / "remote.git", "git tag"), "");
  ASSERT_TRUE(run(mine(), R"({"op":"remoteBranchDelete","remote":"origin","branch":"topic"})"));
  // The local topic branch still names origin/topic as its upstream, but that ref no longer
  // exists, which is what the gone flag reports.
  ASSERT_TRUE(run(mine(), R"({"op":"fetch","prune":true,"remote":"origin"})"));
  auto branches = read_branches(mine());
  auto topic = std::find_if(branches->begin(), branches->end(), [](const BranchInfo& b) { return b.name == "topic"; });
  ASSERT_NE(topic, branches->end());
  EXPECT_TRUE(topic->gone);
}

TEST_F(GitOps, RemoteListChanges) {
  test::make_repo(repo());
  EXPECT_EQ(run(repo(), R"({"op":"push","setUpstream":true})").error(), "no remote configured");
  EXPECT_EQ(run(repo(), R"({"op":"remoteAdd","name":".x","url":"u"})").error(), "invalid remote name: .x");
  // A URL that starts with a dash could be taken for an option by git, so it is refused.
  EXPECT_EQ(run(repo(), R"({"op":"remoteAdd","name":"x","url":"--upload-pack=evil"})").error(), "invalid URL");
  // Spaces around the URL are trimmed, but the one inside it belongs to the path and stays.
  ASSERT_TRUE(run(repo(), R"({"op":"remoteAdd","name":"spaced","url":"  /tmp/a b  "})"));
  auto remotes = read_remote_list(repo());
  ASSERT_TRUE(remotes);
  ASSERT_EQ(remotes->size(), 1u);
  EXPECT_EQ(remote_json(remotes->back()).dump(), R"({"name":"spaced","fetchUrl":"/tmp/a b","pushUrl":"/tmp/a b"})");
  ASSERT_TRUE(run(repo(), R"({"op":"remoteRename","from":"spaced","to":"gone"})"));
  ASSERT_TRUE(run(repo(), R"({"op":"remoteRemove","name":"gone"})"));
  EXPECT_TRUE(read_remote_list(repo())->empty());
}

TEST(GitListsParse, BranchesRemotesAndStashes) {
  using namespace std::string_literals;
  // The fields are ref, hash, upstream, tracking state, current mark, date and subject, split by
  // NULs. The literal is cut after a NUL when a digit follows, because "\0" and "1" in one piece
  // would read as a single octal escape. The s at the end makes it a std::string that keeps the
  // NULs.
  std::string refs =
      "refs/remotes/team/a/fix\0"
      "1\0\0\0 \0"
      "5\0fix\n"
      "refs/remotes/origin/HEAD\0"
      "2\0\0\0 \0"
      "5\0x\n"
      "refs/heads/main\0"
      "3\0origin/main\0ahead 3, behind 2\0*\0"
      "7\0subject\n"
      "refs/heads/old\0"
      "4\0origin/old\0gone\0 \0bad\0s\n"
      "refs/remotes/gone/x\0"
      "5\0\0\0 \0"
      "1\0s\n"
      "refs/tags/v1\0"
      "6\0\0\0 \0"
      "1\0s\n"
      "short\0\0\0\0\0\0\n"s;
  // Both team and team/a fit the first ref, and the longer name must win. Of the seven lines,
  // origin/HEAD, the tag and the short line are dropped, which leaves four.
  auto branches = parse_branches(refs, {"team", "team/a", "origin"});
  ASSERT_EQ(branches.size(), 4u);
  EXPECT_EQ(branches[0].remote, "team/a");
  EXPECT_EQ(branches[0].name, "team/a/fix");
  EXPECT_EQ(branch_json(branches[1]).dump(),
            R"({"name":"main","fullName":"refs/heads/main","remote":null,"isRemote":false,"current":true,"sha":"3",)"
            R"("upstream":"origin/main","ahead":3,"behind":2,"gone":false,"date":7,"subject":"subject"})");
  EXPECT_TRUE(branches[2].gone);
  // The date field is "bad", and a date that is not a number reads as 0 without losing the branch.
  EXPECT_EQ(branches[2].date, 0);
  // No remote called gone is in the list passed in, so the part before the first slash is used.
  EXPECT_EQ(branches[3].remote, "gone");
  // Covers a line ending in CRLF, separate fetch and push URLs, a remote with only a fetch line,
  // whose URL then serves for push as well, and a line without a tab, which is skipped.
  auto remotes = read_remotes("origin\thttps://a (fetch)\r\norigin\tssh://b (push)\nx\t/p q (fetch)\nbad line\n");
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0].push_url, "ssh://b");
  EXPECT_EQ(remotes[1].push_url, "/p q");
  // The literals are split after a separator because a hex escape has no fixed length: "\x1f"
  // followed directly by "10" would be read as one longer escape.
  auto stashes = parse_stashes(
      "stash@{0}\x1f"
      "s0\x1f"
      "10\x1fWIP on main: abc123 subject\n"
      "stash@{1}\x1f"
      "s1\x1fx\x1fOn main: msg: with colon\n"
      "odd\x1f"
      "s2\x1f"
      "1\x1fsomething else\n"
      "stash@{3}\x1f"
      "s3\x1f"
      "1\x1fOn main\n"
      "short\x1fline\n");
  // The fifth line has only two fields and is dropped.
  ASSERT_EQ(stashes.size(), 4u);
  EXPECT_EQ(stash_json(stashes[0]).dump(),
            R"({"index":0,"name":"stash@{0}","sha":"s0","date":10,"message":"abc123 subject","branch":"main"})");
  // Only the first colon ends the branch name; later ones belong to the message.
  EXPECT_EQ(stashes[1].message, "msg: with colon");
  EXPECT_EQ(stashes[1].date, 0);
  // "odd" holds no number in braces, so the index comes from the position in the list.
  EXPECT_EQ(stashes[2].index, 2u);
  EXPECT_FALSE(stashes[2].branch);
  // Without a colon there is no branch to read, and what follows "On" is kept as the message.
  EXPECT_EQ(stashes[3].message, "main");
  EXPECT_FALSE(stashes[3].branch);
  // For an annotated tag the hash is taken from the fourth field, the commit, and not from the
  // third, the tag object. The empty date gives 0 and the extra field at the end is ignored.
  auto tag = parse_tag_line("v1\0tag\0obj\0commit\0\0msg\0extra"s);
  EXPECT_EQ(tag_json(*tag).dump(), R"({"name":"v1","sha":"commit","annotated":true,"date":0,"message":"msg"})");
  // Three fields are too few for a tag, so there is no result.
  EXPECT_FALSE(parse_tag_line("v1\0commit\0x"s));
}

}  // namespace
}  // namespace q7::git
