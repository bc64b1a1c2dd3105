// Start-up: from starting q7-desktop to its interface page loaded, beside the floor: a bare WebKitGTK window
// (`bare_ui_window`, which links WebKitGTK alone) loading the same interface files. The two start in turn, round
// after round, so that both see the same load of the machine. Needs a display: run under `xvfb-run -a`.
// The ratio desktop/floor is printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_ui_files.h"

namespace {

std::filesystem::path self_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Starts `argv`, waits until a line containing `marker` appears on its standard output, then ends it.
// Answers the seconds from the start to the marker, or a negative value on failure.
double time_until_marker(std::vector<std::string> argv, const std::string& marker,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  std::string seen;
  char buffer[4096];
  double seconds = -1;
  while (true) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
    if (seen.find(marker) != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  ::close(in[1]);
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::kill(-pid, SIGKILL);
  ::close(out[0]);
  return seconds;
}

double floor_total = 0, desktop_total = 0;
int floor_runs = 0, desktop_runs = 0;

double floor_start() { return time_until_marker(q7::bench::bare_ui_window_argv(false), "loaded", {}); }

// The build's own q7-desktop, or Q7_BENCH_DESKTOP's (another build's, to compare with in the same run).
std::filesystem::path desktop_path() {
  const char* other = std::getenv("Q7_BENCH_DESKTOP");
  if (other != nullptr && *other != '\0') return other;
  return self_path().parent_path().parent_path() / "bin" / "q7-desktop";
}

double desktop_start(const std::string& base) {
  auto desktop = desktop_path();
  // A fresh runtime folder each time, so no earlier instance is found.
  std::string runtime = base + "/run-" + std::to_string(desktop_runs);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  return time_until_marker({desktop.string()}, "q7app://app/index.html",
                           {{"Q7_TEST_DRIVER", "stdin"},
                            {"XDG_RUNTIME_DIR", runtime},
                            {"XDG_DATA_HOME", base + "/data"},
                            {"XDG_CACHE_HOME", base + "/cache"}});
}

// Each round starts both, the floor first in even rounds and q7-desktop first in odd ones; the time is
// q7-desktop's.
void BM_q7_desktop_and_bare_window_in_turn(benchmark::State& state) {
  char pattern[] = "/tmp/q7-bench-XXXXXX";
  std::string base = ::mkdtemp(pattern);
  q7::bench::bare_ui_folder();  // written once, before the first start
  for (auto _ : state) {
    const bool floor_first = (floor_runs % 2) == 0;
    double bare = floor_first ? floor_start() : 0;
    double s = desktop_start(base);
    if (!floor_first) bare = floor_start();
    if (bare < 0) return state.SkipWithError("the bare window did not load (no display?)");
    if (s < 0) return state.SkipWithError("q7-desktop did not load its interface (no display?)");
    std::printf("round: q7-desktop %.1f ms, bare window %.1f ms, %.2f\n", s * 1000, bare * 1000, s / bare);
    state.SetIterationTime(s);
    desktop_total += s;
    ++desktop_runs;
    floor_total += bare;
    ++floor_runs;
  }
  state.counters["bare_ms"] = floor_total / floor_runs * 1000;
  std::filesystem::remove_all(base);
}

BENCHMARK(BM_q7_desktop_and_bare_window_in_turn)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (floor_runs > 0 && desktop_runs > 0) {
    std::printf("q7-desktop / bare WebKitGTK window: %.2f\n",
                (desktop_total / desktop_runs) / (floor_total / floor_runs));
  }
  return 0;
}
