/*
 * Tests running git as a child process, and the functions that turn its output into messages. The
 * `GitRunnerText` tests work on strings alone. The `GitRunnerRepo` tests start real git in a new
 * repository and use hooks and filter drivers that leave a file behind, so whether that file
 * exists tells whether the program was started. Much depends on the mode: a run without one is a
 * read run, which must start neither hooks nor the repository's filter drivers, while `kWrite`
 * lets them run. Setup commands go through `test::sh` and not through the runner under test.
 */
#include "git/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixture.h"
#include "support/test_env.h"

namespace q7::git {
namespace {

using q7::test::TempDir;
using q7::test::write_text;
namespace fs = std::filesystem;

TEST(GitRunnerText, SubcommandSkipsConfigPairs) {
  // `-c` takes the next argument with it, so `a=b` is not mistaken for the subcommand. If nothing
  // follows, the result is empty. An empty first argument also gives an empty result; the search
  // doesn't go on to `x`.
  struct Case {
    std::vector<std::string> args;
    std::string sub;
  } cases[] = {
      {{"-c", "a=b", "push", "origin"}, "push"}, {{"-c"}, ""},    {{}, ""},
      {{"--no-pager", "status"}, "status"},      {{"", "x"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(git_subcommand(c.args), c.sub);
}

TEST(GitRunnerText, ErrorTextDropsHintsAndBlankLines) {
  // Blanks and the carriage return at the end of a line go too, and a line of blanks counts as
  // empty.
  EXPECT_EQ(git_error_text("error: bad thing  \r\nhint: try this\n\n  \nfatal: stop\n"),
            "error: bad thing\nfatal: stop");
  // Empty text is a possible result; a failed run then reports its exit code instead, as
  // `FailureTextsFromStderrOrExitCode` shows.
  EXPECT_EQ(git_error_text("hint: only\n\n"), "");
  // A progress line git redrew in place is shown as it ended, plain.
  EXPECT_EQ(git_error_text("Updating files:  50% (1/2)\rUpdating files: 100% (2/2)\x1b[K\rUpdating files: 100% "
                           "(2/2), done.\x1b[K\nSwitched to branch 'main'\n"),
            "Updating files: 100% (2/2), done.\nSwitched to branch 'main'");
}

TEST(GitRunnerText, PushRejectionsNameTheRefAndTheReason) {
  // Fields are separated by tabs: a flag, `from:to`, and a summary. Only lines flagged `!` are
  // rejections. The name shown is the destination without its `refs/heads/` or `refs/tags/`, so
  // `a` pushed to `b` is reported as `b`. A reason without a text of its own is passed on as it
  // stands: `(non-fetch-first)` must not be taken for `(fetch first)`.
  std::string report =
      "To /tmp/remote\n"
      "!\trefs/heads/main:refs/heads/main\t[rejected] (non-fetch-first)\n"
      "!\trefs/heads/main:refs/heads/main\t[rejected] (non-fast-forward)\n"
      "!\trefs/heads/a:refs/heads/b\t[rejected] (stale info)\n"
      "!\trefs/tags/v1:refs/tags/v1\t[rejected] (fetch first)\n"
      "!\tx\t[remote rejected]\n"
      "=\trefs/heads/c:refs/heads/c\t[up to date]\n"
      "Done\n";
  EXPECT_EQ(*push_rejections(report),
            "Push of main rejected: [rejected] (non-fetch-first)\n"
            "Push of main rejected: the remote has commits you don't have. Pull, then push again.\n"
            "Push of b rejected: the remote branch changed since your last fetch. Fetch and check it, then push "
            "again.\n"
            "Push of v1 rejected: the remote has commits you don't have. Pull, then push again.\n"
            "Push of x rejected: [remote rejected]");
  // Without a rejection there is no value at all, not an empty string.
  EXPECT_FALSE(push_rejections("=\trefs/heads/c:refs/heads/c\t[up to date]\n"));
}

TEST(GitRunnerText, TimeoutTextsByModeAndSubcommand) {
  // A read run gets the short text. The others name what may be waiting for input, and of the two
  // write commands here only `commit` mentions signing.
  EXPECT_EQ(timeout_text(GitMode::kRead, {"status"}), "git status timed out");
  EXPECT_EQ(timeout_text(GitMode::kWrite, {"commit", "-m", "x"}),
            "git commit timed out waiting for input \u2014 a hook or commit signing (e.g. a GPG pinentry prompt) may "
            "need a terminal. Run `git commit` in the Terminal to see it.");
  EXPECT_EQ(timeout_text(GitMode::kNetwork, {"push"}),
            "git push timed out \u2014 the remote, a credential helper or a hook (e.g. pre-push) may be waiting for "
            "input. Run `git push` in the Terminal to see it.");
  EXPECT_EQ(timeout_text(GitMode::kWrite, {"checkout"}),
            "git checkout timed out \u2014 a hook may be waiting for input. Run `git checkout` in the Terminal to see "
            "it.");
}

TEST(GitRunnerText, FilterGuardTurnsOffLocalDriversOnly) {
  using namespace std::string_literals;
  auto no_lfs = [] { return false; };
  auto with_lfs = [] { return true; };
  // A record is a scope, a NUL, then the key, a line break and the value, and another NUL. The `s`
  // suffix matters: without it the string would end at the first NUL.
  std::string probe = "global\0filter.g.clean\ncat\0local\0filter.foo.clean\nrun-me\0"s;
  auto options = filter_guard_options(probe, no_lfs);
  ASSERT_TRUE(options);
  // The repository sets only `clean`, yet the four settings of the driver are overridden together.
  // `required=false` is needed because git treats a required filter without a command as an error.
  // The driver from the global scope is left alone.
  EXPECT_EQ(*options, (std::vector<std::string>{"-c", "filter.foo.clean=", "-c", "filter.foo.smudge=", "-c",
                                                "filter.foo.process=", "-c", "filter.foo.required=false"}));
  std::string lfs =
      "local\0filter.lfs.clean\ngit-lfs clean -- %f\0local\0filter.lfs.smudge\ngit-lfs smudge -- %f\0"
      "local\0filter.lfs.process\ngit-lfs filter-process\0local\0filter.lfs.required\ntrue\0"s;
  // The usual LFS commands stay on when LFS is available, so no options are needed.
  EXPECT_TRUE(filter_guard_options(lfs, with_lfs)->empty());
  // Without LFS the driver is turned off like any other: four settings, each a `-c` and its value,
  // make 8 arguments.
  EXPECT_EQ(filter_guard_options(lfs, no_lfs)->size(), 8u);
  // One differing command, here from the worktree scope, is enough to turn the driver off even
  // though LFS is available.
  EXPECT_EQ(filter_guard_options(lfs + "worktree\0filter.lfs.clean\nevil\0"s, with_lfs)->size(), 8u);
  // `-c` splits its argument at the first `=`, so `filter.a=b.clean=` would set `filter.a` and
  // leave the driver on. Hence an error in place of options.
  EXPECT_EQ(filter_guard_options("local\0filter.a=b.clean\nx\0"s, no_lfs).error(),
            "the repository configures a filter driver q7 cannot disable safely (a=b)");
}

// Gives a test its own repository, one level below the temporary folder. Hooks and filters can
// then write to `../` without changing the working tree that git looks at.
class GitRunnerRepo : public ::testing::Test {
 protected:
  void SetUp() override { test::make_repo(repo()); }
  fs::path repo() const { return dir_.path() / "repo"; }
  TempDir dir_;
};

TEST_F(GitRunnerRepo, StdoutCapKeepsExactlyTheCap) {
  test::sh(repo(), "printf 0123456789 > ten && printf 0123456789A > eleven");
  // Stores a file as a blob and returns its id. The last character cut off is the line break that
  // git prints after the id.
  auto blob = [&](const char* name) {
    std::string id = test::sh(repo(), std::string("git hash-object -w ") + name);
    return id.substr(0, id.size() - 1);
  };
  GitRunOptions capped;
  capped.max_stdout = 10;
  auto ten = git_run(repo(), {"cat-file", "-p", blob("ten")}, capped);
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->stdout_bytes, "0123456789");
  // Output of exactly the cap is complete. The runner has to find out whether anything follows the
  // tenth byte before it may set `truncated`.
  EXPECT_FALSE(ten->truncated);
  auto eleven = git_run(repo(), {"cat-file", "-p", blob("eleven")}, capped);
  // Reaching the cap is still a success; callers must look at `truncated` to know that bytes are
  // missing.
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->stdout_bytes, "0123456789");
  EXPECT_TRUE(eleven->truncated);
}

TEST_F(GitRunnerRepo, FailureTextsFromStderrOrExitCode) {
  auto bad = git_stdout(repo(), {"rev-parse", "--verify", "nope^{commit}"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "fatal: Needed a single revision");
  // A hook that prints only hints and fails: nothing to show but the exit code.
  test::sh(repo(),
           "printf '#!/bin/sh\\necho \"hint: nothing\" >&2\\nexit 1\\n' > .git/hooks/pre-commit && "
           "chmod +x .git/hooks/pre-commit");
  // The mode matters: a read run wouldn't start the hook, and the commit would succeed.
  auto commit = git_run(repo(), {"commit", "--allow-empty", "-m", "x"}, {.mode = GitMode::kWrite});
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error(), "git commit failed (exit code 1)");
  // Accepted exit codes count as success.
  auto differ = git_run(repo(), {"diff", "--no-index", "--", "/dev/null", "a.txt"}, {.ok_codes = {1}});
  // `git diff --no-index` exits with 1 when the files differ, which would count as a failure
  // without `ok_codes`.
  ASSERT_TRUE(differ) << differ.error();
  EXPECT_NE(differ->stdout_bytes.find("+one"), std::string::npos);
}

TEST_F(GitRunnerRepo, StandardErrorIsCutAt256KiB) {
  test::sh(repo(),
           "printf '#!/bin/sh\\nhead -c 300000 /dev/zero | tr \"\\\\0\" x >&2\\nexit 1\\n' > "
           ".git/hooks/pre-commit && chmod +x .git/hooks/pre-commit");
  auto commit = git_run(repo(), {"commit", "--allow-empty", "-m", "x"}, {.mode = GitMode::kWrite});
  ASSERT_FALSE(commit);
  // The hook writes 300000 bytes without a line break, so the error is one line cut at the cap of
  // 262144 and the remaining 37856 bytes are dropped.
  EXPECT_EQ(commit.error(), std::string(kStderrCap, 'x'));
}

TEST_F(GitRunnerRepo, ReadRunsStartNoHooksFromTheRepository) {
  // Hooks in .git/hooks and in a folder literally named NUL (the null device's name elsewhere) that the
  // repository points core.hooksPath at.
  std::string hook = "#!/bin/sh\ntouch hook-ran\n";
  for (const char* folder : {".git/hooks", "NUL"}) {
    write_text(repo() / folder / "pre-commit", hook);
    fs::permissions(repo() / folder / "pre-commit", fs::perms::owner_all);
  }
  // `commit` is used in a read run because it is a command that would start `pre-commit`. The run
  // still makes its commit; only the hook is left out.
  auto read = git_run(repo(), {"commit", "--allow-empty", "-m", "read"});
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(fs::exists(repo() / "hook-ran"));
  // A relative hooks path is taken from the folder where the hook runs, here the top of the
  // working tree, so this names the real folder `NUL` made above.
  test::sh(repo(), "git config core.hooksPath NUL");
  ASSERT_TRUE(git_run(repo(), {"commit", "--allow-empty", "-m", "read"}));
  EXPECT_FALSE(fs::exists(repo() / "hook-ran"));
  // The same command as a write run does start the configured hook.
  ASSERT_TRUE(git_run(repo(), {"commit", "--allow-empty", "-m", "write"}, {.mode = GitMode::kWrite}));
  // This also shows that the hook works, without which the two checks for a missing file would
  // prove nothing.
  EXPECT_TRUE(fs::exists(repo() / "hook-ran"));
}

TEST_F(GitRunnerRepo, ReadRunsStartNoFilterDriverOfTheRepository) {
  // The driver leaves `clean-ran` next to the repository and passes the content through. Git would
  // run it for `git diff`, because `a.txt` has changed and must be converted for the comparison.
  test::sh(repo(),
           "git config filter.foo.clean 'sh -c \"touch ../clean-ran; cat\"' && "
           "echo 'a.txt filter=foo' > .gitattributes && echo two >> a.txt");
  auto diff = git_run(repo(), {"diff"});
  ASSERT_TRUE(diff) << diff.error();
  // Turning the driver off must not break the command: the change is still in the diff.
  EXPECT_NE(diff->stdout_bytes.find("+two"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "clean-ran"));
  test::sh(repo(), "git config filter.a=b.clean cat");
  EXPECT_EQ(git_run(repo(), {"status"}).error(),
            "the repository configures a filter driver q7 cannot disable safely (a=b)");
  // A write run doesn't turn drivers off, so a name that can't be overridden is no obstacle to it.
  EXPECT_TRUE(git_run(repo(), {"status"}, {.mode = GitMode::kWrite}));
}

TEST_F(GitRunnerRepo, KeptFilterAnswerFollowsEveryConfigFile) {
  // The filter probe's answer is kept while the configuration files look unchanged; files older than a few
  // seconds are kept, so each case ages them, reads once (answer kept: no drivers), then configures a driver
  // and reads again with the same kept answers.
  const std::string driver = "'sh -c \"touch ../clean-ran; cat\"'";
  // The `true` at the end keeps the exit code at 0 when the last file in the list doesn't exist
  // and its test fails.
  const std::string age =
      "for f in .git/config .git/config.worktree .git/HEAD ../extra.cfg \"$HOME/.gitconfig\" "
      "\"${XDG_CONFIG_HOME:-$HOME/.config}/git/config\"; do [ -e \"$f\" ] && touch -d '-1 hour' \"$f\"; done; true";
  // `before` runs ahead of the first read and `change` after it. An included path counts from the
  // file that includes it: `../../extra.cfg` in `.git/config` is the file the shell reaches as
  // `../extra.cfg`. The condition `gitdir:/` matches a repository anywhere, since git extends a
  // pattern ending in a slash to everything below it.
  struct Case {
    std::string name, before, change;
  } cases[] = {
      {"local", "", "git config filter.foo.clean " + driver},
      {"worktree", "git config extensions.worktreeConfig true", "git config --worktree filter.foo.clean " + driver},
      {"included", "git config include.path ../../extra.cfg && : > ../extra.cfg",
       "git config -f ../extra.cfg filter.foo.clean " + driver},
      {"conditional include", "git config includeIf.gitdir:/.path \"$PWD/../extra.cfg\" && : > ../extra.cfg",
       "git config -f ../extra.cfg filter.foo.clean " + driver},
  };
  for (const auto& c : cases) {
    // A folder per case, so that settings from one case can't reach the next.
    TempDir dir;
    fs::path repo = dir.path() / "repo";
    test::make_repo(repo);
    test::sh(repo, "echo 'a.txt filter=foo' > .gitattributes && echo two >> a.txt" +
                       (c.before.empty() ? "" : " && " + c.before) + " && " + age);
    // Both runs get a pointer to this same object; with a new one for the second run, no kept
    // answer would be tested.
    FilterProbeCache probes;
    ASSERT_TRUE(git_run(repo, {"diff"}, {.probes = &probes})) << c.name;
    test::sh(repo, c.change);
    auto diff = git_run(repo, {"diff"}, {.probes = &probes});
    ASSERT_TRUE(diff) << c.name << ": " << diff.error();
    EXPECT_NE(diff->stdout_bytes.find("+two"), std::string::npos) << c.name;
    // If the kept answer were used after the change, the new driver would not be turned off and
    // this file would exist.
    EXPECT_FALSE(fs::exists(dir.path() / "clean-ran")) << c.name;
  }
}

TEST_F(GitRunnerRepo, CallerEnvironmentCannotRedirectGit) {
  ::setenv("GIT_DIR", "/nonexistent", 1);
  ::setenv("GIT_WORK_TREE", "/", 1);
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", "core.bare", 1);
  ::setenv("GIT_CONFIG_VALUE_0", "true", 1);
  ::setenv("Q7_CONTROL_TOKEN", "secret-token", 1);
  // With the variables passed on, git would look for its repository in `/nonexistent` and fail.
  auto top = git_stdout(repo(), {"rev-parse", "--show-toplevel"});
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  ::unsetenv("GIT_CONFIG_COUNT");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(*top, fs::canonical(repo()).string() + "\n");
  test::sh(repo(),
           "printf '#!/bin/sh\\nenv > ../hook-env\\n' > .git/hooks/pre-commit && "
           "chmod +x .git/hooks/pre-commit");
  // `Q7_CONTROL_TOKEN` must still be set in this process here, or its absence from the hook's
  // environment would mean nothing.
  ASSERT_TRUE(git_run(repo(), {"commit", "--allow-empty", "-m", "x"}, {.mode = GitMode::kWrite}));
  std::string env = q7::test::read_text(dir_.path() / "hook-env");
  EXPECT_EQ(env.find("secret-token"), std::string::npos);
  // `LC_ALL=C` keeps git's messages untranslated, which the comparisons with its error texts rely
  // on. `GIT_TERMINAL_PROMPT=0` makes git fail where it would ask for credentials on a terminal.
  EXPECT_NE(env.find("LC_ALL=C"), std::string::npos);
  EXPECT_NE(env.find("GIT_TERMINAL_PROMPT=0"), std::string::npos);
}

// Waits up to about two seconds (200 rounds of 10 ms) for a process to end, as a kill doesn't take
// effect at once. Signal 0 sends nothing and only asks whether the process can be reached.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name, which is in parentheses and may contain some
    // itself, so the last `)` is the one to look for. In `123 (sleep) Z 1` the letter is two
    // places after it. A zombie counts as gone: it has ended and only waits to be reaped, though
    // `kill` still finds it.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(GitRunnerRepo, TimeOutKillsTheHookAndEverythingItStarted) {
  // The hook starts a process of its own, notes its id and waits for it, so killing git alone
  // would leave `sleep` running.
  test::sh(repo(),
           "printf '#!/bin/sh\\nsleep 30 &\\necho $! > ../sleep-pid\\nwait\\n' > .git/hooks/pre-commit && "
           "chmod +x .git/hooks/pre-commit");
  // Long enough for git to reach the hook on a busy machine.
  GitRunOptions options{.mode = GitMode::kWrite, .time_limit = std::chrono::milliseconds(1500)};
  auto started = std::chrono::steady_clock::now();
  auto commit = git_run(repo(), {"commit", "--allow-empty", "-m", "x"}, options);
  ASSERT_FALSE(commit);
  // The limit is 1.5 seconds and the `sleep` lasts 30, so staying below 5 shows that the runner
  // didn't wait for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(commit.error(), timeout_text(GitMode::kWrite, {"commit"}));
  std::string pid_text = q7::test::read_text(dir_.path() / "sleep-pid");
  // Checked before `std::stoi`, which throws on empty text.
  ASSERT_FALSE(pid_text.empty()) << "the hook did not start in time";
  pid_t sleeper = std::stoi(pid_text);
  EXPECT_TRUE(process_gone(sleeper));
}

}  // namespace
}  // namespace q7::git
