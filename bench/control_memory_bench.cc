// Peak memory of large agent requests, measured from outside on real processes:
// - BM_LargeCallOne / BM_LargeCallEight: a `q7-harness` with agent control on and window "main" attached (the
//   bench plays its page and answers every handed-off call at once); one, then eight connections at once, send
//   an `actions.call` of `files.write` whose `content` is 15 MB. The harness's recording shell keeps a text of
//   every event it delivers and writes each as a line, which the real window shell does not: its share shows in
//   these figures. BM_LargeNativeCall* send the same to `control.whoami`, which q7 answers itself: the
//   endpoint's and the runner's own cost. Reported: the rise of the harness's peak
//   resident size over its size before the request(s) (`peak_MB`), and that rise over the bytes sent
//   (`ratio`, per request for one, over all eight for eight).
// - BM_McpLargeCall: one `tools/call` of 15 MB through a real `q7 mcp` process to an in-process endpoint that
//   answers at once; the rise of the `q7 mcp` process's peak.
// The peak is VmHWM from /proc, reset through clear_refs before each measurement. Each runs twice: /0 with the
// programs as they are, and /1 with the C library's mmap threshold fixed at 1 MiB from outside (GLIBC_TUNABLES).
// The programs fix that threshold themselves at start, so /0 and /1 agree; a baseline build that did not shows
// the library's moving threshold in /0 (freed large blocks kept in its heaps, counted in the peak).
// Q7_BENCH_BIN names another bin folder (a baseline build) for the programs. Run on a Release build:
// build/bench/control_memory_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/client.h"
#include "control/host_internal.h"
#include "control/server.h"
#include "control/tokens.h"
#include "piped_child.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace q7::control;
using namespace std::chrono_literals;
using q7::Json;

constexpr size_t kContentBytes = 15u * 1000 * 1000;

fs::path bin_folder() {
  if (const char* dir = std::getenv("Q7_BENCH_BIN"); dir != nullptr && *dir != '\0') return dir;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

// A field of /proc/<pid>/status, in kB.
size_t status_kb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Resets the peak to the current size; answers that size in bytes.
size_t reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return status_kb(pid, "VmRSS") * 1024;
}

size_t peak_bytes(pid_t pid) { return status_kb(pid, "VmHWM") * 1024; }

// A child process on pipes, with HOME and the XDG folders in `home`.
class Child {
 public:
  Child(const fs::path& program, std::vector<std::string> args, const fs::path& home, std::vector<std::string> env)
      : child_(argv_of(program, std::move(args)), home_env(home, std::move(env))) {}
  // Ends the process; its output then reads as ended.
  void stop() { child_.stop(); }
  pid_t pid() const { return child_.pid(); }
  void send(const std::string& line) {
    std::lock_guard lock(write_mutex_);
    child_.write_all(line + "\n");
  }
  // The next output line; none at end of output.
  std::optional<std::string> read_line() { return child_.read_line(); }

 private:
  static std::vector<std::string> argv_of(const fs::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    return args;
  }
  static std::vector<std::string> home_env(const fs::path& home, std::vector<std::string> env) {
    auto inherited = q7::bench::environment_without([](std::string_view entry) {
      return entry.starts_with("Q7_") || entry.starts_with("XDG_") || entry.starts_with("HOME=");
    });
    env.insert(env.end(), inherited.begin(), inherited.end());
    env.push_back("HOME=" + home.string());
    for (const char* name : {"XDG_CONFIG_HOME=.config", "XDG_DATA_HOME=.local/share", "XDG_CACHE_HOME=.cache",
                             "XDG_STATE_HOME=.local/state", "XDG_RUNTIME_DIR=run"}) {
      std::string_view entry(name);
      auto eq = entry.find('=');
      fs::create_directories(home / entry.substr(eq + 1));
      env.push_back(std::string(entry.substr(0, eq + 1)) + (home / entry.substr(eq + 1)).string());
    }
    return env;
  }

  q7::bench::PipedChild child_;
  std::mutex write_mutex_;
};

struct TempHome {
  fs::path path;
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "q7-membench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempHome() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::vector<std::string> with(std::vector<std::string> env, std::string entry) {
  env.push_back(std::move(entry));
  return env;
}

Json files_write_args(size_t bytes) { return Json{{"path", "big.txt"}, {"content", std::string(bytes, 'a')}}; }

