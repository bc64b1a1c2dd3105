// The changed files of a Gitea pull request read from its whole unified diff (a server without the file
// listing), against `git apply --numstat` on the same text: 5,000 files, about 50 MB.
// Run: build/bench/gitea_files_bench. The diff is generated once under $TMPDIR/q7-bench-gitea-files.diff and
// reused. The "ratio" counter is q7's time over git's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "forge/gitea/gitea_internal.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 5000;
constexpr int kLinesPerFile = 100;

const fs::path& diff_file() {
  static const fs::path file = [] {
    const char* tmp = ::getenv("TMPDIR");
    fs::path path = fs::path(tmp != nullptr ? tmp : "/tmp") / "q7-bench-gitea-files.diff";
    if (fs::exists(path)) return path;
    std::ofstream out(path, std::ios::binary);
    std::string filler(90, 'x');
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "src/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
      out << "diff --git a/" << name << " b/" << name << "\nindex 1111111..2222222 100644\n--- a/" << name << "\n+++ b/"
          << name << "\n@@ -1," << kLinesPerFile / 2 << " +1," << kLinesPerFile / 2 << " @@\n";
      for (int line = 0; line < kLinesPerFile / 2; ++line) {
        out << "-" << line << filler << "\n+" << line << filler << "y\n";
      }
    }
    return path;
  }();
  return file;
}

const std::string& diff_text() {
  static const std::string text = [] {
    std::ifstream in(diff_file(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }();
  return text;
}

double git_numstat_seconds() {
  q7::ProcessSpec spec;
  spec.argv = {"git", "apply", "--numstat", diff_file().string()};
  spec.cwd = diff_file().parent_path();
  spec.output_limit = 64 * 1024 * 1024;
  auto start = std::chrono::steady_clock::now();
  auto out = q7::run_process(spec);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_a_git_apply_numstat(benchmark::State& state) {
  diff_text();
  for (auto _ : state) git_numstat_seconds();
}

void BM_b_q7_gitea_files_from_diff(benchmark::State& state) {
  const std::string& text = diff_text();
  // The command hands the diff it read over as it is; made here, outside the timing, so that a copy of the whole
  // text into the argument is not counted as q7's.
  const std::optional<std::string> diff = text;
  double q7_seconds = 0;
  double git_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto files = q7::forge::gitea_file_entries(std::nullopt, diff, "h1", {});
    q7_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (files.size() != kFiles) state.SkipWithError("wrong file count");
    state.PauseTiming();
    git_seconds += git_numstat_seconds();
    state.ResumeTiming();
  }
  state.counters["ratio"] = git_seconds > 0 ? q7_seconds / git_seconds : 0;
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

BENCHMARK(BM_a_git_apply_numstat)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_b_q7_gitea_files_from_diff)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
