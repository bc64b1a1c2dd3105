// The core's share of a window's unsaved list (`fs_unsaved_set`) with a 1 MB file open unsaved and left alone while
// another file is typed in: the page sends its list at most every quarter second, four a second. Each round takes
// one list as the core does, from the message text off the page channel: parsed, its files read, and set in the
// window's UnsavedBuffers. `FullText` is the list carrying the large text every time; `Same` names it at the
// version the core already has. The counter `cpu_percent_at_4_per_s` is the processor time of one list times four
// (a core's percent while the typing goes on). Run: build-release/bench/unsaved_lists_bench.
#include <benchmark/benchmark.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs/unsaved_buffers.h"
#include "util/json.h"

namespace {

constexpr size_t kLargeBytes = 1 << 20;
constexpr int kLists = 40;

// The large file's text: source-like lines.
std::string large_text() {
  std::string text;
  text.reserve(kLargeBytes + 64);
  for (int line = 0; text.size() < kLargeBytes; ++line) {
    text += "  const value_" + std::to_string(line) + " = compute(\"line\", " + std::to_string(line) + ");\n";
  }
  return text;
}

// The message the page sends: the large file (in full or as `same`) and the small one being typed.
std::string message(uint64_t seq, bool same) {
  q7::Json big = {{"root", "/work/project"}, {"path", "src/large.cc"}, {"version", 1}};
  if (same) {
    big["same"] = true;
  } else {
    big["text"] = large_text();
  }
  q7::Json small = {{"root", "/work/project"}, {"path", "src/typed.cc"}, {"version", seq}, {"text", "int x = 1;\n"}};
  return q7::Json{{"seq", seq}, {"files", q7::Json::array({big, small})}}.dump();
}

// One list taken up: parsed, read and set, as the command does.
void take(q7::UnsavedBuffers& buffers, const std::string& text) {
  auto args = q7::Json::parse(text);
  std::vector<q7::UnsavedFile> files;
  for (const auto& file : args["files"]) {
    bool same = file.value("same", false);
    files.push_back(q7::UnsavedFile{std::filesystem::path(file["root"].get<std::string>()),
                                    file["root"].get<std::string>(), file["path"].get<std::string>(),
                                    same ? std::string() : file["text"].get<std::string>(),
                                    file["version"].get<uint64_t>(), same});
  }
  auto taken = buffers.set("main", args["seq"].get<uint64_t>(), std::move(files));
  benchmark::DoNotOptimize(taken);
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void run(benchmark::State& state, bool same) {
  q7::UnsavedBuffers buffers;
  take(buffers, message(1, false));  // the large text went once, when it last changed
  // Each list is newer than the last, as the page numbers them (an older one would be dropped at once).
  std::vector<std::string> lists;
  for (uint64_t seq = 2; seq < 2 + kLists; ++seq) lists.push_back(message(seq, same));
  size_t next = 0;
  double cpu = 0;
  for (auto _ : state) {
    double before = cpu_seconds();
    take(buffers, lists[next++]);
    cpu += cpu_seconds() - before;
  }
  state.counters["cpu_percent_at_4_per_s"] = 4.0 * 100.0 * cpu / static_cast<double>(state.iterations());
}

void FullText(benchmark::State& state) { run(state, false); }
void Same(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(FullText)->Iterations(kLists)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Same)->Iterations(kLists)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
