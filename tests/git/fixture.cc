/*
 * Builds the git repositories the tests work on by running shell scripts. The script runner sets
 * up git's environment first, so repositories made through these helpers share one identity and
 * one first branch, whichever helper a test calls first.
 */
#include "fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/test_env.h"
#include "util/process.h"

namespace q7::git::test {

void hermetic_git() {
  static bool done = false;
  if (done) return;
  done = true;
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Ada Tester", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "ada@example.test", 1);
  ::setenv("GIT_COMMITTER_NAME", "Ada Tester", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "ada@example.test", 1);
  // HOME must already be set to the sandbox, because its .gitconfig is written here.
  const char* home = ::getenv("HOME");
  q7::test::write_text(std::filesystem::path(home) / ".gitconfig",
                       "[init]\n\tdefaultBranch = main\n[user]\n\tname = Ada Tester\n\temail = ada@example.test\n"
                       "[commit]\n\tgpgsign = false\n[advice]\n\tdetachedHead = false\n"
                       "[protocol \"file\"]\n\tallow = always\n");
}

std::string sh(const std::filesystem::path& dir, const std::string& script) {
  hermetic_git();
  std::filesystem::create_directories(dir);
  ProcessSpec spec;
  // With -e the script stops at its first failing command, so a later success cannot hide it.
  spec.argv = {"sh", "-ec", script};
  spec.cwd = dir;
  auto out = run_process(spec);
  EXPECT_TRUE(out && out->success()) << script << "\n" << (out ? out->err : out.error().message);
  return out ? out->out : "";
}

void make_repo(const std::filesystem::path& dir, bool empty) {
  sh(dir, "git init -q .");
  if (!empty) sh(dir, "echo one > a.txt && git add a.txt && git commit -qm 'first commit'");
}

std::string rev_parse(const std::filesystem::path& dir, const std::string& rev) {
  // git ends the id with a newline, which would break a command line built from it.
  std::string out = sh(dir, "git rev-parse '" + rev + "'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace q7::git::test
