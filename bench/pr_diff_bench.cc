// The local road of a pull request's commit diff against plain `git diff-tree -p --root` of the same commit,
// on a generated repository whose one commit adds 5,000 files.
// Run: build/bench/pr_diff_bench. The repository is generated once under $TMPDIR/q7-bench-pr-diff and reused
// (delete it to start over). The "ratio" counter is q7's time over plain git's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/tool_path.h"
#include "forge/clones/pr_diffs.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 5000;

// A failed step ends the whole program, so no benchmark measures a half-built repository. `out` is
// empty when the run itself gave an error, and holds the program's own error text otherwise.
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
  // The static's initializer runs once per process, at the first call; later calls return the same
  // path without touching the disk.
  static const fs::path repo = [] {
    const char* tmp = ::getenv("TMPDIR");
    fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "q7-bench-pr-diff";
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.test", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.test", 1);
    // The marker is written last, after the commit, so its presence means a finished repository. A
    // folder left by an interrupted setup lacks it and is rebuilt from nothing.
    if (fs::exists(dir / ".git" / "q7-bench-ready")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int i = 0; i < kFiles; ++i) {
      // A hundred files share a folder: file 250 becomes d2/f250.txt, and 5,000 files fill d0 to
      // d49.
      fs::path folder = dir / fmt::format("d{}", i / 100);
      if (i % 100 == 0) fs::create_directories(folder);
      // The temporary stream closes at the end of the statement, so the text is on file before
      // `git add` reads it.
      std::ofstream(folder / fmt::format("f{}.txt", i)) << "line " << i << "\nsecond line\n";
    }
    run_or_die(dir, {"git", "init", "-q", "."});
    run_or_die(dir, {"git", "add", "-A"});
    run_or_die(dir, {"git", "commit", "-qm", "generated"});
    // Inside .git the marker stays out of the commit, and that folder exists only after `git
    // init`.
    std::ofstream(dir / ".git" / "q7-bench-ready") << "";
    return dir;
  }();
  return repo;
}

// The trailing line end is cut because the id is passed on as a single argument. The id is empty
// if git could not be run.
std::string head_commit() {
  q7::ProcessSpec spec;
  spec.argv = {"git", "rev-parse", "HEAD"};
  spec.cwd = bench_repo();
  auto out = q7::run_process(spec);
  std::string id = out ? out->out : "";
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

double plain_git_seconds(const std::string& commit) {
  q7::ProcessSpec spec;
  spec.argv = {"git", "diff-tree", "-p", "--root", commit};
  spec.cwd = bench_repo();
  auto start = std::chrono::steady_clock::now();
  auto out = q7::run_process(spec);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_a_plain_git_diff_tree(benchmark::State& state) {
  std::string commit = head_commit();
  for (auto _ : state) plain_git_seconds(commit);
}

void BM_b_q7_local_commit_diff(benchmark::State& state) {
  // This first use may also generate the repository, so it stays ahead of the timed loop.
  std::string commit = head_commit();
  q7::warm_tool_search_path();  // built once per process; not part of a diff
  double q7_seconds = 0;
  double git_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto diff = q7::forge::local_commit_diff(bench_repo(), commit);
    q7_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!diff || diff->text.empty()) state.SkipWithError("no diff");
    // Plain git runs in the same iteration, with the benchmark's clock stopped: both sides meet
    // similar machine conditions, and the reported time leaves git out.
    state.PauseTiming();
    git_seconds += plain_git_seconds(commit);
    state.ResumeTiming();
  }
  // A ratio of sums over the iterations: 1.0 s against 0.8 s gives 1.25, above 1 meaning q7 is
  // slower.
  state.counters["ratio"] = git_seconds > 0 ? q7_seconds / git_seconds : 0;
}

BENCHMARK(BM_a_plain_git_diff_tree)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_b_q7_local_commit_diff)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
