// The walk up the process tree for q7's variables: the rules on a /proc laid out by the test, then the real
// tree with the real `q7` between a shell that has the variables and an environment cleared on the way.
#include "control/ancestor_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_env.h"
#include "util/process.h"

namespace q7::control {
namespace {

namespace fs = std::filesystem;

struct FakeProcess {
  pid_t pid;
  pid_t parent;
  std::string uids;                    // "real effective saved fs"
  std::optional<std::string> environ;  // NUL-separated; none: unreadable
};

void lay_out(const fs::path& proc, const std::vector<FakeProcess>& processes) {
  for (const FakeProcess& p : processes) {
    const fs::path dir = proc / std::to_string(p.pid);
    q7::test::write_text(dir / "status",
                         "Name:\tx\nPPid:\t" + std::to_string(p.parent) + "\nUid:\t" + p.uids + "\nGid:\t0\t0\t0\t0\n");
    q7::test::write_text(dir / "comm", "prog" + std::to_string(p.pid) + "\n");
    if (p.environ) {
      q7::test::write_text(dir / "environ", *p.environ);
    } else {
      fs::create_directories(dir / "environ");  // reading it fails, as for an undumpable process
    }
  }
}

std::string env_bytes(std::initializer_list<std::string> entries) {
  std::string out;
  for (const auto& entry : entries) out += entry + '\0';
  return out;
}

TEST(AncestorEnv, NearestSameUserSameHomeAncestorWithTheVariables) {
  const std::string link = "Q7_CONTROL_SOCKET=tcp:127.0.0.1:9";
  const std::string home = "HOME=/h";
  struct Case {
    const char* name;
    std::vector<FakeProcess> tree;  // the first is where the walk starts
    std::optional<pid_t> found;
  };
  const Case cases[] = {
      {"the parent itself", {{10, 1, "7\t7\t7\t7", env_bytes({home, link, "Q7_CONTROL_TOKEN=t"})}}, 10},
      {"through a parent without them",
       {{10, 11, "7\t7\t7\t7", env_bytes({home})}, {11, 1, "7\t7\t7\t7", env_bytes({home, link})}},
       11},
      {"an unreadable parent is passed over",
       {{10, 11, "7\t7\t7\t7", std::nullopt}, {11, 1, "7\t7\t7\t7", env_bytes({home, link})}},
       11},
      {"the nearest wins",
       {{10, 11, "7\t7\t7\t7", env_bytes({home, "Q7_TERMINAL=1"})}, {11, 1, "7\t7\t7\t7", env_bytes({home, link})}},
       10},
      {"another real uid stops it",
       {{10, 11, "0\t7\t7\t7", env_bytes({home})}, {11, 1, "7\t7\t7\t7", env_bytes({home, link})}},
       std::nullopt},
      {"another effective uid stops it", {{10, 1, "7\t0\t7\t7", env_bytes({home, link})}}, std::nullopt},
      {"another home stops it",
       {{10, 11, "7\t7\t7\t7", env_bytes({"HOME=/other"})}, {11, 1, "7\t7\t7\t7", env_bytes({home, link})}},
       std::nullopt},
      {"empty values do not count", {{10, 1, "7\t7\t7\t7", env_bytes({home, "Q7_CONTROL_TOKEN="})}}, std::nullopt},
      {"process 1 is never read",
       {{10, 1, "7\t7\t7\t7", env_bytes({home})}, {1, 0, "7\t7\t7\t7", env_bytes({home, link})}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    q7::test::TempDir proc;
    lay_out(proc.path(), c.tree);
    AncestorSearch search{.proc = proc.path(), .from = c.tree.front().pid, .uid = 7, .home = "/h", .data_home = {}};
    auto found = find_ancestor_q7_env(search);
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->pid, *c.found) << c.name;
    EXPECT_EQ(found->program, "prog" + std::to_string(*c.found)) << c.name;
    for (const auto& [name, value] : found->variables) EXPECT_TRUE(name.starts_with("Q7_")) << c.name << ": " << name;
  }

  // What is taken: the link names, the role and tool choice, the launcher; nothing else.
  q7::test::TempDir proc;
  lay_out(proc.path(),
          {{10, 1, "7\t7\t7\t7", env_bytes({home, link, "Q7_ROLE=worker", "Q7_CLI=/q7", "Q7_OTHER=x", "SECRET=s"})}});
  auto found = find_ancestor_q7_env({.proc = proc.path(), .from = 10, .uid = 7, .home = "/h", .data_home = "/d"});
  EXPECT_FALSE(found) << "a data folder of this process's own must be the ancestor's too";
  found = find_ancestor_q7_env({.proc = proc.path(), .from = 10, .uid = 7, .home = "/h", .data_home = {}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->variables,
            (EnvPairs{{"Q7_CONTROL_SOCKET", "tcp:127.0.0.1:9"}, {"Q7_ROLE", "worker"}, {"Q7_CLI", "/q7"}}));
}

// The real q7 under a shell that has a terminal's variables, started with an environment that lacks them.
TEST(AncestorEnv, TheRealClientSaysWhichRoadFindsTheWindow) {
  const std::string q7 = (q7::test::bin_dir() / "q7").string();
  const std::string home = (q7::test::sandbox_dir() / "home").string();
  fs::create_directories(home);
  auto status_under = [&](const std::string& outer_home) {
    ProcessSpec spec;
    // The shell keeps running after q7 ends, so q7's parent is the shell that holds the variables.
    spec.argv = {"/usr/bin/env",
                 "-i",
                 "HOME=" + outer_home,
                 "Q7_CONTROL_SOCKET=tcp:127.0.0.1:9",
                 "Q7_CONTROL_TOKEN=t",
                 "/bin/sh",
                 "-c",
                 "/usr/bin/env -i HOME=\"$0\" PATH=/usr/bin:/bin \"$1\" agent status; :",
                 home,
                 q7};
    spec.inherit_env = false;
    spec.timeout = std::chrono::seconds(30);
    auto ran = run_process(spec);
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().message);
    return ran ? ran->out : std::string();
  };
  const std::string found = status_under(home);
  EXPECT_NE(found.find("\nq7 window: found through the variables of sh (process "), std::string::npos) << found;
  const std::string elsewhere = status_under("/nonexistent-home");
  EXPECT_NE(elsewhere.find("\nq7 window: none found"), std::string::npos) << elsewhere;
  // q7 runs with HOME and nothing else: its data folder is the one under that HOME, never the user's real one
  // (where a running q7, or one that was killed, left its endpoint file).
  EXPECT_NE(elsewhere.find(home + "/.local/share/"), std::string::npos)
      << "a shell of another home is not this q7's: " << elsewhere;
  q7::test::expect_no_real_user_files(found, "q7 agent status");
  q7::test::expect_no_real_user_files(elsewhere, "q7 agent status");
}

}  // namespace
}  // namespace q7::control
