// What `q7 mcp` costs: one `tools/call` of `q7_run` through a real `q7 mcp` process against the same action
// called directly on the control endpoint over a kept connection, in alternating rounds in one benchmark
// (BM_McpAgainstKeptConnection: p50 and p99 of each side and their ratios), once with the session handed to the
// endpoint's process (/handed) and once relayed by `q7 mcp` (/relayed, Q7_MCP_RELAY=1). BM_DirectCallNewConnection
// shows what a connection and `hello` per call cost. The endpoint answers every call at once, so the figures are the
// relay's own overhead. /floor puts the least a relay process can be in place of `q7 mcp`: this program run again
// as a bare line relay (one thread, the same control client, a line in and its answer out, no MCP), which shows
// what the process hop alone costs, and so how much of the relayed road is `q7 mcp`'s own. BM_EightMcpAgainstEightKept
// does the same with eight sessions at once against eight kept connections at once (each side in turn, every client
// calling in a loop; p50 and p99 over all calls). Two roads find the endpoint through endpoint.json in a control
// folder, as an agent set up outside q7 does, and give the session a history first: /before_q7 starts `q7 mcp` while no
// q7 is there and brings the endpoint up after `initialize`; /across_restart starts it handed, stops the endpoint (the
// session comes back) and brings a new one up. Both then measure whichever road the session takes, and say which
// (`handed`: the share of sessions the endpoint serves). /relayed_watching finds an endpoint that does not take
// sessions: relayed as /relayed, but with the watch for the next endpoint.json on, as for a q7 that refuses; each of
// its requests also asks endpoint.json for the target, so its ratio over /relayed is what that costs a call. Run:
// build/bench/mcp_relay_bench (pin it with taskset to see a small machine: the endpoint, the clients and every `q7 mcp`
// share those cores).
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
#include <system_error>
#include <thread>
#include <vector>

#include "control/client.h"
#include "control/control_dir.h"
#include "control/host_internal.h"
#include "control/mcp_handoff.h"
#include "control/server.h"
#include "control/tokens.h"
#include "mcp/mcp.h"
#include "mcp_listener.h"
#include "owned_folder.h"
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

// How a session reaches the endpoint: `q7 mcp` handing it over, `q7 mcp` relaying, the bare line relay, or `q7 mcp`
// through endpoint.json with a history (started before q7; across a restart of it).
enum class Road { handed = 0, relayed = 1, floor = 2, before_q7 = 3, across_restart = 4, relayed_watching = 5 };

bool found_through_folder(Road road) {
  return road == Road::before_q7 || road == Road::across_restart || road == Road::relayed_watching;
}

constexpr const char* kFloorRelayFlag = "--bare-line-relay";

// An endpoint that takes sessions, found through endpoint.json in a control folder of its own; it comes and goes as
// q7 does.
class FolderEndpoint {
 public:
  FolderEndpoint() {
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  const std::filesystem::path& folder() const { return folder_.path(); }
  void up(bool takes_sessions = true) {
    if (takes_sessions) {
      listener_ = listen_with_mcp_handoff(std::make_shared<AnsweringHost>(), kToken);
    } else {
      auto tokens = std::make_shared<TokenMap>();
      tokens->register_token(kToken, {.external = true});
      listener_ = std::move(*listen_control(std::make_shared<AnsweringHost>(), tokens));
    }
    target_ = ConnectTarget{kToken, TcpAddress{"127.0.0.1", listener_->port(), false}, std::nullopt};
    EndpointFile file{
        control_address_text(target_.address), static_cast<uint32_t>(::getpid()), "bench", 1, true, kToken};
    if (auto written = write_endpoint_file(folder(), file); !written)
      std::fprintf(stderr, "%s\n", written.error().c_str());
  }
  // As q7 stops: the file goes, then the endpoint, which hands its sessions back.
  void down() {
    std::error_code ignored;
    std::filesystem::remove(folder() / "endpoint.json", ignored);
    listener_.reset();
  }
  const ConnectTarget& target() const { return target_; }

 private:
  q7::bench::OwnedFolder folder_{std::filesystem::temp_directory_path() /
                                 ("q7-mcp-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++made()))};
  std::unique_ptr<ControlListener> listener_;
  ConnectTarget target_;
  static int& made() {
    static int count = 0;
    return count;
  }
};

// `q7 mcp` (or the bare line relay) on pipes, pointed at the endpoint through the terminal variables, or at a
// control folder.
class McpChild {
 public:
  explicit McpChild(Road road, const std::filesystem::path& folder = {})
      : child_(road == Road::floor
                   ? std::vector<std::string>{self_program(), kFloorRelayFlag, std::to_string(control_port())}
                   : std::vector<std::string>{q7_program(), "mcp"},
               mcp_env(road, folder)) {}
  // Its input closed, it ends on its own.
  ~McpChild() { child_.stop(false); }
  bool running() const { return child_.started(); }
  void send(const std::string& line) { child_.write_all(line); }
  bool read_line() { return child_.read_line().has_value(); }
  /// Whether this process serves the session: it then holds the child's input twice (its own end, and the
  /// endpoint's copy of the child's).
  bool handed() const {
    std::error_code ec;
    auto input = std::filesystem::read_symlink("/proc/" + std::to_string(child_.pid()) + "/fd/0", ec);
    if (ec) return false;
    int holders = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code read_ec;
      if (std::filesystem::read_symlink(entry.path(), read_ec) == input) ++holders;
    }
    return holders == 2;
  }

 private:
  static std::string self_program() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
  static std::string q7_program() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "q7").string();
  }
  static std::vector<std::string> mcp_env(Road road, const std::filesystem::path& folder) {
    auto env = q7::bench::environment_without([](std::string_view entry) { return entry.starts_with("Q7_"); });
    if (found_through_folder(road)) {
      env.push_back("Q7_CONTROL_DIR=" + folder.string());
      return env;
    }
    env.push_back("Q7_CONTROL_SOCKET=tcp:127.0.0.1:" + std::to_string(control_port()));
    env.push_back(std::string("Q7_CONTROL_TOKEN=") + kToken);
    if (road == Road::relayed) env.push_back("Q7_MCP_RELAY=1");
    return env;
  }

