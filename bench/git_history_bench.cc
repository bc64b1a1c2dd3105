// A history read to its end in pages of 500, as the git view pages it (`git_log`), against one plain
// `git log -z` of everything, at 10,000, 40,000, 80,000 and 1,000,000 commits with merges. "kept walks" is
// q7's paging (HistoryWalks), whose window holds a million commits' walk back rather than keeping it all;
// "skip pages" is each page read by `git log --skip=N` alone, what q7 did before (not run at a million: it
// would take hours). "alternating" runs one git log and then the paging read to the end, read again and read
// backwards, in turn, five rounds, and prints each round's ratios: build/bench/git_history_bench
// --benchmark_filter=alternating.
// Run: build/bench/git_history_bench. The repositories are generated once with git fast-import under
// $TMPDIR/q7-bench-git-history-<n> and reused by later runs (delete them to start over).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "git/history.h"
#include "git/history_walks.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kPage = 500;

void run_or_die(const fs::path& dir, std::vector<std::string> argv, std::optional<std::string> input = {}) {
  q7::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = dir;
  spec.stdin_data = std::move(input);
  auto out = q7::run_process(spec);
  if (!out || !out->success()) {
    fprintf(stderr, "setup failed: %s\n", out ? out->err.c_str() : out.error().message.c_str());
    std::exit(1);
  }
}

// A main line with a side branch merged every 50 commits, one small file changed per commit.
std::string fast_import_stream(int commits) {
  std::string s;
  auto commit = [&](const std::string& ref, int n, const std::string& from, const std::string& merge) {
    s += "commit " + ref + "\nmark :" + std::to_string(n) + "\n";
    s += "committer Bench <bench@example.test> " + std::to_string(1600000000 + n * 60) + " +0000\n";
    std::string message = "commit " + std::to_string(n);
    s += "data " + std::to_string(message.size()) + "\n" + message + "\n";
    if (!from.empty()) s += "from " + from + "\n";
    if (!merge.empty()) s += "merge " + merge + "\n";
    std::string body = std::to_string(n) + "\n";
    s += "M 644 inline f" + std::to_string(n % 97) + ".txt\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
  };
  int main_tip = 0, side_waiting = 0;
  for (int n = 1; n <= commits; ++n) {
    std::string from = main_tip ? fmt::format(":{}", main_tip) : "";
    if (n % 50 == 25 && main_tip) {  // a side commit off the main line, merged by the next one
      commit("refs/heads/side", n, from, "");
      side_waiting = n;
      continue;
    }
    commit("refs/heads/main", n, from, side_waiting ? fmt::format(":{}", side_waiting) : "");
    main_tip = n;
    side_waiting = 0;
  }
  return s;
}

const fs::path& bench_repo(int commits) {
  static std::map<int, fs::path> repos;
  auto& repo = repos[commits];
  if (!repo.empty()) return repo;
  const char* tmp = ::getenv("TMPDIR");
  fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / ("q7-bench-git-history-" + std::to_string(commits));
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  if (!fs::exists(dir / ".git" / "q7-bench-ready")) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    run_or_die(dir, {"git", "init", "-q", "-b", "main", "."});
    run_or_die(dir, {"git", "fast-import", "--quiet"}, fast_import_stream(commits));
    run_or_die(dir, {"git", "reset", "-q", "--hard", "main"});
    std::ofstream(dir / ".git" / "q7-bench-ready") << "";
  }
  repo = dir;
  return repo;
}

void BM_a_one_plain_git_log(benchmark::State& state) {
  const auto& repo = bench_repo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    q7::ProcessSpec spec;
    spec.argv = {"git", "log", "-z", "--format=" + std::string(q7::git::kCommitFormat), "--decorate=short"};
    spec.cwd = repo;
    auto out = q7::run_process(spec);
    benchmark::DoNotOptimize(out);
  }
}

