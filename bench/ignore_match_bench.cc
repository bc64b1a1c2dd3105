// Gitignore matching: a typical ignore file against the paths of a project, and the rule made of repeated
// "**/*" (plus ".tmp", so that most paths do not match) against paths twelve names deep, which a
// backtracking matcher answers in time exponential in the number of stars.
// Run: build/bench/ignore_match_bench. Compare with the same file built on the previous matcher.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fs/gitignore.h"

namespace {

// The paths a listing asks about: files and folders at depths 1 to 12.
std::vector<std::string> project_paths() {
  static const char* kNames[] = {"src", "lib", "test", "node_modules", "build", "docs", "app", "core"};
  static const char* kFiles[] = {"main.cc", "index.js", "README.md", "a.log", "x.tmp", "setup.py", "Cargo.lock"};
  std::vector<std::string> paths;
  for (int depth = 1; depth <= 12; ++depth) {
    for (int i = 0; i < 40; ++i) {
      std::string path;
      for (int d = 0; d + 1 < depth; ++d) path += std::string(kNames[(i + d * 3) % 8]) + "/";
      paths.push_back(path + kFiles[(i + depth) % 7]);
    }
  }
  return paths;
}

void run_matcher(benchmark::State& state, const std::string& rules) {
  q7::GitignoreMatcher matcher;
  matcher.add_rules(rules);
  const auto paths = project_paths();
  for (auto _ : state) {
    for (const auto& path : paths) benchmark::DoNotOptimize(matcher.match(path, false));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

// Rules of the kind most projects have.
void BM_TypicalIgnoreFile(benchmark::State& state) {
  run_matcher(state,
              "node_modules/\n/build\n*.log\n*.tmp\n.DS_Store\n__pycache__/\n*.py[cod]\ndist/\n/coverage\n"
              ".env\n.env.*\n!.env.example\n*.o\n*.a\n*.so\ntarget/\n**/generated/**\ndocs/_build/\n*.swp\n*~\n"
              "/out\n.idea/\n.vscode/*\n!.vscode/settings.json\nlib/**/*.js.map\ntest/fixtures/**/*.bin\n");
}

// One rule of `state.range(0)` repeats of "**/*" followed by ".tmp".
void BM_RepeatedStars(benchmark::State& state) {
  std::string rule;
  for (int i = 0; i < state.range(0); ++i) rule += "**/*";
  run_matcher(state, rule + ".tmp\n");
}

BENCHMARK(BM_TypicalIgnoreFile);
BENCHMARK(BM_RepeatedStars)->Arg(4)->Arg(8)->Arg(12)->Arg(40)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
