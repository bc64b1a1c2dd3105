// The project listing and its answer text against `rg --files` on generated trees of 96,000 and 288,000 files
// with nested .gitignore files, and the project watcher's touch-to-event latency.
// Run: build/bench/fs_listing_bench. The trees are generated once under $TMPDIR/q7-bench-listing-<N>k and
// reused by later runs (delete them to start over). "ratio" is q7's time over ripgrep's for the same walk.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "fs/listing.h"
#include "project/app_state.h"
#include "project/paths.h"
#include "util/process.h"
#include "watcher/project_watcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path temp_base() {
  const char* tmp = ::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp");
}

// `tops` top folders, each with 30 sub-folders of 100 files (3,000 files a top folder); every top folder has a
// .gitignore that ignores "*.tmp" and one sub-folder, and the root's ignores "gen/". Generated once and reused.
fs::path bench_tree(int tops) {
  fs::path dir = temp_base() / ("q7-bench-listing-" + std::to_string(tops * 3) + "k");
  if (fs::exists(dir / ".q7-bench-ready")) return *q7::canonical_form(dir);
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / ".gitignore") << "gen/\n";
  for (int top = 0; top < tops; ++top) {
    fs::path t = dir / ("pkg" + std::to_string(top));
    fs::create_directories(t);
    std::ofstream(t / ".gitignore") << "*.tmp\nsub7/\n";
    for (int sub = 0; sub < 30; ++sub) {
      fs::path s = t / ("sub" + std::to_string(sub));
      fs::create_directories(s);
      for (int f = 0; f < 100; ++f) {
        std::string name = "file" + std::to_string(f) + (f % 10 == 0 ? ".tmp" : ".ts");
        int fd = ::open((s / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  std::ofstream(dir / ".q7-bench-ready") << "ready";
  return *q7::canonical_form(dir);
}

double time_rg(const fs::path& root) {
  auto start = Clock::now();
  q7::ProcessSpec spec;
  spec.argv = {"rg", "--files", "--hidden", "--no-require-git", "--no-config", "-g", "!.git"};
  spec.cwd = root;
  auto out = q7::run_process(spec);
  if (!out || !out->success()) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The listing and its answer text, against ripgrep listing the same tree, in alternating rounds.
void run_listing(benchmark::State& state, const q7::ListingLimits& limits) {
  const fs::path root = bench_tree(static_cast<int>(state.range(0)));
  double ours = 0, theirs = 0;
  size_t entries = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto answer = q7::list_project_tree_json(root, limits);
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    entries = static_cast<size_t>(std::count(answer.begin(), answer.end(), '{') - 1);
    state.ResumeTiming();
    state.PauseTiming();
    theirs += time_rg(root);
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["rg_s"] = theirs / state.iterations();
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

// What the interface gets: the walk stops at 200,000 entries, 50,000 are answered.
void BM_ProjectListDefaultCaps(benchmark::State& state) { run_listing(state, {}); }
// The whole tree, for a like-for-like comparison with ripgrep.
void BM_ProjectListWholeTree(benchmark::State& state) {
  run_listing(state, {.walk_cap = UINT64_MAX, .result_cap = SIZE_MAX});
}

class LatencySink final : public q7::EventSink {
 public:
  void emit(std::string_view event, const q7::OrderedJson&) override {
    if (event != "fs:changed") return;
    std::lock_guard lock(mutex);
    ++count;
    cv.notify_all();
  }
  void emit_to(std::string_view, std::string_view, const q7::OrderedJson&) override {}
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};

// From writing a file outside the application to its fs:changed event (quiet time 200 ms, tick 100 ms).
void BM_WatcherTouchToEvent(benchmark::State& state) {
  fs::path root = temp_base() / ("q7-bench-watch-" + std::to_string(::getpid()));
  fs::create_directories(root);
  root = *q7::canonical_form(root);
  q7::AppState app;
  auto sink = std::make_shared<LatencySink>();
  auto token = app.register_project_window(root, "main");
  q7::start_project_watcher(app, sink, root, token);
  int i = 0;
  for (auto _ : state) {
    int before;
    {
      std::lock_guard lock(sink->mutex);
      before = sink->count;
    }
    std::ofstream(root / ("f" + std::to_string(i++ % 10) + ".txt")) << i;
    std::unique_lock lock(sink->mutex);
    sink->cv.wait_for(lock, std::chrono::seconds(5), [&] { return sink->count > before; });
  }
  app.unregister_project_window(root, "main");
  fs::remove_all(root);
}

// 32 and 96 top folders: 96,000 and 288,000 files.
BENCHMARK(BM_ProjectListDefaultCaps)->Arg(32)->Arg(96)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProjectListWholeTree)->Arg(32)->Arg(96)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WatcherTouchToEvent)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
