// The settings document with one wide member (a hand-edited file's shortcuts of n members): read whole, read as
// a command's arguments (members in order, as `settings.set` gets them from the window), and one setting changed
// beside it, at n = 1,000 to 64,000. Each grows with n, not with n²: a reader that looked each new key up among
// the ones before spent 86 s on 50,000 members in order. Compare the times per member across the sizes.
// Run: build/bench/settings_bench.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "stores/settings_store.h"
#include "util/files.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;

std::string wide_document(int64_t members) {
  std::string text = R"({"browser": {"saveHistory": true}, "shortcuts": {)";
  for (int64_t i = 0; i < members; ++i) {
    text += (i ? ",\"cmd." : "\"cmd.") + std::to_string(i) + "\":\"Ctrl+Alt+" + std::to_string(i % 97) + "\"";
  }
  return text + "}}";
}

void BM_ReadWideDocument(benchmark::State& state) {
  const std::string text = wide_document(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(q7::parse_json(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// As a command's arguments arrive from the window (members kept in their order): `settings.set` of such a value.
void BM_ReadWideArguments(benchmark::State& state) {
  const std::string text = wide_document(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(q7::parse_ordered_json(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SetBesideAWideMember(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("q7-settings-bench-" + std::to_string(state.range(0)));
  fs::create_directories(folder);
  (void)q7::atomic_write_file(folder / "settings.json", wide_document(state.range(0)));
  bool on = false;
  for (auto _ : state)
    benchmark::DoNotOptimize(q7::set_setting_file(folder, "browser.saveHistory", q7::Json(on = !on)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  fs::remove_all(folder);
}

BENCHMARK(BM_ReadWideDocument)->RangeMultiplier(4)->Range(1000, 64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWideArguments)->RangeMultiplier(4)->Range(1000, 64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBesideAWideMember)->RangeMultiplier(4)->Range(1000, 64000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