// q7-harness with agent control on, window "main" attached, and a page that answers every call at once.
class AnsweringHarness {
 public:
  explicit AnsweringHarness(std::vector<std::string> env)
      : control_(home_.path / "control"),
        child_(bin_folder() / "q7-harness", {}, home_.path,
               with(std::move(env), "Q7_CONTROL_DIR=" + control_.string())) {
    fs::create_directories(control_);
    fs::permissions(control_, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(control_ / "config.json") << R"({"enabled":true,"external":true,"confirm":"none"})";
    page_ = std::thread([this] { play_page(); });
    child_.send(R"({"id":1,"win":"main","cmd":"control_attach","args":{}})");
    for (int i = 0; i < 500 && !fs::exists(control_ / "endpoint.json"); ++i) std::this_thread::sleep_for(10ms);
  }
  ~AnsweringHarness() {
    child_.stop();
    page_.join();
  }
  pid_t pid() const { return child_.pid(); }
  std::expected<ConnectTarget, std::string> target() const { return endpoint_file_target(control_); }

 private:
  void play_page() {
    int next_id = 100;
    while (auto line = child_.read_line()) {
      if (line->find(R"("event":"control:call")") == std::string::npos) continue;
      Json event = Json::parse(*line, nullptr, false);
      if (!event.is_object()) continue;
      Json reply{{"callId", event["payload"]["callId"]}, {"ok", true}, {"result", {{"written", true}}}};
      child_.send(q7::to_compact(
          Json{{"id", next_id++}, {"win", "main"}, {"cmd", "control_reply"}, {"args", {{"reply", reply}}}}));
    }
  }

  TempHome home_;
  fs::path control_;
  Child child_;
  std::thread page_;
};

std::vector<std::string> allocator_env(const benchmark::State& state) {
  if (state.range(0) == 0) return {};
  return {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1048576"};
}

// `action` "files.write" goes to the page; "control.whoami" is answered by q7 itself (no page hand-off).
void large_calls(benchmark::State& state, int connections, const char* action) {
  for (auto _ : state) {
    AnsweringHarness harness(allocator_env(state));
    auto target = harness.target();
    if (harness.pid() <= 0 || !target) {
      state.SkipWithError("cannot start q7-harness with agent control");
      return;
    }
    std::vector<ControlConnection> agents;
    for (int i = 0; i < connections; ++i) {
      auto agent = client_connect(*target, "bench", std::nullopt);
      if (!agent) {
        state.SkipWithError(agent.error().message.c_str());
        return;
      }
      agents.push_back(std::move(*agent));
    }
    // A small call first, so that everything set up once is in the size before.
    benchmark::DoNotOptimize(agents[0].call_action(action, files_write_args(10)));
    std::vector<Json> args;
    for (int i = 0; i < connections; ++i) args.push_back(files_write_args(kContentBytes));
    std::this_thread::sleep_for(200ms);
    size_t before = reset_peak(harness.pid());
    std::vector<std::thread> senders;
    std::atomic<int> failed{0};
    for (int i = 0; i < connections; ++i) {
      senders.emplace_back([&, i] {
        if (!agents[size_t(i)].call_action(action, std::move(args[size_t(i)]))) ++failed;
      });
    }
    for (auto& t : senders) t.join();
    size_t peak = peak_bytes(harness.pid());
    if (failed > 0) {
      state.SkipWithError("a large call failed");
      return;
    }
    double rise = double(peak > before ? peak - before : 0);
    state.counters["peak_MB"] = rise / 1e6;
    state.counters["ratio"] = rise / double(kContentBytes * size_t(connections));
  }
}

void BM_LargeCallOne(benchmark::State& state) { large_calls(state, 1, "files.write"); }
void BM_LargeCallEight(benchmark::State& state) { large_calls(state, 8, "files.write"); }
void BM_LargeNativeCallOne(benchmark::State& state) { large_calls(state, 1, "control.whoami"); }
void BM_LargeNativeCallEight(benchmark::State& state) { large_calls(state, 8, "control.whoami"); }
BENCHMARK(BM_LargeCallOne)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeCallEight)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeNativeCallOne)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeNativeCallEight)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

class AnsweringHost final : public ControlHost {
 public:
  asio::awaitable<RpcResult> list_actions(ControlCaller, ListParams) override {
    co_return Json{{"actions", Json::array()}};
  }
  asio::awaitable<RpcResult> call_action(ControlCaller, CallParams, std::chrono::milliseconds) override {
    co_return Json{{"written", true}};
  }
  std::string actions_version_text() override { return "0:0:0"; }
};

void BM_McpLargeCall(benchmark::State& state) {
  auto tokens = std::make_shared<TokenMap>();
  tokens->register_token(kToken, {});
  auto listener = listen_control(std::make_shared<AnsweringHost>(), tokens);
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  std::string call = q7::to_compact(Json{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "tools/call"},
      {"params",
       {{"name", "q7_run"}, {"arguments", {{"action", "files.write"}, {"args", files_write_args(kContentBytes)}}}}}});
  for (auto _ : state) {
    TempHome home;
    auto env = with(allocator_env(state), "Q7_CONTROL_SOCKET=" + (*listener)->endpoint_text());
    Child mcp(bin_folder() / "q7", {"mcp"}, home.path, with(std::move(env), std::string("Q7_CONTROL_TOKEN=") + kToken));
    mcp.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    if (mcp.pid() <= 0 || !mcp.read_line()) {
      state.SkipWithError("cannot start q7 mcp");
      return;
    }
    std::this_thread::sleep_for(200ms);
    size_t before = reset_peak(mcp.pid());
    mcp.send(call);
    if (!mcp.read_line()) {
      state.SkipWithError("q7 mcp ended");
      return;
    }
    double rise = double(peak_bytes(mcp.pid()) - std::min(before, peak_bytes(mcp.pid())));
    state.counters["peak_MB"] = rise / 1e6;
    state.counters["ratio"] = rise / double(call.size());
  }
}
BENCHMARK(BM_McpLargeCall)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
