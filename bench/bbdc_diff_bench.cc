// A Bitbucket Data Center structured diff answer of about 20 MB turned into unified diff text (parse and write),
// against parsing the same bytes with nlohmann::json alone, side by side in one run.
// Run: build/bench/bbdc_diff_bench. The "ratio" counter is q7's time over the parse alone (median of the rounds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "forge/bitbucket_dc/bitbucket_dc_internal.h"

namespace {

constexpr int kFiles = 2000;
constexpr int kLinesPerSide = 40;

// Each file: one hunk of a context line, a removed run and an added run.
const std::string& answer_bytes() {
  static const std::string bytes = [] {
    std::string out = R"({"fromHash":"a","toHash":"b","contextLines":3,"whitespace":"SHOW","diffs":[)";
    std::string filler(80, 'x');
    for (int i = 0; i < kFiles; ++i) {
      if (i > 0) out += ',';
      std::string name = "src/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
      out += R"({"source":{"toString":")" + name + R"("},"destination":{"toString":")" + name +
             R"("},"hunks":[{"sourceLine":1,"sourceSpan":41,"destinationLine":1,"destinationSpan":41,"segments":[)";
      out += R"({"type":"CONTEXT","lines":[{"source":1,"destination":1,"line":"context"}]})";
      for (const char* type : {"REMOVED", "ADDED"}) {
        out += R"(,{"type":")" + std::string(type) + R"(","lines":[)";
        for (int line = 0; line < kLinesPerSide; ++line) {
          if (line > 0) out += ',';
          out += R"({"source":)" + std::to_string(line + 2) + R"(,"destination":)" + std::to_string(line + 2) +
                 R"(,"line":")" + std::to_string(line) + filler + type[0] + R"("})";
        }
        out += "]}";
      }
      out += "]}]}";
    }
    out += R"(],"truncated":false})";
    return out;
  }();
  return bytes;
}

// The parsed tree is released inside the timing on both sides: the writer's side frees its tree before its
// clock stops, so the baseline does too.
double parse_seconds() {
  const std::string& bytes = answer_bytes();
  auto start = std::chrono::steady_clock::now();
  {
    auto parsed = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(parsed);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_a_json_parse_alone(benchmark::State& state) {
  for (auto _ : state) parse_seconds();
  state.counters["MB"] = static_cast<double>(answer_bytes().size()) / 1e6;
}

double q7_seconds() {
  auto start = std::chrono::steady_clock::now();
  {
    std::string text = q7::forge::bbdc_diff_to_text(nlohmann::json::parse(answer_bytes()));
    benchmark::DoNotOptimize(text);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each round times both sides back to back, in turns as to which goes first (the side after a 20 MB free meets
// a different heap), and the ratio shown is the median of the rounds: on a shared machine one slow round no
// longer moves the figure by a tenth.
void BM_b_q7_bbdc_diff_to_text(benchmark::State& state) {
  std::vector<double> ratios;
  bool q7_first = true;
  for (auto _ : state) {
    double q7 = 0;
    double parse_only = 0;
    if (q7_first) {
      q7 = q7_seconds();
      state.PauseTiming();
      parse_only = parse_seconds();
    } else {
      state.PauseTiming();
      parse_only = parse_seconds();
      state.ResumeTiming();
      q7 = q7_seconds();
      state.PauseTiming();
    }
    state.ResumeTiming();
    ratios.push_back(q7 / parse_only);
    q7_first = !q7_first;
  }
  std::ranges::sort(ratios);
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
}

BENCHMARK(BM_a_json_parse_alone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_b_q7_bbdc_diff_to_text)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
