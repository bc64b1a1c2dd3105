// Copying a dropped folder (2,000 files of 4 KiB in 20 folders, plus one 64 MiB file) into a fresh folder,
// against `cp -r` followed by `sync -f` on the copy (q7 flushes every copied file before it answers), and
// measuring the same tree, which touches only metadata.
// Run: build/bench/drops_copy_bench. "ratio" is q7's time over the baseline's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fs/copy.h"
#include "project/paths.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;

fs::path temp_base() {
  const char* tmp = ::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp");
}

const fs::path& source_tree() {
  static const fs::path tree = [] {
    fs::path dir = temp_base() / "q7-bench-drops" / "dropped";
    fs::remove_all(dir.parent_path());
    std::string page(4096, 'x');
    for (int folder = 0; folder < 20; ++folder) {
      fs::path sub = dir / ("folder" + std::to_string(folder));
      fs::create_directories(sub);
      for (int file = 0; file < 100; ++file) std::ofstream(sub / ("file" + std::to_string(file) + ".txt")) << page;
    }
    std::ofstream big(dir / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'b');
    for (int i = 0; i < 64; ++i) big << chunk;
    return *q7::canonical_form(dir);
  }();
  return tree;
}

fs::path fresh_target() {
  fs::path target = temp_base() / "q7-bench-drops" / "target";
  fs::remove_all(target);
  fs::create_directories(target);
  return target;
}

void BM_CopyIntoFolder(benchmark::State& state) {
  const auto& tree = source_tree();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path target = fresh_target();
    state.ResumeTiming();
    q7::CopyTally tally;
    if (!q7::measure_copy(tree, tally)) state.SkipWithError("measure failed");
    auto copied = q7::copy_into_folder(target, {tree});
    if (!copied) state.SkipWithError(copied.error().c_str());
  }
}
BENCHMARK(BM_CopyIntoFolder)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CpRecursiveAndSync(benchmark::State& state) {
  const auto& tree = source_tree();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path target = fresh_target();
    state.ResumeTiming();
    q7::ProcessSpec cp{.argv = {"cp", "-r", tree.string(), (target / "dropped").string()}};
    auto done = q7::run_process(cp);
    if (!done || !done->success()) state.SkipWithError("cp failed");
    q7::ProcessSpec sync{.argv = {"sync", "-f", (target / "dropped").string()}};
    (void)q7::run_process(sync);
  }
}
BENCHMARK(BM_CpRecursiveAndSync)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MeasureOnly(benchmark::State& state) {
  const auto& tree = source_tree();
  for (auto _ : state) {
    q7::CopyTally tally;
    benchmark::DoNotOptimize(q7::measure_copy(tree, tally));
  }
}
BENCHMARK(BM_MeasureOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
