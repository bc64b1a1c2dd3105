// A Bitbucket Data Center structured diff answer of about 20 MB turned into unified diff text (parse and write),
// against parsing the same bytes with nlohmann::json alone, side by side in one run.
// Run: build/bench/bbdc_diff_bench. The "ratio" counter is q7's time over the parse alone.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "forge/bitbucket_dc_internal.h"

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

void BM_b_q7_bbdc_diff_to_text(benchmark::State& state) {
  double q7_seconds = 0;
  double parse_only = 0;
  const std::string& bytes = answer_bytes();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string text = q7::forge::bbdc_diff_to_text(nlohmann::json::parse(bytes));
    q7_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(text);
    state.PauseTiming();
    parse_only += parse_seconds();
    state.ResumeTiming();
  }
  state.counters["ratio"] = q7_seconds / parse_only;
}

BENCHMARK(BM_a_json_parse_alone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_b_q7_bbdc_diff_to_text)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
