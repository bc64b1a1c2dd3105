// The real `q7 mcp` handed to the real application core (`q7-harness`, no window attached): an agent that does
// not read its answers, an endless line, silent peers on the hand-off socket, and an agent that goes away while
// its answers are written. Threads and memory are read from /proc.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "control/client.h"
#include "control/control_dir.h"
#include "mcp_process.h"
#include "support/harness_process.h"
#include "support/test_env.h"
#include "util/unique_fd.h"

namespace q7::mcp::test {
namespace {

namespace fs = std::filesystem;

// Threads, resident and peak resident memory of a process, from /proc/<pid>/status.
struct ProcessUse {
  long threads = 0;
  long rss_kb = 0;
  long peak_kb = 0;
};

ProcessUse process_use(pid_t pid) {
  ProcessUse use;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> use.threads;
    if (key == "VmRSS:") status >> use.rss_kb;
    if (key == "VmHWM:") status >> use.peak_kb;
  }
  return use;
}

// Starts counting the peak resident memory of `pid` from now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// How many descriptors of process `holder` name the pipe that is descriptor `fd` of process `owner`.
int count_same_file(pid_t holder, pid_t owner, int fd) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(owner) + "/fd/" + std::to_string(fd), ec);
  if (ec) return 0;
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(holder) + "/fd", ec)) {
    std::error_code read_ec;
    if (fs::read_symlink(entry.path(), read_ec) == target) ++count;
  }
  return count;
}

constexpr long kMegabyte = 1024;  // in kB

