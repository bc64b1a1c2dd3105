// The large-file view's core on a generated dense 2 GB log (real lines end to end, no holes): from the open to the
// last line's window (the goal: within 1 s), the whole line count (the background index) beside `wc -l` on the same
// file, and a line near the end by number once counted. The rounds alternate which of q7 and `wc -l` reads first,
// and each is printed; the file is in the page cache for both. Each round's ratio is one pair of reads of about
// 0.2 s, both bound by the memory's speed, so a busy machine moves it by ±20 %; the totals' ratio and the first
// count's (the one a user gets) hold within a few per cent from run to run. Run: build/bench/large_text_bench. The file
// is written once as $TMPDIR/q7-bench-large-text-dense.log and reused by later runs; Q7_BENCH_LARGE_TEXT_MB sets its
// size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fs/large_text.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

uint64_t file_megabytes() {
  const char* text = ::getenv("Q7_BENCH_LARGE_TEXT_MB");
  return text != nullptr && std::atoi(text) > 0 ? static_cast<uint64_t>(std::atoi(text)) : 2048;
}

const fs::path& log_file() {
  static const fs::path file = [] {
    const char* tmp = ::getenv("TMPDIR");
    fs::path path = fs::path(tmp != nullptr ? tmp : "/tmp") / "q7-bench-large-text-dense.log";
    const uint64_t bytes = file_megabytes() << 20;
    std::error_code ec;
    if (fs::file_size(path, ec) != bytes) {
      // A megabyte of log lines written again and again: every byte is a real line's, as in a real log.
      std::string block;
      for (int i = 0; block.size() < (1u << 20); ++i) {
        block += "2026-12-28T00:00:00Z INFO worker " + std::to_string(i % 64) + " handled request " +
                 std::to_string(i) + "\n";
      }
      block.resize(1u << 20);
      block.back() = '\n';
      fs::remove(path, ec);
      q7::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      for (uint64_t at = 0; at < bytes; at += block.size()) {
        if (::pwrite(out.get(), block.data(), block.size(), static_cast<off_t>(at)) !=
            static_cast<ssize_t>(block.size())) {
          std::perror("writing the log");
          std::exit(1);
        }
      }
    }
    return path;
  }();
  return file;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_large_log(benchmark::State& state) {
  const fs::path& file = log_file();
  double last_total = 0, count_total = 0, wc_total = 0, line_total = 0;
  // The first count in the process is the one a user gets (later ones find the reader warm): kept on its own.
  double first_count_over_wc = 0;
  q7::ProcessSpec warm;  // into the page cache before the first round, so that neither side reads the disk
  warm.argv = {"wc", "-l", file.string()};
  (void)q7::run_process(warm);
  auto time_wc = [&] {
    auto start = Clock::now();
    q7::ProcessSpec spec;
    spec.argv = {"wc", "-l", file.string()};
    auto wc = q7::run_process(spec);
    benchmark::DoNotOptimize(wc);
    return seconds_since(start);
  };
  int round = 0;
  for (auto _ : state) {
    // The rounds alternate which side reads first, so that neither always finds the other's reads just done.
    const bool wc_first = round++ % 2 == 1;
    const double wc_before = wc_first ? time_wc() : 0;
    q7::LineIndexes indexes;  // a view opened afresh
    auto start = Clock::now();
    q7::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto last = indexes.window_at_end(file, fd.get(), 256u << 10);
    const double last_seconds = seconds_since(start);
    if (!last || last->end != fs::file_size(file)) state.SkipWithError("no last window");
    auto count = indexes.wait_indexed(file, fd.get(), 600000);
    const double count_seconds = seconds_since(start);
    start = Clock::now();
    auto near_end = indexes.window_at_line(file, fd.get(), count.lines - 10, 4096);
    const double line_seconds = seconds_since(start);
    if (!near_end || !*near_end) state.SkipWithError("no line near the end");
    const double wc_seconds = wc_first ? wc_before : time_wc();
    std::printf(
        "round %d (%s first): last line %.1f ms, %llu lines counted %.3f s, wc -l %.3f s (%.2f), line near "
        "the end %.1f ms\n",
        round, wc_first ? "wc" : "q7", last_seconds * 1000, static_cast<unsigned long long>(count.lines), count_seconds,
        wc_seconds, count_seconds / wc_seconds, line_seconds * 1000);
    if (first_count_over_wc == 0) first_count_over_wc = count_seconds / wc_seconds;
    last_total += last_seconds;
    count_total += count_seconds;
    wc_total += wc_seconds;
    line_total += line_seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["last_line_ms"] = last_total / n * 1000;
  state.counters["count_over_wc"] = count_total / wc_total;
  state.counters["first_count_over_wc"] = first_count_over_wc;
  state.counters["line_by_number_ms"] = line_total / n * 1000;
}

// A text that is not in the log, searched for inside the file as the view's find bar does, over its first 205 MB
// (within the find's reach), beside `grep -F` over a file of those bytes, in alternating rounds.
void BM_find_in_file(benchmark::State& state) {
  const fs::path& file = log_file();
  const char* tmp = ::getenv("TMPDIR");
  const fs::path part = fs::path(tmp != nullptr ? tmp : "/tmp") / "q7-bench-large-text-find.log";
  constexpr uint64_t kBytes = 205ull << 20;
  std::error_code ec;
  if (fs::file_size(part, ec) != kBytes) {
    fs::copy_file(file, part, fs::copy_options::overwrite_existing, ec);
    fs::resize_file(part, kBytes, ec);
  }
  const std::string needle = "request that never came";
  auto time_grep = [&] {
    auto start = Clock::now();
    q7::ProcessSpec spec;
    spec.argv = {"grep", "-F", "-c", needle, part.string()};
    auto grep = q7::run_process(spec);
    benchmark::DoNotOptimize(grep);
    return seconds_since(start);
  };
  (void)time_grep();  // into the page cache first
  double q7_total = 0, grep_total = 0;
  int round = 0;
  for (auto _ : state) {
    const bool grep_first = round++ % 2 == 1;
    const double grep_before = grep_first ? time_grep() : 0;
    q7::UniqueFd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    q7::LineIndexes indexes;
    auto start = Clock::now();
    auto found = indexes.find(fd.get(), needle, 0);
    const double q7_seconds = seconds_since(start);
    if (!found || found->offset) state.SkipWithError("the needle was found");
    const double grep_seconds = grep_first ? grep_before : time_grep();
    std::printf("find round %d: q7 %.1f ms, grep -F %.1f ms (%.2f)\n", round, q7_seconds * 1000, grep_seconds * 1000,
                q7_seconds / grep_seconds);
    q7_total += q7_seconds;
    grep_total += grep_seconds;
  }
  state.counters["find_over_grep"] = q7_total / grep_total;
}

// The bytes this process has read so far (read calls, from the page cache too).
uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  for (std::string name; io >> name;) {
    uint64_t value = 0;
    io >> value;
    if (name == "rchar:") return value;
  }
  return 0;
}

// A 1 GiB log followed in the view while it grows by a line every 100 ms: what the index reads a second (the
// appended lines, the checks and the proofs that they were only appended), over 20 s of following.
void BM_follow_log(benchmark::State& state) {
  const char* tmp = ::getenv("TMPDIR");
  const fs::path followed = fs::path(tmp != nullptr ? tmp : "/tmp") / "q7-bench-large-text-follow.log";
  constexpr uint64_t kBytes = 1ull << 30;
  const std::string line = "2026-12-28T00:00:01Z INFO worker 7 handled one more request\n";
  for (auto _ : state) {
    std::error_code ec;
    fs::copy_file(log_file(), followed, fs::copy_options::overwrite_existing, ec);
    fs::resize_file(followed, kBytes, ec);
    if (ec) state.SkipWithError("cannot make the followed log");
    q7::UniqueFd fd(::open(followed.c_str(), O_RDONLY | O_CLOEXEC));
    q7::UniqueFd out(::open(followed.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    q7::LineIndexes indexes;
    auto first = indexes.wait_indexed(followed, fd.get(), 600000);
    const uint64_t before = bytes_read();
    const auto start = Clock::now();
    uint64_t appended = 0;
    q7::LineCount count = first;
    while (seconds_since(start) < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::write(out.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size())) appended += 1;
      count = indexes.count(followed, fd.get());
    }
    const double seconds = seconds_since(start);
    const double per_second = static_cast<double>(bytes_read() - before) / seconds;
    std::printf("follow: %llu lines appended in %.1f s, %.2f MB read a second, count %s\n",
                static_cast<unsigned long long>(appended), seconds, per_second / 1e6,
                count.lines >= first.lines + appended - 1 ? "kept up" : "behind");
    state.counters["follow_bytes_read_per_s"] = per_second;
  }
  std::error_code ec;
  fs::remove(followed, ec);
}

}  // namespace

BENCHMARK(BM_follow_log)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_large_log)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_find_in_file)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
