// The core's screen mirror under a flood, as the emitter feeds it while the page is behind: batches of output
// decoded as UTF-8, then parsed into the mirror's cells and scrollback. Each case is the output of one kind of
// program; the rate is of the bytes fed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "pty/screen_mirror.h"
#include "pty/terminal_text.h"

namespace q7::pty {
namespace {

constexpr size_t kBatch = 65'536;
constexpr size_t kFlood = 64 << 20;

// `tr` of zeros: one endless line that wraps at the screen's edge.
std::string wrapping_run() { return std::string(kFlood, 'a'); }

// A build log: short lines of their own.
std::string build_log() {
  std::string text;
  for (int n = 0; text.size() < kFlood; ++n) {
    text += fmt::format("[{}/1000] Building CXX object src/area/CMakeFiles/module.dir/file.cc.o\r\n", n % 1000);
  }
  return text;
}

// `seq`: numbers, a short line each.
std::string counted_lines() {
  std::string text;
  for (int n = 1; text.size() < kFlood; ++n) text += std::to_string(n) + "\r\n";
  return text;
}

// A compiler's diagnostics: colours on every line.
std::string coloured_lines() {
  std::string text;
  for (int n = 0; text.size() < kFlood; ++n) {
    text +=
        "\x1b[1msrc/file.cc:" + std::to_string(n) + ":5: \x1b[31merror:\x1b[0m expected ';' after expression\x1b[K\r\n";
  }
  return text;
}

// `followed`: the page has everything, and the mirror keeps no line that scrolls off.
void run_flood(benchmark::State& state, const std::string& output, bool followed = false) {
  for (auto _ : state) {
    ScreenMirror mirror(40, 120);
    std::string carry;
    for (size_t at = 0; at < output.size(); at += kBatch) {
      // The batch as the reader appends its reads to it, then decoded in its own buffer.
      std::string batch(std::string_view(output).substr(at, kBatch));
      const std::string text = decode_utf8_reusing(carry, std::move(batch));
      if (followed) {
        mirror.feed_followed(text);
      } else {
        mirror.feed(text);
      }
    }
    benchmark::DoNotOptimize(mirror.cursor());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}

void BM_MirrorWrappingRun(benchmark::State& state) { run_flood(state, wrapping_run()); }
void BM_MirrorBuildLog(benchmark::State& state) { run_flood(state, build_log()); }
void BM_MirrorCountedLines(benchmark::State& state) { run_flood(state, counted_lines()); }
void BM_MirrorCountedLinesFollowed(benchmark::State& state) { run_flood(state, counted_lines(), true); }
void BM_MirrorColouredLines(benchmark::State& state) { run_flood(state, coloured_lines()); }

BENCHMARK(BM_MirrorWrappingRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorBuildLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorCountedLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorCountedLinesFollowed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorColouredLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace q7::pty

BENCHMARK_MAIN();
