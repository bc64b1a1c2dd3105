// The pull-request readers on large answers, each beside its floor: a 5 MB conversations answer and a
// 2000-file answer read by our readers (strict parse and record reading) against nlohmann::json::parse of the same
// bytes alone; and a 50 MB unified diff of 5000 files split and counted by our diff readers against
// `git apply --numstat` on the same text.
// Run: build/bench/forge_readers_bench. The "ratio" counters are our time over the floor's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "forge/core/diffs_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"
#include "util/process.h"

namespace {

using q7::Json;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Makes a comment record that varies with `i` but is the same in every run: comment(9) is by
// "reviewer2" and cannot be updated or deleted by the viewer. The null lastEditedAt gives the
// readers an absent value to deal with.
Json comment(int i) {
  return {{"id", "PRRC_kwDOAbc" + std::to_string(i)},
          {"author",
           {{"login", "reviewer" + std::to_string(i % 7)},
            {"avatarUrl", "https://avatars.example.test/u/" + std::to_string(i % 7)}}},
          {"body", "Please rename this variable; the current name hides what it holds. " + std::string(120, 'x')},
          {"createdAt", "2024-05-01T10:00:00Z"},
          {"lastEditedAt", nullptr},
          {"state", "SUBMITTED"},
          {"url", "https://github.example.test/o/r/pull/1#discussion_r" + std::to_string(i)},
          {"viewerCanUpdate", i % 2 == 0},
          {"viewerCanDelete", i % 2 == 0}};
}

// About 5 MB: 100 pull-request comments and review threads of 10 comments each.
const std::string& threads_answer() {
  static const std::string body = [] {
    Json comments = Json::array();
    for (int i = 0; i < 100; ++i) comments.push_back(comment(i));
    Json threads = Json::array();
    // The whole array is serialised before each new thread to measure it, so the text passes
    // 5,000,000 bytes by less than one thread. This is slow, but it happens once, before the timed
    // loop.
    for (int t = 0; threads.dump().size() < 5'000'000; ++t) {
      Json nodes = Json::array();
      // Numbers run on from thread to thread: thread 12 holds comments 120 to 129.
      for (int i = 0; i < 10; ++i) nodes.push_back(comment(t * 10 + i));
      threads.push_back({{"id", "PRRT_" + std::to_string(t)},
                         {"isResolved", t % 3 == 0},
                         {"isOutdated", false},
                         {"path", "src/module" + std::to_string(t % 40) + "/file.cc"},
                         {"line", t % 500},
                         {"originalLine", t % 500},
                         {"startLine", nullptr},
                         {"originalStartLine", nullptr},
                         {"diffSide", "RIGHT"},
                         {"comments", {{"nodes", nodes}}}});
    }
    Json pull = {
        {"comments", {{"nodes", comments}}},
        {"reviewThreads", {{"pageInfo", {{"hasNextPage", false}, {"endCursor", "Y3Vy"}}}, {"nodes", threads}}}};
    // The nesting must match the pointer "/data/repository/pullRequest" in read_against_parse,
    // which throws if the path is not there.
    return Json{{"data", {{"repository", {{"pullRequest", pull}}}}}}.dump();
  }();
  return body;
}

const std::string& files_answer() {
  static const std::string body = [] {
    Json nodes = Json::array();
    const char* types[] = {"MODIFIED", "ADDED", "DELETED", "RENAMED"};
    // The remainders spread the values without randomness: file 101 is in module21 with 4
    // additions and 10 deletions, ADDED and UNVIEWED.
    for (int i = 0; i < 2000; ++i) {
      nodes.push_back({{"path", "src/module" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".cc"},
                       {"additions", i % 97},
                       {"deletions", i % 13},
                       {"changeType", types[i % 4]},
                       {"viewerViewedState", i % 2 == 0 ? "VIEWED" : "UNVIEWED"}});
    }
    Json files = {{"pageInfo", {{"hasNextPage", false}, {"endCursor", "Y3Vy"}}}, {"nodes", nodes}};
    return Json{{"data", {{"repository", {{"pullRequest", {{"files", files}}}}}}}}.dump();
  }();
  return body;
}

// Times our parse plus `read`, then the plain parse, on the same bytes in each round. `read` gets
// the pullRequest object and returns a count. The benchmark's own timer runs through both halves,
// so compare by the "ratio" counter, not by the reported time.
template <class Read>
void read_against_parse(benchmark::State& state, const std::string& body, Read read) {
  double ours = 0;
  double floor = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto parsed = q7::forge::parse_json_answer(body);
    if (!parsed) state.SkipWithError("unreadable answer");
    size_t count = read(parsed->at(Json::json_pointer("/data/repository/pullRequest")));
    benchmark::DoNotOptimize(count);
    ours += seconds_since(start);
    start = std::chrono::steady_clock::now();
    Json plain = Json::parse(body);
    benchmark::DoNotOptimize(plain);
    // Both parsed trees live until the end of the round, so freeing them is in neither sum. The
    // records are freed inside `read` and do count towards ours.
    floor += seconds_since(start);
  }
  state.counters["MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["ratio"] = floor > 0 ? ours / floor : 0;
}

void BM_a_threads_answer(benchmark::State& state) {
  read_against_parse(state, threads_answer(), [](const Json& pull) {
    // A new vector in each round, so its growth is part of the measured work.
    std::vector<q7::forge::PrThread> threads;
    q7::forge::github_read_thread_page(pull, threads);
    return threads.size();
  });
}

void BM_b_files_answer(benchmark::State& state) {
  read_against_parse(state, files_answer(), [](const Json& pull) {
    std::vector<q7::forge::PrFileEntry> files;
    // The file reader takes the "files" object, one level below the pull request that the thread
    // reader is given whole.
    q7::forge::github_read_file_page(pull.at("files"), files);
    return files.size();
  });
}

// 5000 files of about 10 KB of hunks each, written once to $TMPDIR for git.
const fs::path& diff_file() {
  static const fs::path path = [] {
    const char* tmp = ::getenv("TMPDIR");
    fs::path p = fs::path(tmp != nullptr ? tmp : "/tmp") / "q7-bench-forge-diff.patch";
    // Opening truncates, so each process writes the file anew under the same name. The stream is
    // closed when the lambda returns, so the text is complete on disk before any caller gets the
    // path.
    std::ofstream out(p, std::ios::binary);
    for (int f = 0; f < 5000; ++f) {
      std::string name = "src/module" + std::to_string(f % 40) + "/file" + std::to_string(f) + ".cc";
      out << "diff --git a/" << name << " b/" << name << "\nindex 0123456..89abcde 100644\n--- a/" << name << "\n+++ b/"
          << name << "\n@@ -1,67 +1,66 @@\n";
      // A line is about 104 bytes, so a file comes to some 10.4 KB and 5000 files to some 52 MB.
      for (int l = 0; l < 100; ++l) {
        out << (l % 3 == 0   ? '-'
                : l % 3 == 1 ? '+'
                             : ' ')
            << "    int value" << l << " = compute(value, other, " << std::string(60, 'x') << ");\n";
      }
    }
    return p;
  }();
  return path;
}

// The text is read into memory before the loop, so our time has no file reading in it, while git's
// time includes starting the process and reading the patch.
void BM_c_diff_split_and_count(benchmark::State& state) {
  std::ifstream in(diff_file(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  double ours = 0;
  double git = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Counting and splitting are two separate passes over the text, and both are in our time.
    auto stats = q7::forge::parse_diff_file_stats(text);
    auto sections = q7::forge::split_diff_by_file(text);
    benchmark::DoNotOptimize(stats);
    benchmark::DoNotOptimize(sections);
    ours += seconds_since(start);
    // Checked after the clock is read; 5000 is the number of files diff_file() writes.
    if (stats.size() != 5000 || sections.size() != 5000) state.SkipWithError("unexpected file count");
    q7::ProcessSpec spec;
    // With `--numstat` git only counts the lines and does not apply the patch, so the files it
    // names need not exist.
    spec.argv = {"git", "apply", "--numstat", diff_file().string()};
    spec.cwd = diff_file().parent_path();
    start = std::chrono::steady_clock::now();
    auto ran = q7::run_process(spec);
    git += seconds_since(start);
    if (!ran || !ran->success()) state.SkipWithError("git apply --numstat failed");
  }
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["ratio"] = git > 0 ? ours / git : 0;
}

// Where the readers' time goes: the strict parse alone (duplicate keys and nesting checked) over the same floor.
void BM_d_strict_parse_only(benchmark::State& state) {
  // Reads no records, so the gap to the ratio of BM_b_files_answer, which uses the same bytes, is
  // the cost of reading them: 1.8 there and 1.5 here would put it at 0.3 of a plain parse.
  read_against_parse(state, files_answer(), [](const Json&) { return size_t{0}; });
}

BENCHMARK(BM_a_threads_answer)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_b_files_answer)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_c_diff_split_and_count)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_d_strict_parse_only)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