template <typename Page>
void count_to_the_end(benchmark::State& state, Page page) {
  size_t commits = 0;
  for (uint64_t skip = 0;; skip += kPage) {
    auto records = page(skip);
    if (!records || records->empty()) break;
    commits += records->size();
  }
  if (commits != static_cast<size_t>(state.range(0))) state.SkipWithError("the pages missed commits");
}

void BM_b_kept_walks(benchmark::State& state) {
  const auto& repo = bench_repo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    q7::git::HistoryWalks walks;  // one per run, as one git view keeps it while the person scrolls
    q7::git::FilterProbeCache probes;
    count_to_the_end(state,
                     [&](uint64_t skip) { return walks.page(repo, std::nullopt, std::nullopt, skip, kPage, &probes); });
  }
}

void BM_c_skip_pages(benchmark::State& state) {
  const auto& repo = bench_repo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    count_to_the_end(state,
                     [&](uint64_t skip) { return q7::git::read_log(repo, std::nullopt, std::nullopt, skip, kPage); });
  }
}

// The history read backwards from its last page to its first, as a person scrolling back up does.
template <typename Page>
void count_backwards(benchmark::State& state, Page page) {
  const auto total = static_cast<uint64_t>(state.range(0));
  size_t commits = 0;
  for (uint64_t skip = (total - 1) / kPage * kPage;; skip -= kPage) {
    auto records = page(skip);
    if (records) commits += records->size();
    if (skip == 0) break;
  }
  if (commits != total) state.SkipWithError("the pages read backwards missed commits");
}

// One `git log`, then with one set of kept walks the history read to its end, read to its end a second time
// (the person comes back to the History section) and read backwards page by page, in turn; each round printed
// with each read's ratio over that round's git log.
void BM_d_alternating(benchmark::State& state) {
  const auto& repo = bench_repo(static_cast<int>(state.range(0)));
  std::vector<double> firsts, seconds, backs;
  auto seconds_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    q7::ProcessSpec spec;
    spec.argv = {"git", "log", "-z", "--format=" + std::string(q7::git::kCommitFormat), "--decorate=short"};
    spec.cwd = repo;
    auto out = q7::run_process(spec);
    benchmark::DoNotOptimize(out);
    const double git_seconds = seconds_since(start);
    q7::git::HistoryWalks walks;
    q7::git::FilterProbeCache probes;
    auto page = [&](uint64_t skip) { return walks.page(repo, std::nullopt, std::nullopt, skip, kPage, &probes); };
    start = std::chrono::steady_clock::now();
    count_to_the_end(state, page);
    const double first = seconds_since(start);
    start = std::chrono::steady_clock::now();
    count_to_the_end(state, page);
    const double second = seconds_since(start);
    start = std::chrono::steady_clock::now();
    count_backwards(state, page);
    const double back = seconds_since(start);
    firsts.push_back(first / git_seconds);
    seconds.push_back(second / git_seconds);
    backs.push_back(back / git_seconds);
    std::printf(
        "round %zu at %lld commits: git log %.3f s; first read %.3f s (%.3f), second %.3f s (%.3f), backwards "
        "%.3f s (%.3f)\n",
        firsts.size(), static_cast<long long>(state.range(0)), git_seconds, first, firsts.back(), second,
        seconds.back(), back, backs.back());
  }
  for (auto* ratios : {&firsts, &seconds, &backs}) std::sort(ratios->begin(), ratios->end());
  auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  state.counters["first_median"] = median(firsts);
  state.counters["second_median"] = median(seconds);
  state.counters["backwards_median"] = median(backs);
  state.counters["worst"] = std::max({firsts.back(), seconds.back(), backs.back()});
}

}  // namespace

BENCHMARK(BM_a_one_plain_git_log)->Arg(10000)->Arg(40000)->Arg(80000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_b_kept_walks)->Arg(10000)->Arg(40000)->Arg(80000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_d_alternating)->Arg(80000)->Arg(1000000)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_c_skip_pages)->Arg(10000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
