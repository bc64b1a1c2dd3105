// The control endpoint of the real q7-desktop under xvfb-run: what a web page in one of q7's own browser tabs can
// make it do, and an agent whose `q7 mcp` goes while its call waits on the interface.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "cli/client_runner.h"
#include "desktop_fixture.h"
#include "mcp/mcp_process.h"
#include "published_endpoint.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How many descriptors of process `holder` name `target` ("pipe:[…]").
int count_holders(int holder, const fs::path& target) {
  std::error_code ec;
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(holder) + "/fd", ec)) {
    std::error_code read_ec;
    if (fs::read_symlink(entry.path(), read_ec) == target) ++count;
  }
  return count;
}

class EndpointDesktopE2E : public test::DesktopTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() override {
    control_ = dir_.path() / "control";
    project_ = dir_.path() / "proj";
    fs::create_directories(control_);
    fs::create_directories(project_);
    fs::permissions(control_, fs::perms::owner_all, fs::perm_options::replace);
    test::write_text(control_ / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
    return agent_env();
  }
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto published = control::test::wait_for_published_endpoint(control_);
    ASSERT_TRUE(published) << "no control endpoint: " << app_->stderr_text();
    port_ = published->port;
    token_ = published->token;
    pid_ = published->pid;
    ASSERT_FALSE(token_.empty());
    auto opened = q7({"project.open", "path=" + project_.string()});
    ASSERT_EQ(opened.code, 0) << opened.err;
  }

  std::vector<std::pair<std::string, std::string>> agent_env() const {
    auto env = test::private_desktop_env();
    env.emplace_back("Q7_CONTROL_DIR", control_.string());
    env.emplace_back("Q7_SECRETS_BACKEND", "file");
    return env;
  }
  cli::test::Ran q7(const std::vector<std::string>& words) { return cli::test::run_q7(words, agent_env()); }
  json audit() { return command("control_audit", {{"limit", 200}}).value("ok", json::array()); }
  // The entries of `action` in the activity log.
  std::vector<json> entries_of(const std::string& action) {
    std::vector<json> found;
    for (const auto& entry : audit())
      if (entry.value("action", "") == action) found.push_back(entry);
    return found;
  }

  test::TempDir dir_;
  fs::path control_;
  fs::path project_;
  int port_ = 0;
  int pid_ = 0;
  std::string token_;
};

// A page on loopback that holds the token posts hello and terminal.run to the endpoint the one way a page can
// without CORS (a text/plain POST): nothing runs and the connection is closed, not answered.
TEST_F(EndpointDesktopE2E, APagePostingHelloWithTheTokenGetsNothingDone) {
  const fs::path marker = project_ / "page-ran";
  std::string body = json{{"id", 1}, {"method", "hello"}, {"params", {{"token", token_}}}}.dump() + "\n" +
                     json{{"id", 2},
                          {"method", "actions.call"},
                          {"params",
                           {{"action", "terminal.run"},
                            {"args", {{"root", project_.string()}, {"command", "touch " + marker.string()}}}}}}
                         .dump() +
                     "\n";
  std::string page =
      "<!doctype html><title>posting</title><script>"
      "fetch('http://127.0.0.1:" +
      std::to_string(port_) +
      "/', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body: " + json(body).dump() +
      "}).then(r => { document.title = 'answered ' + r.type; }, e => { document.title = 'failed ' + e.name; });"
      "</script>";
  test::LoopbackSite site([&](httplib::Server& server) {
    server.Get("/post.html",
               [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  });
  auto opened = agent({{"action", "open"}, {"url", site.url("/post.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
  std::string title;
  for (int i = 0; i < 300 && !title.starts_with("answered") && !title.starts_with("failed"); ++i) {
    std::this_thread::sleep_for(100ms);
    title = agent({{"action", "state"}}).value("ok", json::object()).value("result", json::object()).value("title", "");
  }
  EXPECT_EQ(title, "failed TypeError") << "the endpoint closed the connection without an HTTP answer";

  // The real client is served as ever; by the time its run has ended, the page's would have too.
  auto ran = q7({"terminal.run", "command=echo ok"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  auto runs = entries_of("terminal.run");
  ASSERT_EQ(runs.size(), 1u) << audit();
  EXPECT_NE(runs[0].value("caller", "").find("q7-cli"), std::string::npos) << runs[0];
  EXPECT_FALSE(fs::exists(marker)) << "the page's terminal.run ran";
}

// `q7 mcp` killed while its call waits on the interface: the desktop ends the session at once (the call is
// recorded as cancelled and the agent's input let go of), not when the call would have ended.
TEST_F(EndpointDesktopE2E, AKilledMcpClientEndsItsSessionWhileItsCallWaits) {
  const fs::path started = project_ / "started";
  mcp::test::McpProcess mcp(agent_env());
  ASSERT_TRUE(mcp.ask(1, "initialize", json{{"clientInfo", {{"name", "doomed"}, {"version", "1"}}}}));
  const fs::path input = fs::read_symlink("/proc/" + std::to_string(mcp.pid()) + "/fd/0");
  ASSERT_EQ(count_holders(pid_, input), 1) << "the session was handed to the desktop";
  mcp.send(json{{"jsonrpc", "2.0"},
                {"id", 2},
                {"method", "tools/call"},
                {"params",
                 {{"name", "q7_run"},
                  {"arguments",
                   {{"action", "terminal.run"},
                    {"args",
                     {{"root", project_.string()},
                      {"command", "touch " + started.string() + "; sleep 300"},
                      {"timeoutMs", 300000}}}}}}}});
  for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(started)) << "the call never ran: " << app_->stderr_text();
  ::kill(mcp.pid(), SIGKILL);

  std::vector<json> runs;
  for (int i = 0; i < 600 && runs.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    runs = entries_of("terminal.run");
  }
  ASSERT_EQ(runs.size(), 1u) << "the call is still under way a minute after its agent went";
  EXPECT_NE(runs[0].dump().find("cancelled: the agent hung up"), std::string::npos) << runs[0];
  EXPECT_EQ(runs[0].value("effect", ""), "irreversible") << "a cancelled call is logged with its call's effect";
  int holders = 1;
  for (int i = 0; i < 600 && (holders = count_holders(pid_, input)) != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(holders, 0) << "the desktop still holds the agent's input";
}

}  // namespace
}  // namespace q7
