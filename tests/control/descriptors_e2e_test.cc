// The programs q7-harness starts hold none of its sockets: with an agent connected to its control endpoint, a
// terminal's shell and a git that waits on its remote see neither the listening socket nor the agent's
// connection; and every descriptor of the harness itself is close-on-exec.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "control/client.h"
#include "control/control_dir.h"
#include "support/harness_process.h"
#include "support/process_fds.h"
#include "support/silent_remote.h"
#include "support/test_env.h"
#include "util/unique_fd.h"

namespace q7::control {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using q7::test::SilentRemote;

// The first process below `root` that `match` accepts, waited for; 0 when none came.
int wait_for_descendant(int root, const std::function<bool(int)>& match) {
  for (int i = 0; i < 500; ++i) {
    for (int pid : q7::test::descendants_of(root)) {
      if (match(pid)) return pid;
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

bool named(int pid, const std::string& name) {
  return q7::test::describe_process(pid).find(" " + name + " (") != std::string::npos;
}

TEST(DescriptorsE2E, TheHarnessChildrenHoldNoneOfItsSockets) {
  q7::test::TempDir dir;
  const fs::path folder = dir / "control";
  ASSERT_TRUE(create_owner_only_dir(folder));
  q7::test::write_text(folder / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
  const fs::path project = dir / "proj";
  SilentRemote remote;
  ASSERT_NE(remote.port, 0);
  fs::create_directories(project);
  const std::string url = "http://127.0.0.1:" + std::to_string(remote.port) + "/r.git";
  ASSERT_EQ(std::system(("git -C '" + project.string() + "' init -q && git -C '" + project.string() +
                         "' remote add origin " + url)
                            .c_str()),
            0);

  q7::test::HarnessProcess harness(folder, {"SHELL=/bin/sh"});
  for (int i = 0; i < 500 && !fs::exists(folder / "endpoint.json"); ++i) std::this_thread::sleep_for(10ms);
  auto target = endpoint_file_target(folder);
  ASSERT_TRUE(target) << target.error();
  auto agent = client_connect(*target, "fd-agent", "tester");
  ASSERT_TRUE(agent) << agent.error().message;
  const std::string root = project.string();
  harness.send(Json{{"id", 1}, {"cmd", "project_open"}, {"args", {{"path", root}}}});
  ASSERT_TRUE(harness.answer(1));
  harness.send(Json{{"id", 2},
                    {"cmd", "pty_spawn"},
                    {"args", {{"root", root}, {"cols", 80}, {"rows", 24}, {"onData", {{"$chan", 1}}}}}});
  auto spawned = harness.answer(2);
  ASSERT_TRUE(spawned && spawned->contains("ok")) << (spawned ? spawned->dump() : "no answer");
  harness.send(Json{{"id", 3},
                    {"cmd", "git_op"},
                    {"args", {{"root", root}, {"repo", ""}, {"op", {{"op", "fetch"}, {"remote", "origin"}}}}}});
  const int shell = wait_for_descendant(
      harness.pid(), [](int pid) { return q7::test::descriptors_of(pid)[0].starts_with("/dev/pts/"); });
  ASSERT_NE(shell, 0) << "the terminal's shell";
  ASSERT_NE(wait_for_descendant(harness.pid(), [](int pid) { return named(pid, "git-remote-http"); }), 0)
      << "git waiting on its remote";

  ASSERT_FALSE(q7::test::sockets_of(harness.pid()).empty());
  std::vector<std::string> unreadable;
  EXPECT_EQ(q7::test::shared_sockets(harness.pid(), &unreadable), std::vector<std::string>{});
  EXPECT_EQ(unreadable, std::vector<std::string>{});
  EXPECT_EQ(q7::test::inheritable_descriptors(harness.pid()), std::vector<std::string>{});

  remote.fd.reset();  // the fetch fails now, and the harness answers it
  auto fetched = harness.answer(3, 60s);
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(fetched->contains("err")) << fetched->dump();
}

}  // namespace
}  // namespace q7::control
