// The text view of a large file against what a user's own tool pays: reading the same bytes whole. The view
// classifies only the first 64 KiB, so beyond the read it should cost about one decoding pass.
// Run: build/bench/text_view_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs/text_view.h"
#include "project/paths.h"

namespace {

namespace fs = std::filesystem;

// A project folder with a 20 MiB UTF-8 file (ASCII with a few multi-byte characters per line).
struct Fixture {
  fs::path root;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "q7-view-bench-XXXXXX").string();
    root = q7::canonical_form(::mkdtemp(pattern.data())).value();
    std::ofstream out(root / "big.txt", std::ios::binary);
    const std::string line = "let caf\xC3\xA9 = \"na\xC3\xAFve \xE2\x82\xAC\"; // some ordinary source text here\n";
    for (size_t written = 0; written + line.size() <= q7::kTextViewLimit; written += line.size()) out << line;
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_read_whole_file(benchmark::State& state) {
  const fs::path file = fixture().root / "big.txt";
  std::string buffer(q7::kTextViewLimit, '\0');
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY);
    size_t got = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0;) got += static_cast<size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(got);
  }
}

void BM_text_view(benchmark::State& state) {
  for (auto _ : state) {
    auto view = q7::read_text_view(fixture().root, "big.txt", std::nullopt, false);
    if (!view) state.SkipWithError(view.error().c_str());
    benchmark::DoNotOptimize(view);
  }
}

BENCHMARK(BM_read_whole_file)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_text_view)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
