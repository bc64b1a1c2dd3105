// Bookmark imports at growing sizes, to show that their time grows with the input and not with its square:
// - merging an import of 4,000, 16,000 and 64,000 links into the tree (what the import command does under the
//   store's lock);
// - reading a bookmark HTML file of 1, 4 and 16 MB whose links are never closed (no "</a>").
// The `*Growth` benchmarks time the smallest and the largest input once per iteration and report the ratio of
// the two times as the counter `ratio_16x` (16 times the input): linear growth keeps it near 16, and it must
// stay at or below 20. Run: build/bench/bookmark_import_bench (a Release build).
//
// Both sizes run once before they are timed, and large blocks stay in the process's heap (no mmap per block, no
// trim): otherwise every 16 MB run pays the first touch of fresh pages while the small runs reuse warm ones, and on
// a virtual machine that page-fault cost, not the algorithm, decides the ratio.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser/data/bookmarks_html.h"
#include "browser/data/bookmarks_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
using q7::browser::BookmarkNode;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const bool kHeapKept = [] {
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

// An import of `links` links: a tenth of them in the bar, the rest in folders of 100.
std::pair<std::vector<BookmarkNode>, std::vector<BookmarkNode>> import_lists(size_t links) {
  std::vector<BookmarkNode> bar;
  std::vector<BookmarkNode> other;
  auto link = [](size_t n) {
    return BookmarkNode{"", "Site " + std::to_string(n), "https://site-" + std::to_string(n) + ".example/page",
                        std::nullopt, 1'700'000'000'000};
  };
  size_t in_bar = links / 10;
  for (size_t n = 0; n < in_bar; ++n) bar.push_back(link(n));
  for (size_t n = in_bar; n < links;) {
    std::vector<BookmarkNode> children;
    for (size_t i = 0; i < 99 && n < links; ++i, ++n) children.push_back(link(n));
    other.push_back(BookmarkNode{"", "Folder " + std::to_string(n), std::nullopt, std::move(children), 0});
  }
  return {std::move(bar), std::move(other)};
}

double time_merge(size_t links) {
  auto [bar, other] = import_lists(links);
  auto tree = q7::browser::default_bookmark_tree();
  auto start = Clock::now();
  auto merged = q7::browser::merge_imported_bookmarks(tree, "Bench", std::move(bar), std::move(other), 1, false);
  double seconds = seconds_since(start);
  if (!merged) throw std::runtime_error(merged.error());
  benchmark::DoNotOptimize(merged->added);
  return seconds;
}

// About `bytes` of links without their closing tag.
std::string unclosed_links(size_t bytes) {
  std::string text = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<DL><p>\n";
  for (size_t n = 0; text.size() < bytes; ++n) {
    text += "    <DT><A HREF=\"https://site-" + std::to_string(n) + ".example/\" ADD_DATE=\"1700000000\">Site " +
            std::to_string(n) + "\n";
  }
  return text + "</DL><p>\n";
}

double time_read(const std::string& text) {
  auto start = Clock::now();
  auto read = q7::browser::parse_netscape_bookmarks(text);
  double seconds = seconds_since(start);
  if (!read) throw std::runtime_error(read.error());
  benchmark::DoNotOptimize(read->other.size());
  return seconds;
}

void BM_MergeImport(benchmark::State& state) {
  auto links = static_cast<size_t>(state.range(0));
  double total = 0;
  for (auto _ : state) {
    double seconds = time_merge(links);
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["us_per_link"] = total * 1e6 / (static_cast<double>(links) * state.iterations());
}
BENCHMARK(BM_MergeImport)->Arg(4000)->Arg(16000)->Arg(64000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MergeImportGrowth(benchmark::State& state) {
  time_merge(4000);
  time_merge(64000);
  double small = 0, large = 0;
  for (auto _ : state) {
    small += time_merge(4000);
    large += time_merge(64000);
  }
  state.counters["ratio_16x"] = large / small;
}
BENCHMARK(BM_MergeImportGrowth)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ReadUnclosedLinks(benchmark::State& state) {
  auto text = unclosed_links(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) state.SetIterationTime(time_read(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ReadUnclosedLinks)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReadUnclosedLinksGrowth(benchmark::State& state) {
  auto one = unclosed_links(1 << 20);
  auto sixteen = unclosed_links(16 << 20);
  time_read(one);
  time_read(sixteen);
  double small = 0, large = 0;
  for (auto _ : state) {
    small += time_read(one);
    large += time_read(sixteen);
  }
  state.counters["ratio_16x"] = large / small;
}
BENCHMARK(BM_ReadUnclosedLinksGrowth)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
