// The project listing and its answer text against `rg --files` on generated trees of 96,000 and 288,000 files
// with nested .gitignore files, every file of the tree through the `project_files` command of a real q7-harness
// (its answer line read whole from the pipe), and the project watcher's touch-to-event latency.
// Run: build/bench/fs_listing_bench. The trees are generated once under $TMPDIR/q7-bench-listing-<N>k and
// reused by later runs (delete them to start over). "ratio" is q7's time over ripgrep's for the same walk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

extern char** environ;

#include "fs/listing.h"
#include "piped_child.h"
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

// ripgrep listing `root` as q7 lists it (ignore files kept, .git left out): its time, and the lines it printed.
double time_rg_lines(const fs::path& root, size_t& lines) {
  auto start = Clock::now();
  q7::ProcessSpec spec;
  spec.argv = {"rg", "--files", "--hidden", "--no-require-git", "--no-config", "-g", "!.git"};
  spec.cwd = root;
  auto out = q7::run_process(spec);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out || !out->success()) return -1;
  lines = static_cast<size_t>(std::count(out->out.begin(), out->out.end(), '\n'));
  return seconds;
}

double time_rg(const fs::path& root) {
  size_t lines = 0;
  return time_rg_lines(root, lines);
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
  // A capped answer holds less than ripgrep lists: its time over ripgrep's would flatter the listing.
  if (limits.result_cap == SIZE_MAX) state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

// What the interface gets: the walk stops at 200,000 entries, 50,000 are answered.
void BM_ProjectListDefaultCaps(benchmark::State& state) { run_listing(state, {}); }
// The whole tree, for a like-for-like comparison with ripgrep.
void BM_ProjectListWholeTree(benchmark::State& state) {
  run_listing(state, {.walk_cap = UINT64_MAX, .result_cap = SIZE_MAX});
}

// q7-harness on pipes in a home of its own: JSON lines in, answer lines out.
class Harness {
 public:
  Harness() : home_(made_home()), child_({harness_program()}, home_env(home_)) {}
  ~Harness() {
    child_.stop();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  bool started() const { return child_.started(); }
  // Sends one command line and answers the line of its answer (event lines are passed over).
  std::string call(const std::string& line, const std::string& id) {
    if (!child_.write_all(line + "\n")) return {};
    const std::string answer_start = "{\"id\":" + id + ",";
    for (;;) {
      std::string next = child_.read_line().value_or("");
      if (next.empty() || next.starts_with(answer_start)) return next;
    }
  }

 private:
  static fs::path made_home() {
    std::string pattern = (temp_base() / "q7-bench-list-home-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }
  static std::string harness_program() {
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "q7-harness").string();
  }
  static std::vector<std::string> home_env(const fs::path& home) {
    auto env = q7::bench::environment_without([](std::string_view entry) {
      return entry.starts_with("Q7_") || entry.starts_with("XDG_") || entry.starts_with("HOME=");
    });
    env.push_back("HOME=" + home.string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      fs::create_directories(home / name);
      env.push_back(std::string(name) + "=" + (home / name).string());
    }
    return env;
  }

  fs::path home_;
  q7::bench::PipedChild child_;
};

// Every file of the tree through the window's road (`project_files` of a real q7-harness, the list quick open reads:
// past the tree answer's cap of 50,000 entries) against `rg --files --hidden` listing the same tree, in rounds that
// alternate which of the two goes first. The entries of both are counted, so that the two did the same work.
void BM_ProjectFilesCommand(benchmark::State& state) {
  const fs::path root = bench_tree(static_cast<int>(state.range(0)));
  Harness harness;
  std::string root_text = q7::to_compact(q7::Json(root.string()));
  std::string opened =
      harness.call(R"({"id":1,"win":"main","cmd":"project_open","args":{"path":)" + root_text + "}}", "1");
  if (!harness.started() || opened.find("\"ok\"") == std::string::npos) {
    state.SkipWithError("cannot open the project in q7-harness");
    return;
  }
  double ours = 0, theirs = 0;
  size_t entries = 0, rg_lines = 0;
  int id = 2, round = 0;
  auto time_ours = [&] {
    std::string number = std::to_string(id++);
    std::string line =
        R"({"id":)" + number + R"(,"win":"main","cmd":"project_files","args":{"root":)" + root_text + "}}";
    auto start = Clock::now();
    std::string answer = harness.call(line, number);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto parsed = q7::Json::parse(answer, nullptr, false);
    const auto* files = parsed.is_object() ? parsed.contains("ok") ? &parsed["ok"]["files"] : nullptr : nullptr;
    if (files == nullptr || !files->is_array() || parsed["ok"].value("truncated", false)) {
      state.SkipWithError("project_files failed or was cut");
      return seconds;
    }
    entries = files->size();
    return seconds;
  };
  for (auto _ : state) {
    const bool ours_first = round++ % 2 == 0;
    double mine = 0, rg = 0;
    if (ours_first) mine = time_ours();
    rg = time_rg_lines(root, rg_lines);
    if (!ours_first) mine = time_ours();
    ours += mine;
    theirs += rg;
    std::printf("round %d (%s first): q7 %zu files %.1f ms, rg %zu lines %.1f ms (%.2f)\n", round,
                ours_first ? "q7" : "rg", entries, mine * 1000, rg_lines, rg * 1000, rg > 0 ? mine / rg : 0);
    state.SetIterationTime(mine);
  }
  if (entries != rg_lines) state.SkipWithError("q7 and rg listed different numbers of files");
  state.counters["files"] = static_cast<double>(entries);
  state.counters["rg_s"] = theirs / state.iterations();
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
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
    std::ofstream(root / fmt::format("f{}.txt", i++ % 10)) << i;
    std::unique_lock lock(sink->mutex);
    sink->cv.wait_for(lock, std::chrono::seconds(5), [&] { return sink->count > before; });
  }
  app.unregister_project_window(root, "main");
  fs::remove_all(root);
}

// 32 and 96 top folders: 96,000 and 288,000 files.
BENCHMARK(BM_ProjectListDefaultCaps)->Arg(32)->Arg(96)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProjectListWholeTree)->Arg(32)->Arg(96)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProjectFilesCommand)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_WatcherTouchToEvent)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
