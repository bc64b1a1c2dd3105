// What the MCP relay costs: one `tools/call` of `q7_run` through a real `q7 mcp` process against the same action
// called directly on the control endpoint, over a fresh connection (what the relay does per request) and over a
// kept one. The endpoint answers every call at once, so the figures are the relay's own overhead. Compare
// BM_McpToolsCall with BM_DirectCallNewConnection for the ratio. Run: build/bench/mcp_relay_bench.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "control/client.h"
#include "control/host_internal.h"
#include "control/server.h"
#include "control/tokens.h"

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
  static std::unique_ptr<ControlListener> listener = [] {
    auto tokens = std::make_shared<TokenMap>();
    tokens->register_token(kToken, {});
    return std::move(*listen_control(std::make_shared<AnsweringHost>(), tokens));
  }();
  return listener->port();
}

ConnectTarget target() {
  return ConnectTarget{kToken, TcpAddress{"127.0.0.1", control_port(), false}, std::nullopt};
}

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

void BM_DirectCallSameConnection(benchmark::State& state) {
  auto connection = client_connect(target(), "bench", std::nullopt);
  if (!connection) {
    state.SkipWithError(connection.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(connection->call_action("bench.echo", q7::Json::object()));
}
BENCHMARK(BM_DirectCallSameConnection)->UseRealTime();

// `q7 mcp` on pipes, pointed at the endpoint through the terminal variables.
class McpChild {
 public:
  McpChild() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "q7").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("Q7_")) env_text.emplace_back(*e);
    }
    env_text.push_back("Q7_CONTROL_SOCKET=tcp:127.0.0.1:" + std::to_string(control_port()));
    env_text.push_back(std::string("Q7_CONTROL_TOKEN=") + kToken);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string word = "mcp";
    char* argv[] = {program.data(), word.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~McpChild() {
    ::close(to_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }
  bool running() const { return pid_ > 0; }
  void send(const std::string& line) {
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::write(to_, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  bool read_line() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, size_t(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

void BM_McpToolsCall(benchmark::State& state) {
  McpChild mcp;
  if (!mcp.running()) {
    state.SkipWithError("cannot start q7 mcp (build q7-desktop first)");
    return;
  }
  mcp.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n");
  if (!mcp.read_line()) {
    state.SkipWithError("q7 mcp did not answer initialize");
    return;
  }
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"q7_run","arguments":{"action":"bench.echo"}}})" "\n";
  for (auto _ : state) {
    mcp.send(call);
    if (!mcp.read_line()) {
      state.SkipWithError("q7 mcp ended");
      return;
    }
  }
}
BENCHMARK(BM_McpToolsCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
