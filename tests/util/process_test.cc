/*
 * Runs real child processes through the process helpers and checks what comes back: both captured
 * streams, the exit code, the time-out flag and the error text. A run_process case fills a
 * ProcessSpec, runs it to the end and reads the result; a program that cannot be found is an
 * error, while a non-zero exit is still a value. The spawn_detached test has no result to read, so
 * it looks through /proc for children left behind.
 */
#include "util/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_env.h"

namespace q7 {
namespace {

TEST(RunProcess, PassesArgumentsWithoutAShell) {
  ProcessSpec spec;
  // printf repeats its format while arguments remain, so three arguments give three pieces ending
  // in "|"; a shell would have expanded $HOME and run the echo.
  spec.argv = {"printf", "%s|", "a b", "$HOME", "; echo injected"};
  auto out = run_process(spec);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->out, "a b|$HOME|; echo injected|");
}

TEST(RunProcess, EnvironmentWorkingFolderInputAndBothStreams) {
  test::TempDir dir;
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "pwd; echo \"$Q7_X\"; cat; echo err >&2; exit 3"};
  spec.cwd = dir.path();
  spec.env_set = {{"Q7_X", "value"}};
  // cat sends this straight back, so input must be fed while output is read, or both sides would
  // wait on full pipes.
  spec.stdin_data = std::string(200000, 'i');  // larger than a pipe buffer
  auto out = run_process(spec);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, dir.path().string() + "\nvalue\n" + std::string(200000, 'i'));
  EXPECT_EQ(out->err, "err\n");
}

TEST(RunProcess, LargeOutputOnBothPipesDoesNotBlock) {
  ProcessSpec spec;
  // Reading either pipe to its end before touching the other would hang here.
  spec.argv = {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"};
  auto out = run_process(spec);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.size(), 300000u);
  EXPECT_EQ(out->err.size(), 300000u);
}

TEST(RunProcess, TimeOutKillsTheWholeGroup) {
  test::TempDir dir;
  ProcessSpec spec;
  // The grandchild would write the file after the time limit if it survived the kill.
  spec.argv = {"sh", "-c", "(sleep 1; touch survived) & sleep 30"};
  spec.cwd = dir.path();
  spec.timeout = std::chrono::milliseconds(200);
  auto out = run_process(spec);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->success());
  ::sleep(2);
  // The file was due after about one second, and the wait has passed that.
  EXPECT_FALSE(std::filesystem::exists(dir / "survived"));
}

TEST(RunProcess, MissingProgramIsAnError) {
  ProcessSpec spec;
  spec.argv = {"q7-no-such-program"};
  auto out = run_process(spec);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "program not found: q7-no-such-program");
}

TEST(FindProgram, SkipsEmptyEntriesAndNonExecutables) {
  test::TempDir dir;
  test::write_text(dir / "tool", "#!/bin/sh\n");
  EXPECT_FALSE(find_program("tool", "::" + dir.path().string()));
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  EXPECT_EQ(find_program("tool", "::" + dir.path().string()), dir / "tool");
}

}  // namespace
}  // namespace q7

namespace {
// Children of this process that have exited but were never collected.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) continue;
    // The command name sits in parentheses and may hold spaces or ")" itself, so the last one
    // counts: "12 (a) b) Z 7" leaves "Z 7".
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}
}  // namespace

TEST(SpawnDetached, FinishedChildrenAreCollected) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q7::spawn_detached({"/bin/true"}).has_value());
  // Give the children time to exit; then none may stay behind uncollected.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int tries = 0; tries < 150 && zombie_children() > 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(zombie_children(), 0);
}
