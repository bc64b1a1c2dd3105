// Idle memory of the interface process: the private memory (Private_Clean + Private_Dirty) of q7-desktop, and its
// anonymous memory, some seconds after its page is ready, beside the
// floor, a bare WebKitGTK window (`bare_ui_window`, which links WebKitGTK alone) showing the same interface files,
// in alternating rounds. Not PSS, which splits shared library pages among every process mapping them and so
// reads lower the busier the machine is with neighbours using the same libraries.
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

#include <algorithm>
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

struct Memory {
  double own = -1, anon = -1;  // KiB; negative when unread
};

/// The process's private and anonymous memory.
Memory memory_of(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  Memory memory;
  for (double value = 0; rollup >> key;) {
    if ((key == "Private_Clean:" || key == "Private_Dirty:") && rollup >> value) {
      memory.own = std::max(memory.own, 0.0) + value;
    }
    if (key == "Anonymous:" && rollup >> value) memory.anon = value;
  }
  return memory;
}

/// The bare window's memory after it loaded and settled.
Memory floor_memory(bool direct) {
  std::vector<std::string> argv = q7::bench::bare_ui_window_argv(true, direct);
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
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
  Memory memory;
  if (seen.find("loaded") != std::string::npos) {
    std::this_thread::sleep_for(settle_time());
    memory = memory_of(pid);
  }
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::kill(-pid, SIGKILL);
  ::close(out[0]);
  return memory;
}

/// q7-desktop's memory after its page is ready and it settled.
Memory desktop_memory() {
  auto base = q7::bench::temp_base("q7-idle-memory-bench");
  Memory memory;
  {
    q7::bench::Desktop desktop(base, false);
    if (desktop.wait_ready() >= 0) {
      std::this_thread::sleep_for(settle_time());
      memory = memory_of(desktop.pid());
    }
  }
  std::filesystem::remove_all(base);
  return memory;
}

void idle_against_floor(benchmark::State& state, bool direct) {
  double q7_total = 0, floor_total = 0, q7_anon = 0, floor_anon = 0;
  for (auto _ : state) {
    const Memory floor = floor_memory(direct);
    const Memory desktop = desktop_memory();
    if (floor.own < 0 || desktop.own < 0) return state.SkipWithError("a window did not start (no display?)");
    std::printf("round: private q7-desktop %.1f MiB, bare window %.1f MiB, %.3f; anonymous %.1f MiB, %.1f MiB, %.3f\n",
                desktop.own / 1024, floor.own / 1024, desktop.own / floor.own, desktop.anon / 1024, floor.anon / 1024,
                desktop.anon / floor.anon);
    q7_total += desktop.own;
    floor_total += floor.own;
    q7_anon += desktop.anon;
    floor_anon += floor.anon;
  }
  state.counters["q7_MiB"] = q7_total / state.iterations() / 1024;
  state.counters["bare_MiB"] = floor_total / state.iterations() / 1024;
  state.counters["q7_over_bare"] = q7_total / floor_total;
  state.counters["anon_q7_over_bare"] = q7_anon / floor_anon;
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