  q7::bench::PipedChild child_;
};

// Waits up to 5 s for every session to be served by this process (or, with `served` false, by none); whether
// they came to it. A `q7 mcp` that never offers a session again stays relayed, and is measured so.
bool wait_served(const std::vector<const McpChild*>& sessions, bool served) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool all = true;
    for (const McpChild* session : sessions) all = all && session->handed() == served;
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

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

// Sessions past `initialize` on `road`, with the history that road gives them; the error that stopped them.
std::optional<std::string> start_sessions(Road road, FolderEndpoint& endpoint,
                                          std::vector<std::unique_ptr<McpChild>>& sessions, int count) {
  if (road == Road::across_restart || road == Road::relayed_watching) endpoint.up(road == Road::across_restart);
  for (int i = 0; i < count; ++i) {
    sessions.push_back(std::make_unique<McpChild>(road, endpoint.folder()));
    if (auto failed = start_session(*sessions.back())) return failed;
  }
  if (!found_through_folder(road) || road == Road::relayed_watching) return std::nullopt;
  std::vector<const McpChild*> all;
  for (const auto& session : sessions) all.push_back(session.get());
  if (road == Road::across_restart) {
    if (!wait_served(all, true)) return "the sessions were not handed at the start";
    endpoint.down();
    if (!wait_served(all, false)) return "the sessions did not come back when the endpoint stopped";
  }
  endpoint.up();
  (void)wait_served(all, true);
  return std::nullopt;
}

// The share of the sessions this process serves.
double handed_share(const std::vector<std::unique_ptr<McpChild>>& sessions) {
  double handed = 0;
  for (const auto& session : sessions) handed += session->handed() ? 1 : 0;
  return sessions.empty() ? 0 : handed / static_cast<double>(sessions.size());
}

void BM_McpAgainstKeptConnection(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Road road = static_cast<Road>(state.range(0));
  FolderEndpoint endpoint;
  std::vector<std::unique_ptr<McpChild>> sessions;
  if (auto failed = start_sessions(road, endpoint, sessions, 1)) return state.SkipWithError(failed->c_str());
  McpChild& mcp = *sessions.front();
  auto connection = client_connect(found_through_folder(road) ? endpoint.target() : target(), "bench", std::nullopt);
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
  state.counters["handed"] = handed_share(sessions);
}
BENCHMARK(BM_McpAgainstKeptConnection)
    ->ArgName("road")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One of the eight clients of BM_EightMcpAgainstEightKept: a session and a kept connection of its own.
struct Client {
  explicit Client(McpChild& session) : mcp(session) {}
  McpChild& mcp;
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
  const Road road = static_cast<Road>(state.range(0));
  FolderEndpoint endpoint;
  std::vector<std::unique_ptr<McpChild>> sessions;
  if (auto failed = start_sessions(road, endpoint, sessions, kClients)) return state.SkipWithError(failed->c_str());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(*sessions[static_cast<size_t>(i)]));
    auto connection = client_connect(found_through_folder(road) ? endpoint.target() : target(), "bench", std::nullopt);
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
  state.counters["handed"] = handed_share(sessions);
}
BENCHMARK(BM_EightMcpAgainstEightKept)
    ->ArgName("road")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The bare line relay: each line read is one call of the action it names on one kept connection, each answer one
// line back, as `q7 mcp` relays a call but with nothing of MCP. An `initialize` line is answered as such.
int bare_line_relay(uint16_t port) {
  auto connection = client_connect(ConnectTarget{kToken, TcpAddress{"127.0.0.1", port, false}, std::nullopt},
                                   "bench-floor", std::nullopt);
  if (!connection) return 1;
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got <= 0) return 0;
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string answer = "{}\n";
      if (pending.compare(0, end, kCall, 0, kCall.size() - 1) == 0) {
        auto result = connection->call_action("bench.echo", q7::Json::object());
        answer = (result ? q7::to_compact(*result) : std::string("{}")) + "\n";
      }
      if (::write(1, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kFloorRelayFlag) == 0) {
    return bare_line_relay(static_cast<uint16_t>(std::stoi(argv[2])));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
