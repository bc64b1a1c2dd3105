// The interface page as the agents' relay. Two comparisons against the real q7-desktop (needs a display: run
// under `xvfb-run -a build/bench/relay_bench`):
//  - one action answered by the page (`terminal.list`: control:call → pty_list → control_reply) against a native
//    action answered by the core (`app.windows`), 1,000 calls each on one kept connection;
//  - start-up to "interface loaded" (the page's ready mark) against a bare WebKitGTK window loading the same
//    embedded files (this program with --floor).
// The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/client.h"
#include "desktop_process.h"
#include "shell/gtk/webview_floor.h"

namespace {

namespace fs = std::filesystem;
using namespace q7::control;

using q7::bench::Desktop;
using q7::bench::self_path;

// Starts `argv` and answers the seconds until "loaded" appears on its standard output.
double floor_seconds() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    std::string self = self_path().string();
    ::execl(self.c_str(), self.c_str(), "--floor", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char buffer[4096];
  double seconds = -1;
  while (true) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
    if (seen.find("loaded") != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  return seconds;
}

fs::path temp_base() { return q7::bench::temp_base("q7-relay-bench"); }

double floor_total = 0, ready_total = 0, native_total = 0, relayed_total = 0;
int floor_runs = 0, ready_runs = 0, native_runs = 0, relayed_runs = 0;

void BM_floor_bare_webkit_window(benchmark::State& state) {
  for (auto _ : state) {
    double s = floor_seconds();
    if (s < 0) return state.SkipWithError("the bare window did not load (no display?)");
    state.SetIterationTime(s);
    floor_total += s;
    ++floor_runs;
  }
}

void BM_q7_desktop_to_interface_loaded(benchmark::State& state) {
  for (auto _ : state) {
    auto base = temp_base();
    double s;
    {
      Desktop desktop(base, false);
      s = desktop.wait_ready();
    }
    fs::remove_all(base);
    if (s < 0) return state.SkipWithError("q7-desktop's interface did not get ready (no display?)");
    state.SetIterationTime(s);
    ready_total += s;
    ++ready_runs;
  }
}

// One desktop for both call benchmarks, with one connection each.
struct Running {
  fs::path base = temp_base();
  Desktop desktop{base, true};
  std::optional<ControlConnection> connection;
  std::string error;
  Running() {
    if (desktop.wait_ready() < 0) {
      error = "q7-desktop did not start (no display?): " + desktop.why();
      return;
    }
    auto target = endpoint_file_target(base / "control");
    if (!target) {
      error = target.error();
      return;
    }
    auto opened = connect_control(*target, "bench", std::nullopt);
    if (!opened) {
      error = opened.error().message;
      return;
    }
    connection = std::move(*opened);
    // The page attaches after it is ready; wait until a relayed call is answered.
    for (int i = 0; i < 200; ++i) {
      if (connection->call_action("terminal.list", q7::Json::object())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "the page never answered terminal.list";
  }
  ~Running() { connection.reset(); }
};

std::unique_ptr<Running> the_running;
Running& running() {
  if (!the_running) the_running = std::make_unique<Running>();
  return *the_running;
}

void call_loop(benchmark::State& state, const char* action, double& total, int& runs) {
  auto& r = running();
  if (!r.connection) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto answer = r.connection->call_action(action, q7::Json::object());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
    state.SetIterationTime(s);
    total += s;
    ++runs;
  }
}

void BM_native_app_windows(benchmark::State& state) { call_loop(state, "app.windows", native_total, native_runs); }
void BM_relayed_terminal_list(benchmark::State& state) {
  call_loop(state, "terminal.list", relayed_total, relayed_runs);
}

BENCHMARK(BM_native_app_windows)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_relayed_terminal_list)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_floor_bare_webkit_window)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_q7_desktop_to_interface_loaded)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--floor") return q7::run_webview_floor();
  ::signal(SIGPIPE, SIG_IGN);  // a desktop that ended is reported, not fatal
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (native_runs > 0 && relayed_runs > 0) {
    std::printf("terminal.list through the page / native app.windows: %.2f\n",
                (relayed_total / relayed_runs) / (native_total / native_runs));
  }
  if (floor_runs > 0 && ready_runs > 0) {
    std::printf("q7-desktop to interface loaded / bare WebKitGTK window: %.2f\n",
                (ready_total / ready_runs) / (floor_total / floor_runs));
  }
  if (the_running) {
    auto base = the_running->base;
    the_running.reset();
    fs::remove_all(base);
  }
  return 0;
}
