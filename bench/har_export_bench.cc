// HAR export of a full network log (500 entries: fetch and XHR with headers and bodies, resources with timing
// only) against serialising the same records with nlohmann directly (each entry's own JSON form in an array).
// One iteration builds the document and writes it as compact text. The allocator keeps its heap and serves the
// megabyte texts from it (no mapping and unmapping per iteration), so that neither side's time depends on which
// ran first. Ratio: HAR / baseline, printed.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "browser/devtools/har.h"

namespace {

using q7::browser::NetEntry;

struct Sums {
  double har = 0, plain = 0;
  int hars = 0, plains = 0;
};
Sums sums;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<NetEntry> make_log() {
  std::vector<NetEntry> log;
  for (uint64_t i = 1; i <= 500; ++i) {
    bool api = i % 3 != 0;
    NetEntry e{
        .id = i,
        .kind = api ? "fetch" : "img",
        .method = api ? "POST" : "GET",
        .url = "https://api.example.com/v1/items/" + std::to_string(i) + "?page=" + std::to_string(i % 7) + "&q=a+b",
        .state = "done",
        .status = 200,
        .status_text = "OK",
        .started = 1'700'000'000'000 + i * 37,
        .ms = 12.5 + double(i % 50),
        .size = 1200 + i,
        .mime = "application/json",
        .page = "https://app.example.com/"};
    if (api) {
      e.req_headers = q7::Json{{"Accept", "application/json"},
                               {"Authorization", "(redacted)"},
                               {"Content-Type", "application/json"},
                               {"X-Request", std::to_string(i)}};
      e.req_body = R"j({"name":"item )j" + std::to_string(i) + R"j(","tags":["a","b"],"password":"(redacted)"})j";
      e.res_headers = q7::Json{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
      e.res_body = std::string(2000, 'x');
    }
    log.push_back(std::move(e));
  }
  return log;
}

void BM_HarExport(benchmark::State& state) {
  auto log = make_log();
  std::vector<const NetEntry*> entries;
  for (const auto& e : log) entries.push_back(&e);
  auto once = [&] {
    auto text = q7::to_compact(q7::browser::har_document(entries, "1.1.3"));
    benchmark::DoNotOptimize(text);
  };
  once();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    once();
    sums.har += seconds_since(start);
    ++sums.hars;
  }
}

void BM_PlainRecords(benchmark::State& state) {
  auto log = make_log();
  auto once = [&] {
    q7::Json list = q7::Json::array();
    for (const auto& e : log) list.push_back(q7::browser::network_entry_to_value(e));
    auto text = q7::to_compact(list);
    benchmark::DoNotOptimize(text);
  };
  once();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    once();
    sums.plain += seconds_since(start);
    ++sums.plains;
  }
}

BENCHMARK(BM_HarExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRecords)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (sums.hars > 0 && sums.plains > 0) {
    std::printf("HAR export / nlohmann records: %.2f\n", (sums.har / sums.hars) / (sums.plain / sums.plains));
  }
  return 0;
}
