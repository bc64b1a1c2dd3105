// Idle memory of the interface process: the private memory (Private_Clean + Private_Dirty) of q7-desktop, and its
// anonymous memory, some seconds after its page is ready, beside the
// floor, a bare WebKitGTK window (`bare_ui_window`, which links WebKitGTK alone) showing the same interface files,
// in alternating rounds. Not PSS, which splits shared library pages among every process mapping them and so
// reads lower the busier the machine is with neighbours using the same libraries.
// The interface process is the row's figure; the web processes (the page's, WebKit's in both) are measured and
// printed beside it, as is each whole tree. Needs a display: `xvfb-run -a build/bench/idle_memory_bench`.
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
#include "process_memory.h"

namespace {

std::chrono::milliseconds settle_time() {
  const char* value = std::getenv("Q7_IDLE_SETTLE_MS");
  return std::chrono::milliseconds(value != nullptr && *value != '\0' ? std::atoi(value) : 3000);
}

struct Memory {
  double own = -1, anon = -1;        // KiB; negative when unread
  double web_own = 0, web_anon = 0;  // the web processes under it, KiB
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

/// The process's memory with its web processes'.
Memory memory_with_web(pid_t pid) {
  Memory memory = memory_of(pid);
  const q7::bench::Tree tree = q7::bench::measure_tree(pid);
  memory.web_own = tree.web_kib;
  memory.web_anon = tree.web_anon_kib;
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
    memory = memory_with_web(pid);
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
      memory = memory_with_web(desktop.pid());
    }
  }
  std::filesystem::remove_all(base);
  return memory;
}

void idle_against_floor(benchmark::State& state, bool direct) {
  double q7_total = 0, floor_total = 0, q7_anon = 0, floor_anon = 0, q7_web = 0, floor_web = 0;
  for (auto _ : state) {
    const Memory floor = floor_memory(direct);
    const Memory desktop = desktop_memory();
    if (floor.own < 0 || desktop.own < 0) return state.SkipWithError("a window did not start (no display?)");
    std::printf("round: private q7-desktop %.1f MiB, bare window %.1f MiB, %.3f; anonymous %.1f MiB, %.1f MiB, %.3f\n",
                desktop.own / 1024, floor.own / 1024, desktop.own / floor.own, desktop.anon / 1024, floor.anon / 1024,
                desktop.anon / floor.anon);
    std::printf("       web processes: private %.1f MiB, %.1f MiB, %.3f; anonymous %.1f MiB, %.1f MiB, %.3f\n",
                desktop.web_own / 1024, floor.web_own / 1024, desktop.web_own / floor.web_own, desktop.web_anon / 1024,
                floor.web_anon / 1024, desktop.web_anon / floor.web_anon);
    q7_web += desktop.web_own;
    floor_web += floor.web_own;
    q7_total += desktop.own;
    floor_total += floor.own;
    q7_anon += desktop.anon;
    floor_anon += floor.anon;
  }
  state.counters["q7_MiB"] = q7_total / state.iterations() / 1024;
  state.counters["bare_MiB"] = floor_total / state.iterations() / 1024;
  state.counters["q7_over_bare"] = q7_total / floor_total;
  state.counters["anon_q7_over_bare"] = q7_anon / floor_anon;
  if (floor_web > 0) state.counters["web_q7_over_bare"] = q7_web / floor_web;
}

void BM_IdleDesktopAgainstBareWindow(benchmark::State& state) { idle_against_floor(state, false); }
BENCHMARK(BM_IdleDesktopAgainstBareWindow)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// The floor painted as q7 paints here (the same as the first row where the machine has a GPU).
void BM_IdleDesktopAgainstBareWindowPaintingAlike(benchmark::State& state) {
  idle_against_floor(state, q7::bench::interface_paints_directly());
}
BENCHMARK(BM_IdleDesktopAgainstBareWindowPaintingAlike)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
