// The line diff of hosts that answer file versions only, against `git diff --no-index` of the same two files:
// two 20,000-line files (under the 1 MiB limit) with 2,000 edits spread over them (1,000 lines replaced, one in
// twenty). Reports the time of each and, as counters, the peak resident memory of a process doing one diff
// ("peak_rss_kib"). Run: build/bench/line_diff_bench. The "ratio" counter is q7's time over git's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "forge/core/line_diff.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;

struct Files {
  fs::path dir, old_file, new_file;
};

const Files& files() {
  static const Files made = [] {
    const char* tmp = ::getenv("TMPDIR");
    Files f;
    f.dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "q7-bench-line-diff";
    fs::create_directories(f.dir);
    f.old_file = f.dir / "old.txt";
    f.new_file = f.dir / "new.txt";
    std::ofstream old_out(f.old_file), new_out(f.new_file);
    for (int i = 0; i < 20000; ++i) {
      old_out << "    value_" << i << " = compute(" << i * 7 << ", \"line " << i << "\");\n";
      if (i % 20 == 10) {
        new_out << "    value_" << i << " = compute_changed(" << i * 3 << ");\n";
      } else {
        new_out << "    value_" << i << " = compute(" << i * 7 << ", \"line " << i << "\");\n";
      }
    }
    return f;
  }();
  return made;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double q7_seconds = 0, git_seconds = 0;

// What a caller does: read both versions, diff them.
size_t one_diff(const fs::path& a, const fs::path& b) {
  std::string old_text = read_file(a), new_text = read_file(b);
  auto diff = q7::forge::compute_line_diff("f.txt", "f.txt", old_text, new_text);
  if (diff.kind != q7::forge::LineDiffKind::kText) std::fprintf(stderr, "unexpected kind\n");
  return diff.text.size();
}

long peak_kib(std::vector<std::string> argv) {
  q7::ProcessSpec spec;
  spec.argv = {(fs::read_symlink("/proc/self/exe").parent_path() / "peak_rss").string()};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  auto out = q7::run_process(spec);
  return out && !out->out.empty() ? std::stol(out->out) : -1;
}

void BM_q7_line_diff(benchmark::State& state) {
  const auto& f = files();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(one_diff(f.old_file, f.new_file));
    q7_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["peak_rss_kib"] = static_cast<double>(
      peak_kib({fs::read_symlink("/proc/self/exe").string(), "--once", f.old_file.string(), f.new_file.string()}));
}

void BM_git_diff_no_index(benchmark::State& state) {
  const auto& f = files();
  q7::ProcessSpec spec;
  spec.argv = {"git", "diff", "--no-index", "--no-color", f.old_file.string(), f.new_file.string()};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto out = q7::run_process(spec);
    if (!out || out->exit_code != 1) return state.SkipWithError("git diff failed");
    git_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["peak_rss_kib"] = static_cast<double>(
      peak_kib({"/usr/bin/git", "diff", "--no-index", "--no-color", f.old_file.string(), f.new_file.string()}));
  if (git_seconds > 0) state.counters["ratio"] = q7_seconds / git_seconds;
}

// In turns, so that both see the same machine.
BENCHMARK(BM_q7_line_diff)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_diff_no_index)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_q7_line_diff)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_diff_no_index)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--once") return one_diff(argv[2], argv[3]) > 0 ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
