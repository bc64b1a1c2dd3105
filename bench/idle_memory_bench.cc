// Idle memory of the interface process: the PSS of q7-desktop some seconds after its page is ready, beside the
// floor, a bare WebKitGTK window (`bare_ui_window`, which links WebKitGTK alone) showing the same interface files,
// in alternating rounds.
// Only the interface process is counted (its web processes are WebKit's in both). Needs a display:
// `xvfb-run -a build/bench/idle_memory_bench`.
//
// On a machine without a GPU q7 paints its interface without compositing (for typing latency), and the engine
// then keeps the page's picture, about 5 MiB for a 1440x900 window, in the interface process rather than in the
// web process. The second row's floor paints the same way, so that it measures what q7 adds to WebKit.
//
// Q7_IDLE_SETTLE_MS sets the wait after the page is ready (default 3000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_ui_files.h"
#include "desktop_process.h"

namespace {

std::chrono::milliseconds settle_time() {
  const char* value = std::getenv("Q7_IDLE_SETTLE_MS");
  return std::chrono::milliseconds(value != nullptr && *value != '\0' ? std::atoi(value) : 3000);
}

/// The process's proportional set size in KiB, or a negative value.
double pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double value = 0;
  while (rollup >> key) {
    if (key == "Pss:" && rollup >> value) return value;
  }
  return -1;
}

/// PSS of the bare window after it loaded and settled.
double floor_pss_kib(bool direct) {
  std::vector<std::string> argv = q7::bench::bare_ui_window_argv(true, direct);
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char buffer[256];
  for (ssize_t n; seen.find("loaded") == std::string::npos && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<size_t>(n));
  }
  double pss = -1;
  if (seen.find("loaded") != std::string::npos) {
    std::this_thread::sleep_for(settle_time());
    pss = pss_kib(pid);
  }
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::kill(-pid, SIGKILL);
  ::close(out[0]);
  return pss;
}

/// PSS of q7-desktop after its page is ready and it settled.
double desktop_pss_kib() {
  auto base = q7::bench::temp_base("q7-idle-memory-bench");
  double pss = -1;
  {
    q7::bench::Desktop desktop(base, false);
    if (desktop.wait_ready() >= 0) {
      std::this_thread::sleep_for(settle_time());
      pss = pss_kib(desktop.pid());
    }
  }
  std::filesystem::remove_all(base);
  return pss;
}

void idle_against_floor(benchmark::State& state, bool direct) {
  double q7_total = 0, floor_total = 0;
  for (auto _ : state) {
    const double floor = floor_pss_kib(direct);
    const double desktop = desktop_pss_kib();
    if (floor < 0 || desktop < 0) return state.SkipWithError("a window did not start (no display?)");
    std::printf("round: q7-desktop %.1f MiB, bare window %.1f MiB, %.3f\n", desktop / 1024, floor / 1024,
                desktop / floor);
    q7_total += desktop;
    floor_total += floor;
  }
  state.counters["q7_MiB"] = q7_total / state.iterations() / 1024;
  state.counters["bare_MiB"] = floor_total / state.iterations() / 1024;
  state.counters["q7_over_bare"] = q7_total / floor_total;
}

void BM_IdleDesktopAgainstBareWindow(benchmark::State& state) { idle_against_floor(state, false); }
BENCHMARK(BM_IdleDesktopAgainstBareWindow)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// The floor painted as q7 paints here (the same as the first row where the machine has a GPU).
void BM_IdleDesktopAgainstBareWindowPaintingAlike(benchmark::State& state) {
  idle_against_floor(state, q7::bench::interface_paints_directly());
}
BENCHMARK(BM_IdleDesktopAgainstBareWindowPaintingAlike)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
