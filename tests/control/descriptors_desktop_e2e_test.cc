// The programs the real q7-desktop starts hold none of its sockets: with a browser tab open (WebKit's web and
// network processes, its D-Bus proxy when sandboxed), an agent connected to the control endpoint, a terminal's
// shell and a git that waits on its remote, no process below the desktop holds the endpoint's listening socket,
// the agent's connection or any other socket of the desktop; and every descriptor of the desktop itself is
// close-on-exec.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>
#include <optional>

#include "agent_desktop_fixture.h"
#include "line_client.h"
#include "support/process_fds.h"
#include "support/silent_remote.h"
#include "util/unique_fd.h"

extern char** environ;

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::SilentRemote;

// A session bus of the test's own (no services to start), so that WebKit starts its D-Bus proxy for the
// sandboxed web processes.
struct PrivateBus {
  pid_t pid = -1;
  std::string address;
  explicit PrivateBus(const fs::path& dir) {
    const fs::path socket = dir / "bus";
    address = "unix:path=" + socket.string();
    test::write_text(dir / "bus.conf",
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>" +
                         address +
                         "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    std::string config = "--config-file=" + (dir / "bus.conf").string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), config.data(), const_cast<char*>("--nofork"),
                    const_cast<char*>("--nopidfile"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 500 && pid > 0 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  }
  ~PrivateBus() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

std::string listing(const std::vector<int>& pids) {
  std::string out;
  for (int pid : pids) out += "\n  " + test::describe_process(pid);
  return out;
}

class DescriptorsDesktopE2E : public test::AgentDesktopTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() override {
    auto env = AgentDesktopTest::extra_env();
    bus_.emplace(dir_.path());
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_->address);
    return env;
  }
  void TearDown() override {
    AgentDesktopTest::TearDown();
    bus_.reset();
  }
  void prepare_project() override {
    const std::string url = "http://127.0.0.1:" + std::to_string(remote_.port) + "/r.git";
    ASSERT_EQ(std::system(("git -C '" + project_.string() + "' init -q && git -C '" + project_.string() +
                           "' remote add origin " + url)
                              .c_str()),
              0);
  }
  // The first process below the desktop that `match` accepts, waited for; 0 when none came.
  int wait_for_descendant(const std::function<bool(int)>& match) {
    for (int i = 0; i < 1500; ++i) {
      for (int pid : test::descendants_of(pid_)) {
        if (match(pid)) return pid;
      }
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }
  int wait_for_program(const std::string& name) {
    return wait_for_descendant([&](int pid) { return test::describe_process(pid).find(name) != std::string::npos; });
  }

  SilentRemote remote_;
  std::optional<PrivateBus> bus_;
};

TEST_F(DescriptorsDesktopE2E, NoProcessItStartsHoldsOneOfItsSockets) {
  ASSERT_NE(remote_.port, 0);
  // A browser tab: WebKit starts its web and network processes for it.
  test::LoopbackSite site([](httplib::Server& server) {
    server.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>tab</title><p>a tab</p>", "text/html");
    });
  });
  auto opened = agent({{"action", "open"}, {"url", site.url("/page.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
  // An agent holding its connection to the endpoint.
  control::test::LineClient connection(static_cast<uint16_t>(port_));
  ASSERT_TRUE(connection.connected());
  auto hello = connection.ask(json{{"id", 1}, {"method", "hello"}, {"params", {{"token", token_}}}}.dump());
  ASSERT_TRUE(hello.contains("result")) << hello.dump();
  // A terminal's shell.
  auto spawned =
      command("pty_spawn", {{"root", project_.string()}, {"cols", 80}, {"rows", 24}, {"onData", {{"$chan", 1}}}});
  ASSERT_TRUE(spawned.contains("ok")) << spawned.dump();
  // A git call that waits on its remote until the test lets it fail.
  auto fetched = std::async(std::launch::async, [&] {
    return command("git_op",
                   {{"root", project_.string()}, {"repo", ""}, {"op", {{"op", "fetch"}, {"remote", "origin"}}}});
  });

  const int shell = wait_for_descendant([](int pid) { return test::descriptors_of(pid)[0].starts_with("/dev/pts/"); });
  const int git = wait_for_program("git-remote-http");
  const int web = wait_for_program("WebKitWebProcess");
  const int network = wait_for_program("WebKitNetworkProcess");
  const auto all = test::descendants_of(pid_);
  EXPECT_NE(shell, 0) << "no terminal shell among" << listing(all);
  EXPECT_NE(git, 0) << "no git among" << listing(all);
  EXPECT_NE(web, 0) << "no web process among" << listing(all);
  EXPECT_NE(network, 0) << "no network process among" << listing(all);
  // The sandbox's D-Bus proxy, where the sandbox can start and the session bus did.
  if (app_->stderr_text().find("without the web process sandbox") == std::string::npos && bus_->pid > 0) {
    EXPECT_NE(wait_for_program("xdg-dbus-proxy"), 0) << "no D-Bus proxy among" << listing(all);
  }

  // The desktop's sockets include the endpoint's listening socket and the agent's connection.
  EXPECT_GE(test::sockets_of(pid_).size(), 2u);
  std::vector<std::string> unreadable;
  EXPECT_EQ(test::shared_sockets(pid_, &unreadable), std::vector<std::string>{})
      << "processes below the desktop:" << listing(test::descendants_of(pid_));
  EXPECT_EQ(unreadable, std::vector<std::string>{});
  EXPECT_EQ(test::inheritable_descriptors(pid_), std::vector<std::string>{});

  remote_.fd.reset();  // the fetch fails now
  auto answer = fetched.get();
  EXPECT_TRUE(answer.contains("err")) << answer.dump();
}

}  // namespace
}  // namespace q7
