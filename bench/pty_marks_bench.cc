// The cost of looking for command-end marks in terminal output, which runs on every chunk the terminal reads.
#include <benchmark/benchmark.h>

#include <string>

#include "pty/command_marks.h"

namespace q7::pty {
namespace {

constexpr size_t kChunk = 65'536;

std::string repeat_to_chunk(const std::string& piece) {
  std::string chunk;
  while (chunk.size() + piece.size() <= kChunk) chunk += piece;
  return chunk;
}

void scan(benchmark::State& state, const std::string& chunk) {
  CommandEndScanner scanner;
  uint64_t marks = 0;
  for (auto _ : state) marks += scanner.feed(chunk).count;
  benchmark::DoNotOptimize(marks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}

void BM_ScanPlainOutput(benchmark::State& state) {
  scan(state, repeat_to_chunk("src/pty/threads.cc:120: the quick brown fox jumps over the lazy dog\r\n"));
}
BENCHMARK(BM_ScanPlainOutput);

// Coloured output (compilers, ls, test runners): an escape sequence every few bytes.
void BM_ScanColouredOutput(benchmark::State& state) {
  scan(state, repeat_to_chunk("\x1b[1;32mok\x1b[0m \x1b[34mtests/pty\x1b[0m 12 ms\r\n"));
}
BENCHMARK(BM_ScanColouredOutput);

// A prompt after every short command, each with a title and a command-end mark.
void BM_ScanPromptsWithMarks(benchmark::State& state) {
  scan(state, repeat_to_chunk("\x1b]133;D;0\x07\x1b]0;user@host: ~/src/q7\x07$ ls\r\nREADME.md  src  tests\r\n"));
}
BENCHMARK(BM_ScanPromptsWithMarks);

}  // namespace
}  // namespace q7::pty

BENCHMARK_MAIN();
