// Layout saves under the workspaces lock against a plain key-value save of the same session document.
//
// 1,000 writes from 4 windows at once (250 each): every layout save is a whole read, change and write of the
// session under the one workspaces lock; the baseline writes the same document straight through the key-value
// store. The counters give each write's latency percentiles in microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/app_dirs.h"
#include "stores/kv_store.h"
#include "workspaces/catalog.h"
#include "workspaces/session.h"

namespace {

namespace fs = std::filesystem;
constexpr int kWindows = 4;
constexpr int kWritesPerWindow = 250;

// A private data folder for one benchmark, removed with everything in it when the benchmark ends.
class ScratchData {
 public:
  ScratchData() {
    std::string pattern = (fs::temp_directory_path() / "q7-ws-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", pattern.c_str(), 1);
    dir_ = *q7::app_data_dir();
  }
  ~ScratchData() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path root_;
  fs::path dir_;
};

q7::Json layout(int window, int n) {
  return {{"stage", "board"}, {"columns", {{{"root", "/home/dev/project-" + std::to_string(window)}, {"width", n}}}}};
}

// Runs `write(window, n)` 250 times on each of 4 threads and reports the latency percentiles.
template <class Write>
void run_windows(benchmark::State& state, Write write) {
  std::vector<double> latencies(kWindows * kWritesPerWindow);
  for (auto _ : state) {
    std::vector<std::thread> windows;
    for (int w = 0; w < kWindows; ++w) {
      windows.emplace_back([&, w] {
        for (int n = 0; n < kWritesPerWindow; ++n) {
          auto start = std::chrono::steady_clock::now();
          write(w, n);
          latencies[w * kWritesPerWindow + n] =
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
      });
    }
    for (auto& window : windows) window.join();
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double p) { return latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = latencies.back();
}

void BM_ArrangementPut(benchmark::State& state) {
  ScratchData scratch;
  const fs::path& dir = scratch.dir();
  q7::Json catalog = {{"items", {{"w1", {{"name", "Work"}}}}}};
  if (!q7::kv_store_write(dir, "workspaces", catalog)) std::abort();
  run_windows(state, [&](int window, int n) {
    auto put = q7::ws::put_arrangement(dir, "win-" + std::to_string(window), "w1", layout(window, n), false);
    if (!put) std::abort();
  });
}

void BM_PlainKeyValueSave(benchmark::State& state) {
  ScratchData scratch;
  const fs::path& dir = scratch.dir();
  q7::Json session = q7::ws::normalize_session(nullptr);
  for (int w = 0; w < kWindows; ++w) session["arrangements"]["w1"]["win-" + std::to_string(w)] = layout(w, 0);
  run_windows(state, [&](int, int) {
    if (!q7::kv_store_write(dir, "workspace-session", session)) std::abort();
  });
}

BENCHMARK(BM_ArrangementPut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainKeyValueSave)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
