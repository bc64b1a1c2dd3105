// Protected-path checks: the shallow check the interface runs before every agent action that names a path, and
// the deep check of a project folder, against `find` listing the same tree (the floor for any walk).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "owned_folder.h"
#include "secrets/secret_paths.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;

// A tree of 40 folders of 50 files each, made once per process and removed with its record at exit (a cleanup
// registered while the path was still being made would run after the path itself was destroyed).
struct BenchTree {
  q7::bench::OwnedFolder root{made_temp_folder()};
  BenchTree() {
    for (int d = 0; d < 40; ++d) {
      fs::path dir = root.path() / ("src" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 50; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".cc")) << "x";
    }
  }
  static fs::path made_temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "q7-secret-paths-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }
};

const fs::path& tree() {
  static const BenchTree made;
  return made.root.path();
}

void BM_ShallowCheck(benchmark::State& state) {
  const auto roots = q7::protected_roots();
  const fs::path path = tree() / "src7" / "file3.cc";
  for (auto _ : state) benchmark::DoNotOptimize(q7::find_secret_stores(path, false, roots));
}
BENCHMARK(BM_ShallowCheck);

void BM_DeepCheck2000Entries(benchmark::State& state) {
  const auto roots = q7::protected_roots();
  for (auto _ : state) benchmark::DoNotOptimize(q7::find_secret_stores(tree(), true, roots));
}
BENCHMARK(BM_DeepCheck2000Entries)->Unit(benchmark::kMillisecond);

void BM_BaselineFindListing(benchmark::State& state) {
  q7::ProcessSpec spec;
  spec.argv = {"find", tree().string()};
  for (auto _ : state) benchmark::DoNotOptimize(q7::run_process(spec));
}
BENCHMARK(BM_BaselineFindListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
