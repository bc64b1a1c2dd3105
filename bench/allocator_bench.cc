// Allocation throughput of the counting allocator with accounting off and on, against plain malloc.
// Run: build/bench/allocator_bench (accounting cannot be switched off, so "on" runs last by name order).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "util/allocator.h"

namespace {

void BM_a_malloc(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void BM_b_counting_off(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = q7::global_alloc(size, 8);
    benchmark::DoNotOptimize(p);
    q7::global_dealloc(p, size, 8);
  }
}

void BM_c_counting_on(benchmark::State& state) {
  q7::enable_alloc_cap(INT64_MAX);  // counting on, with no cap that a run could reach
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = q7::global_alloc(size, 8);
    benchmark::DoNotOptimize(p);
    q7::global_dealloc(p, size, 8);
  }
}

BENCHMARK(BM_a_malloc)->Arg(32)->Arg(4096)->ThreadRange(1, 8);
BENCHMARK(BM_b_counting_off)->Arg(32)->Arg(4096)->ThreadRange(1, 8);
BENCHMARK(BM_c_counting_on)->Arg(32)->Arg(4096)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
