#include "util/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace q7 {
namespace {

// Accounting cannot be switched off again, so each case runs in its own child process.
class Allocator : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// What the cap still allows (the cap less the bytes counted), up to `most`: the largest block that can be
// reserved, found by halving; each trial block is given back at once.
int64_t headroom(int64_t most) {
  int64_t fits = 0, refused = most + 1;
  while (refused - fits > 1) {
    const int64_t trial = fits + (refused - fits) / 2;
    if (void* block = global_alloc(static_cast<size_t>(trial), 8)) {
      global_dealloc(block, static_cast<size_t>(trial), 8);
      fits = trial;
    } else {
      refused = trial;
    }
  }
  return fits;
}

#define EXPECT_CHILD_OK(body)                                     \
  EXPECT_EXIT(([&] {                                              \
                body;                                             \
                std::exit(::testing::Test::HasFailure() ? 1 : 0); \
              }()),                                               \
              ::testing::ExitedWithCode(0), "")

TEST_F(Allocator, CapAllowsExactlyTheCap) {
  EXPECT_CHILD_OK({
    enable_alloc_cap(100);  // the count starts at 0 here
    void* a = global_alloc(60, 8);
    void* b = global_alloc(40, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(global_alloc(1, 8), nullptr);
    global_dealloc(b, 40, 8);
    EXPECT_EQ(headroom(100), 40);
    global_dealloc(a, 60, 8);
    EXPECT_EQ(headroom(100), 100);
  });
}

TEST_F(Allocator, FreeingOlderBlocksDrivesTheCountBelowZero) {
  EXPECT_CHILD_OK({
    void* old = global_alloc(1000, 8);
    enable_alloc_cap(100);
    global_dealloc(old, 1000, 8);
    EXPECT_EQ(headroom(2000), 1100);  // room freed by the old block counts
  });
}

TEST(AllocatorLayout, OverAlignedBlocksKeepTheRawAddressBeforeThem) {
  for (size_t alignment : {32, 64, 4096}) {
    auto* block = static_cast<char*>(global_alloc(100, alignment));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    void* raw;
    std::memcpy(&raw, block - sizeof(void*), sizeof raw);
    auto advance = static_cast<size_t>(block - static_cast<char*>(raw));
    EXPECT_GE(advance, 1u);
    EXPECT_LE(advance, alignment);
    std::memset(block, 'y', 100);
    global_dealloc(block, 100, alignment);
  }
  EXPECT_EQ(global_alloc(size_t(1) << 62, 8), nullptr);  // only the heap refuses while accounting is off
}

TEST_F(Allocator, OperatorNewCountsStayExactAcrossThreads) {
  EXPECT_CHILD_OK({
    constexpr int64_t kCap = int64_t{1} << 30;
    enable_alloc_cap(kCap);
    const int64_t before = headroom(kCap);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 20000; ++i) {
          auto text = std::make_unique<std::string>(static_cast<size_t>(16 + (i * 7 + t) % 500), 'z');
          auto* aligned = new (std::align_val_t(64)) char[static_cast<size_t>(1 + i % 300)];
          operator delete[](aligned, std::align_val_t(64));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    threads.clear();
    threads.shrink_to_fit();
    EXPECT_EQ(headroom(kCap), before);
  });
}

TEST_F(Allocator, OperatorNewPastTheCapThrowsBadAlloc) {
  EXPECT_CHILD_OK({
    enable_alloc_cap(1 << 20);
    EXPECT_THROW((void)std::make_unique<char[]>(2 << 20), std::bad_alloc);
    auto fits = std::make_unique<char[]>(1000);
    EXPECT_NE(fits.get(), nullptr);
  });
}

// The C library's heaps, as it reports them.
int heap_count() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  int heaps = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
  std::free(text);
  return heaps;
}

TEST_F(Allocator, ThreadsShareTheDesktopsFewHeaps) {
  EXPECT_CHILD_OK({
    share_heaps_among_threads();
    // Sixteen threads that each hold a block until all of them have one: left to itself, the library gives each
    // its own heap.
    constexpr int kThreads = 16;
    std::atomic<int> holding = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&holding] {
        void* block = std::malloc(4000);
        ++holding;
        while (holding.load() < kThreads) std::this_thread::yield();
        std::free(block);
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(heap_count(), kHeapArenas);
  });
}

TEST(AllocatorFailure, EndsTheProcessWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(alloc_failure(4096), "memory allocation of 4096 bytes failed");
}

}  // namespace
}  // namespace q7
