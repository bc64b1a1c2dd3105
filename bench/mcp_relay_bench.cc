// What `q7 mcp` costs: one `tools/call` of `q7_run` through a real `q7 mcp` process against the same action
// called directly on the control endpoint over a kept connection, in alternating rounds in one benchmark
// (BM_McpAgainstKeptConnection: p50 and p99 of each side and their ratios), once with the session handed to the
// endpoint's process (/handed) and once relayed by `q7 mcp` (/relayed, Q7_MCP_RELAY=1). BM_DirectCallNewConnection
// shows what a connection and `hello` per call cost. The endpoint answers every call at once, so the figures are the
// relay's own overhead. Run: build/bench/mcp_relay_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/client.h"
#include "control/host_internal.h"
#include "control/mcp_handoff.h"
#include "control/server.h"
#include "control/tokens.h"
#include "mcp/mcp.h"
#include "mcp_listener.h"
#include "piped_child.h"

extern char** environ;

namespace {

using namespace q7::control;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

class AnsweringHost final : public ControlHost {
 public:
  asio::awaitable<RpcResult> list_actions(ControlCaller, ListParams) override {
    co_return q7::Json{{"actions", q7::Json::array()}};
  }
  asio::awaitable<RpcResult> call_action(ControlCaller, CallParams, std::chrono::milliseconds) override {
    co_return q7::Json{{"ok", true}, {"text", "hello"}};
  }
  std::string actions_version_text() override { return "0:0:0"; }
};

uint16_t control_port() {
  static std::unique_ptr<ControlListener> listener = listen_with_mcp_handoff(std::make_shared<AnsweringHost>(), kToken);
  return listener->port();
}

ConnectTarget target() { return ConnectTarget{kToken, TcpAddress{"127.0.0.1", control_port(), false}, std::nullopt}; }

void BM_DirectCallNewConnection(benchmark::State& state) {
  for (auto _ : state) {
    auto connection = client_connect(target(), "bench", std::nullopt);
    if (!connection) {
      state.SkipWithError(connection.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(connection->call_action("bench.echo", q7::Json::object()));
  }
}
BENCHMARK(BM_DirectCallNewConnection)->UseRealTime();

// `q7 mcp` on pipes, pointed at the endpoint through the terminal variables.
class McpChild {
 public:
  explicit McpChild(bool relayed) : child_({q7_program(), "mcp"}, mcp_env(relayed)) {}
  // Its input closed, it ends on its own.
  ~McpChild() { child_.stop(false); }
  bool running() const { return child_.started(); }
  void send(const std::string& line) { child_.write_all(line); }
  bool read_line() { return child_.read_line().has_value(); }

 private:
  static std::string q7_program() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "q7").string();
  }
  static std::vector<std::string> mcp_env(bool relayed) {
    auto env = q7::bench::environment_without([](std::string_view entry) { return entry.starts_with("Q7_"); });
    env.push_back("Q7_CONTROL_SOCKET=tcp:127.0.0.1:" + std::to_string(control_port()));
    env.push_back(std::string("Q7_CONTROL_TOKEN=") + kToken);
    if (relayed) env.push_back("Q7_MCP_RELAY=1");
    return env;
  }

  q7::bench::PipedChild child_;
};

// Microseconds per round, for percentiles.
class Rounds {
 public:
  void add(std::chrono::steady_clock::duration took) {
    micros_.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  double percentile(double p) {
    if (micros_.empty()) return 0;
    std::sort(micros_.begin(), micros_.end());
    return micros_[std::min(micros_.size() - 1, static_cast<size_t>(p * micros_.size()))];
  }

 private:
  std::vector<double> micros_;
};

void BM_McpAgainstKeptConnection(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  McpChild mcp(state.range(0) == 1);
  if (!mcp.running()) return state.SkipWithError("cannot start q7 mcp (build q7 first)");
  mcp.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
           "\n");
  if (!mcp.read_line()) return state.SkipWithError("q7 mcp did not answer initialize");
  auto connection = client_connect(target(), "bench", std::nullopt);
  if (!connection) return state.SkipWithError(connection.error().message.c_str());
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"q7_run","arguments":{"action":"bench.echo"}}})"
      "\n";
  // Both sides warm: the relay's first call opens its connection.
  for (int i = 0; i < 50; ++i) {
    mcp.send(call);
    if (!mcp.read_line()) return state.SkipWithError("q7 mcp ended");
    (void)connection->call_action("bench.echo", q7::Json::object());
  }
  Rounds relayed, direct;
  for (auto _ : state) {
    auto start = Clock::now();
    mcp.send(call);
    if (!mcp.read_line()) return state.SkipWithError("q7 mcp ended");
    auto middle = Clock::now();
    benchmark::DoNotOptimize(connection->call_action("bench.echo", q7::Json::object()));
    auto end = Clock::now();
    relayed.add(middle - start);
    direct.add(end - middle);
  }
  const double mcp_p50 = relayed.percentile(0.5), mcp_p99 = relayed.percentile(0.99);
  const double kept_p50 = direct.percentile(0.5), kept_p99 = direct.percentile(0.99);
  state.counters["mcp_p50_us"] = mcp_p50;
  state.counters["mcp_p99_us"] = mcp_p99;
  state.counters["kept_p50_us"] = kept_p50;
  state.counters["kept_p99_us"] = kept_p99;
  state.counters["ratio_p50"] = kept_p50 > 0 ? mcp_p50 / kept_p50 : 0;
  state.counters["ratio_p99"] = kept_p99 > 0 ? mcp_p99 / kept_p99 : 0;
}
BENCHMARK(BM_McpAgainstKeptConnection)
    ->ArgName("relayed")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
