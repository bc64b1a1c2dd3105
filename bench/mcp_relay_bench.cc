// What `q7 mcp` costs: one `tools/call` of `q7_run` through a real `q7 mcp` process against the same action
// called directly on the control endpoint over a kept connection, in alternating rounds in one benchmark
// (BM_McpAgainstKeptConnection: p50 and p99 of each side and their ratios), once with the session handed to the
// endpoint's process (/handed) and once relayed by `q7 mcp` (/relayed, Q7_MCP_RELAY=1). BM_DirectCallNewConnection
// shows what a connection and `hello` per call cost. The endpoint answers every call at once, so the figures are the
// relay's own overhead. BM_EightMcpAgainstEightKept does the same with eight sessions at once against eight kept
// connections at once (each side in turn, every client calling in a loop; p50 and p99 over all calls). Run:
// build/bench/mcp_relay_bench (pin it with taskset to see a small machine: the endpoint, the clients and every
// `q7 mcp` share those cores).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
  void add(const Rounds& other) { micros_.insert(micros_.end(), other.micros_.begin(), other.micros_.end()); }
  double percentile(double p) {
    if (micros_.empty()) return 0;
    std::sort(micros_.begin(), micros_.end());
    return micros_[std::min(micros_.size() - 1, static_cast<size_t>(p * micros_.size()))];
  }

 private:
  std::vector<double> micros_;
};

const std::string kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"q7_run","arguments":{"action":"bench.echo"}}})"
    "\n";

// The percentiles of both sides and their ratios (MCP over the kept connection).
void report(benchmark::State& state, Rounds& mcp, Rounds& kept) {
  const double mcp_p50 = mcp.percentile(0.5), mcp_p99 = mcp.percentile(0.99);
  const double kept_p50 = kept.percentile(0.5), kept_p99 = kept.percentile(0.99);
  state.counters["mcp_p50_us"] = mcp_p50;
  state.counters["mcp_p99_us"] = mcp_p99;
  state.counters["kept_p50_us"] = kept_p50;
  state.counters["kept_p99_us"] = kept_p99;
  state.counters["ratio_p50"] = kept_p50 > 0 ? mcp_p50 / kept_p50 : 0;
  state.counters["ratio_p99"] = kept_p99 > 0 ? mcp_p99 / kept_p99 : 0;
}

// A `q7 mcp` session past `initialize`, or the error that stopped it.
std::optional<std::string> start_session(McpChild& mcp) {
  if (!mcp.running()) return "cannot start q7 mcp (build q7 first)";
  mcp.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
           "\n");
  if (!mcp.read_line()) return "q7 mcp did not answer initialize";
  return std::nullopt;
}

void BM_McpAgainstKeptConnection(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  McpChild mcp(state.range(0) == 1);
  if (auto failed = start_session(mcp)) return state.SkipWithError(failed->c_str());
  auto connection = client_connect(target(), "bench", std::nullopt);
  if (!connection) return state.SkipWithError(connection.error().message.c_str());
  const std::string& call = kCall;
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
  report(state, relayed, direct);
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

// One of the eight clients of BM_EightMcpAgainstEightKept: a session and a kept connection of its own.
struct Client {
  explicit Client(bool relayed) : mcp(relayed) {}
  McpChild mcp;
  std::optional<ControlConnection> kept;
  Rounds mcp_rounds, kept_rounds;
  bool failed = false;

  void call_mcp(int calls) {
    for (int i = 0; i < calls && !failed; ++i) {
      auto start = std::chrono::steady_clock::now();
      mcp.send(kCall);
      failed = !mcp.read_line();
      mcp_rounds.add(std::chrono::steady_clock::now() - start);
    }
  }
  void call_kept(int calls) {
    for (int i = 0; i < calls; ++i) {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(kept->call_action("bench.echo", q7::Json::object()));
      kept_rounds.add(std::chrono::steady_clock::now() - start);
    }
  }
};

// Each iteration: every session makes kCallsPerTurn calls at once, then every kept connection does.
void BM_EightMcpAgainstEightKept(benchmark::State& state) {
  constexpr int kClients = 8;
  constexpr int kCallsPerTurn = 20;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(state.range(0) == 1));
    if (auto failed = start_session(clients.back()->mcp)) return state.SkipWithError(failed->c_str());
    auto connection = client_connect(target(), "bench", std::nullopt);
    if (!connection) return state.SkipWithError(connection.error().message.c_str());
    clients.back()->kept.emplace(std::move(*connection));
    clients.back()->call_mcp(20);  // warm: the relay's first call opens its connection
    clients.back()->call_kept(20);
    clients.back()->mcp_rounds = Rounds();
    clients.back()->kept_rounds = Rounds();
  }
  // The main thread and the clients meet before and after each side's turn.
  std::barrier meet(kClients + 1);
  std::atomic<bool> over{false};
  std::vector<std::jthread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      for (;;) {
        meet.arrive_and_wait();
        if (over.load()) return;
        c->call_mcp(kCallsPerTurn);
        meet.arrive_and_wait();
        meet.arrive_and_wait();
        c->call_kept(kCallsPerTurn);
        meet.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      meet.arrive_and_wait();
      meet.arrive_and_wait();
    }
  }
  over.store(true);
  meet.arrive_and_wait();
  threads.clear();
  Rounds mcp, kept;
  for (auto& client : clients) {
    if (client->failed) return state.SkipWithError("q7 mcp ended");
    mcp.add(client->mcp_rounds);
    kept.add(client->kept_rounds);
  }
  report(state, mcp, kept);
}
BENCHMARK(BM_EightMcpAgainstEightKept)
    ->ArgName("relayed")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