// A harness whose endpoint takes agents from outside its terminals, found through the control folder.
class HarnessSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "control";
    ASSERT_TRUE(control::create_owner_only_dir(folder_));
    q7::test::write_text(folder_ / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
    harness_ = std::make_unique<q7::test::HarnessProcess>(folder_);
    for (int i = 0; i < 2000 && !fs::exists(folder_ / "endpoint.json"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(folder_ / "endpoint.json"));
  }

  std::vector<std::pair<std::string, std::string>> agent_env(bool relay = false) const {
    std::vector<std::pair<std::string, std::string>> env = {{"Q7_CONTROL_DIR", folder_.string()}};
    if (relay) env.emplace_back("Q7_MCP_RELAY", "1");
    return env;
  }
  // Whether the harness serves the session of `mcp` (it holds the agent's input), waiting for it up to 20 s.
  bool handed(const McpProcess& mcp) {
    for (int i = 0; i < 2000; ++i) {
      if (count_same_file(harness_->pid(), mcp.pid(), 0) == 1) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The harness still answers its own lines.
  bool harness_alive() {
    harness_->send(Json{{"id", ++line_id_}, {"cmd", "platform_caps"}});
    return harness_->answer(line_id_, 10s).has_value();
  }

  q7::test::TempDir dir_;
  fs::path folder_;
  std::unique_ptr<q7::test::HarnessProcess> harness_;
  int line_id_ = 0;
};

// A client that pings right after the handshake, all at once, and sends a line that is not UTF-8 among them: every
// request is answered exactly once, whoever reads it (q7 mcp before the hand-off, q7 after it).
TEST_F(HarnessSessions, PingsSentRightAfterTheHandshakeAreEachAnsweredOnce) {
  constexpr int kPings = 50;
  for (int session = 0; session < 20; ++session) {
    McpProcess mcp(agent_env());
    auto initialized = mcp.ask(0, "initialize",
                               Json{{"protocolVersion", "2025-06-18"},
                                    {"capabilities", Json::object()},
                                    {"clientInfo", {{"name", "pinger"}, {"version", "1"}}}});
    ASSERT_TRUE(initialized) << "session " << session;
    std::string lines = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                        "\n";
    for (int i = 1; i <= kPings; ++i) {
      lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" + "\n";
      if (i == kPings / 2) lines += "{\"jsonrpc\":\"2.0\",\"id\":\"bad\",\"method\":\"ping\",\"x\":\"\xff\"}\n";
    }
    ASSERT_TRUE(mcp.write_all(lines));
    for (int i = 1; i <= kPings; ++i) {
      auto answer = mcp.reply(i, 20s);
      ASSERT_TRUE(answer) << "session " << session << ": ping " << i << " was never answered";
      EXPECT_TRUE(answer->contains("result")) << answer->dump();
    }
    auto parse_error = mcp.wait_for(
        [](const Json& line) { return line.contains("error") && line["error"].value("code", 0) == -32700; }, 20s);
    EXPECT_TRUE(parse_error) << "session " << session << ": no parse error for the line that is not UTF-8";
    mcp.close_input();
    EXPECT_EQ(mcp.wait_exit(), 0);
    int answers = 0;
    for (const auto& raw : mcp.raw_lines()) answers += raw.find(R"("result":{})") != std::string::npos ? 1 : 0;
    EXPECT_EQ(answers, kPings) << "session " << session << ": a ping was answered twice";
  }
}

TEST_F(HarnessSessions, AnAgentThatDoesNotReadItsAnswersStopsItsOwnRequests) {
  constexpr int kRequests = 20000;
  const ProcessUse before = process_use(harness_->pid());
  McpProcess mcp(agent_env(), false);
  std::mutex mutex;
  std::map<std::string, int> counts;  // replies by id
  mcp.set_line_sink([&](std::string_view text) {
    auto line = parse_json(text);
    if (!line || !line->contains("id")) return;
    std::lock_guard lock(mutex);
    ++counts[to_compact((*line)["id"])];
  });
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    for (int id = 1; id <= kRequests; ++id) {
      if (!mcp.write_all(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                         R"(,"method":"tools/list"})"
                         "\n"))
        return;
      ++written;
    }
  });
  ASSERT_TRUE(handed(mcp));
  // The session stops reading once its answers fill the output: the writer stalls. (Before, it read on and
  // every answer held a thread.)
  size_t seen = 0;
  for (int still = 0; still < 20 && written.load() < kRequests;) {
    std::this_thread::sleep_for(100ms);
    still = written.load() == seen ? still + 1 : 0;
    seen = written.load();
  }
  const ProcessUse stalled = process_use(harness_->pid());
  RecordProperty("requests_read_before_the_stall", std::to_string(seen));
  RecordProperty("harness_threads", std::to_string(before.threads) + " -> " + std::to_string(stalled.threads));
  RecordProperty("harness_rss_kb", std::to_string(before.rss_kb) + " -> " + std::to_string(stalled.rss_kb));
  EXPECT_LT(written.load(), static_cast<size_t>(kRequests)) << "the session read everything while its answers waited";
  EXPECT_LT(stalled.threads - before.threads, 40) << before.threads << " -> " << stalled.threads;
  EXPECT_LT(stalled.rss_kb - before.rss_kb, 100 * kMegabyte) << before.rss_kb << " -> " << stalled.rss_kb;

  // Once the agent reads, every request is answered, each once.
  mcp.start_reading();
  writer.join();
  mcp.close_input();
  EXPECT_EQ(mcp.wait_exit(std::chrono::minutes(5)), 0);
  mcp.wait_output_end();
  std::lock_guard lock(mutex);
  EXPECT_EQ(counts.size(), static_cast<size_t>(kRequests));
  for (const auto& [id, count] : counts) EXPECT_EQ(count, 1) << "id " << id;
  EXPECT_TRUE(harness_alive());
}

