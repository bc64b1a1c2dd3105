// git_status against plain `git status --porcelain=v2 -z` on a generated repository of 100,000 files with
// 10,000 changed (q7's side: the status read and its answer as JSON text), and the change-list join of 50,000
// files. Run: build/bench/git_status_bench. The repository is generated once under
// $TMPDIR/q7-bench-git-status-10k and reused by later runs (delete it to start over). The "ratio" counter is q7's
// time over plain git's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/tool_path.h"
#include "git/history.h"
#include "git/status.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 100000;
constexpr int kChanged = 10000;

void run_or_die(const fs::path& dir, std::vector<std::string> argv) {
  q7::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = dir;
  auto out = q7::run_process(spec);
  if (!out || !out->success()) {
    fprintf(stderr, "setup failed: %s\n", out ? out->err.c_str() : out.error().message.c_str());
    std::exit(1);
  }
}

const fs::path& bench_repo() {
  static const fs::path repo = [] {
    const char* tmp = ::getenv("TMPDIR");
    fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "q7-bench-git-status-10k";
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.test", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.test", 1);
    if (fs::exists(dir / ".git" / "q7-bench-ready")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int i = 0; i < kFiles; ++i) {
      fs::path folder = dir / ("d" + std::to_string(i / 1000));
      if (i % 1000 == 0) fs::create_directories(folder);
      std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "line " << i << "\n";
    }
    run_or_die(dir, {"git", "init", "-q", "."});
    run_or_die(dir, {"git", "add", "-A"});
    run_or_die(dir, {"git", "commit", "-qm", "generated"});
    for (int i = 0; i < kChanged; ++i) {
      int n = i * (kFiles / kChanged);
      std::ofstream(dir / ("d" + std::to_string(n / 1000)) / ("f" + std::to_string(n) + ".txt"), std::ios::app)
          << "changed\n";
    }
    std::ofstream(dir / ".git" / "q7-bench-ready") << "";
    return dir;
  }();
  return repo;
}

double plain_git_status_seconds() {
  q7::ProcessSpec spec;
  spec.argv = {"git", "status", "--porcelain=v2", "--branch", "--show-stash", "-z", "--untracked-files=normal"};
  spec.cwd = bench_repo();
  auto start = std::chrono::steady_clock::now();
  auto out = q7::run_process(spec);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_a_plain_git_status(benchmark::State& state) {
  bench_repo();
  for (auto _ : state) plain_git_status_seconds();
}

void BM_b_q7_git_status(benchmark::State& state) {
  bench_repo();
  q7::warm_tool_search_path();  // built once per process; not part of a status
  double q7_seconds = 0;
  double git_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto status = q7::git::read_repo_status(bench_repo());
    std::string answer = status ? q7::git::status_json(*status).dump() : std::string();
    benchmark::DoNotOptimize(answer);
    q7_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status || status->files.size() != kChanged) state.SkipWithError("unexpected status");
    state.PauseTiming();
    git_seconds += plain_git_status_seconds();
    state.ResumeTiming();
  }
  state.counters["ratio"] = git_seconds > 0 ? q7_seconds / git_seconds : 0;
}

// The change list of a commit touching 50,000 files: parsing and joining git's two outputs.
void BM_c_change_list_join(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  std::string names, numbers;
  for (int i = 0; i < files; ++i) {
    std::string path = "src/dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".cc";
    names += std::string("M") + '\0' + path + '\0';
    numbers += std::to_string(i % 13) + "\t" + std::to_string(i % 7) + "\t" + path + '\0';
  }
  for (auto _ : state) {
    auto changes = q7::git::join_changes(names, numbers);
    benchmark::DoNotOptimize(changes);
  }
  state.SetComplexityN(files);
}

void BM_d_parse_status(benchmark::State& state) {
  std::string out = std::string("# branch.oid abc") + '\0' + "# branch.head main" + '\0';
  for (int i = 0; i < state.range(0); ++i) {
    out += "1 .M N... 100644 100644 100644 0123456789abcdef 0123456789abcdef d/f" + std::to_string(i) + ".txt";
    out += '\0';
  }
  for (auto _ : state) {
    auto status = q7::git::parse_porcelain_status(out);
    benchmark::DoNotOptimize(status);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_a_plain_git_status)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_b_q7_git_status)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_c_change_list_join)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_d_parse_status)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