TEST_F(HarnessSessions, AnEndlessLineIsRefusedWithoutGrowingEitherProcess) {
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})";
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relayed by q7 mcp" : "handed to the harness");
    McpProcess mcp(agent_env(relay));
    ASSERT_TRUE(mcp.ask(1, "initialize", Json{{"clientInfo", {{"name", "tester"}, {"version", "1.0"}}}}));
    if (!relay) {
      ASSERT_TRUE(handed(mcp));
    }
    const ProcessUse harness_before = process_use(harness_->pid());
    const ProcessUse mcp_before = process_use(mcp.pid());
    reset_peak(harness_->pid());
    reset_peak(mcp.pid());
    // 200 MB without a line feed, then the line feed and a request.
    std::thread writer([&] {
      const std::string megabyte(1024 * 1024, 'a');
      for (int i = 0; i < 200; ++i) {
        if (!mcp.write_all(megabyte)) return;
      }
      mcp.write_all(
          "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
          "\n");
    });
    auto pong = mcp.reply(2, std::chrono::minutes(2));
    writer.join();
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["result"], Json::object());
    auto lines = mcp.raw_lines();
    ASSERT_EQ(lines.size(), 3u) << "initialize, the refusal, the ping";
    EXPECT_EQ(lines[1], parse_error);
    const ProcessUse harness_after = process_use(harness_->pid());
    const ProcessUse mcp_after = process_use(mcp.pid());
    EXPECT_LT(harness_after.peak_kb - harness_before.rss_kb, 100 * kMegabyte);
    EXPECT_LT(mcp_after.peak_kb - mcp_before.rss_kb, 100 * kMegabyte);
    // The session goes on where it was: the same one serves the next request.
    auto again =
        mcp.ask(3, "tools/call", parse_json(R"({"name":"q7_run","arguments":{"action":"control.whoami"}})").value());
    ASSERT_TRUE(again);
    EXPECT_NE(to_compact(*again).find("tester 1.0"), std::string::npos) << *again;
    mcp.close_input();
    EXPECT_EQ(mcp.wait_exit(), 0);
  }
}

TEST_F(HarnessSessions, SilentPeersOnTheHandOffSocketHideNoSecondSession) {
  auto target = control::endpoint_file_target(folder_);
  ASSERT_TRUE(target) << target.error();
  auto connection = control::client_connect(*target, "probe", std::nullopt);
  ASSERT_TRUE(connection) << connection.error().message;
  const std::string socket_path = connection->hello_result().value("mcpSocket", "");
  ASSERT_FALSE(socket_path.empty()) << connection->hello_result();
  // Three same-user connections that never say anything.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    silent.push_back(std::move(fd));
  }
  auto all_let_go = [&] {
    for (const auto& fd : silent) {
      char byte = 0;
      if (::recv(fd.get(), &byte, 1, MSG_DONTWAIT) != 0) return false;
    }
    return true;
  };

  McpProcess mcp(agent_env());
  ASSERT_TRUE(mcp.ask(0, "initialize", Json{{"clientInfo", {{"name", "tester"}, {"version", "1.0"}}}}));
  // Requests go on until the endpoint has let the silent peers go, and a while after: a session taken late
  // would read some of them as a second reader of the agent's input.
  const Json whoami = parse_json(R"({"name":"q7_run","arguments":{"action":"control.whoami"}})").value();
  int id = 0;
  int after = 0;
  while (after < 50 && id < 2000) {
    ++id;
    mcp.send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", whoami}});
    if (id % 10 == 0) std::this_thread::sleep_for(100ms);
    if (all_let_go()) ++after;
  }
  ASSERT_GT(after, 0) << "the silent peers were never let go";
  EXPECT_EQ(count_same_file(harness_->pid(), mcp.pid(), 0), 1) << "the harness serves exactly one session";
  mcp.close_input();
  EXPECT_EQ(mcp.wait_exit(std::chrono::seconds(60)), 0);
  mcp.wait_output_end();
  std::map<int, int> answered;
  for (const auto& text : mcp.raw_lines()) {
    auto line = parse_json(text);
    ASSERT_TRUE(line) << text;
    if (!(*line)["id"].is_number() || (*line)["id"] == 0) continue;
    ++answered[(*line)["id"].get<int>()];
    EXPECT_NE(text.find("tester 1.0"), std::string::npos)
        << "answered by a session that did not see `initialize`: " << text;
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(id));
  for (const auto& [request, count] : answered) EXPECT_EQ(count, 1) << "request " << request;
}

TEST_F(HarnessSessions, AnAgentThatGoesAwayLeavesTheHarnessRunning) {
  McpProcess mcp(agent_env(), false);
  mcp.send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}});
  ASSERT_TRUE(handed(mcp));
  mcp.close_output();
  for (int id = 2; id < 12; ++id) mcp.send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}});
  mcp.close_input();
  EXPECT_EQ(mcp.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(harness_->wait_exit(500ms), q7::test::HarnessProcess::kStillRunning) << "the harness ended";
  EXPECT_TRUE(harness_alive());
}

}  // namespace
}  // namespace q7::mcp::test
