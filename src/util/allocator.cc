#include "util/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace q7 {
namespace {

// Process-wide by nature: the allocator serves every thread before any object of the program exists.
bool accounting_on = false;
int64_t byte_cap = std::numeric_limits<int64_t>::max();
std::atomic<int64_t> live_bytes{0};

constexpr size_t kHeapAlignment = 16;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

int64_t as_count(size_t bytes) {
  return bytes > size_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : static_cast<int64_t>(bytes);
}

// Adds `bytes` first, then checks: concurrent reservations always see each other.
bool reserve(size_t bytes) {
  int64_t count = as_count(bytes);
  int64_t before = live_bytes.fetch_add(count);
  if (saturating_add(before, count) > byte_cap) {
    live_bytes.fetch_sub(count);
    return false;
  }
  return true;
}

void release(size_t bytes) { live_bytes.fetch_sub(as_count(bytes)); }

// Over-aligned blocks: a heap block of size + alignment, the address advanced to the next multiple of the
// alignment (by a whole alignment when already aligned), the raw address kept in the 8 bytes before it.
void* aligned_from_raw(void* raw, size_t alignment) {
  if (raw == nullptr) return nullptr;
  auto address = reinterpret_cast<uintptr_t>(raw);
  uintptr_t advance = alignment - (address & (alignment - 1));
  auto* block = reinterpret_cast<void*>(address + advance);
  std::memcpy(static_cast<char*>(block) - sizeof(void*), static_cast<const void*>(&raw), sizeof(void*));
  return block;
}

void* raw_of(void* block) {
  void* raw;
  std::memcpy(static_cast<void*>(&raw), static_cast<char*>(block) - sizeof(void*), sizeof(void*));
  return raw;
}

void* heap_alloc(size_t size, size_t alignment) {
  if (alignment <= kHeapAlignment) return std::malloc(size == 0 ? 1 : size);
  if (size > std::numeric_limits<size_t>::max() - alignment) return nullptr;
  return aligned_from_raw(std::malloc(size + alignment), alignment);
}

void heap_free(void* block, size_t alignment) {
  if (block == nullptr) return;
  std::free(alignment <= kHeapAlignment ? block : raw_of(block));
}

}  // namespace

void* global_alloc(size_t size, size_t alignment) {
  bool counting = accounting_on;
  if (counting && !reserve(size)) return nullptr;
  void* block = heap_alloc(size, alignment);
  if (block == nullptr && counting) release(size);
  return block;
}

void global_dealloc(void* block, size_t size, size_t alignment) {
  if (accounting_on) release(size);
  heap_free(block, alignment);
}

namespace {
size_t usable_size(void* block, size_t alignment) {
  if (alignment <= kHeapAlignment) return malloc_usable_size(block);
  void* raw = raw_of(block);
  return malloc_usable_size(raw) - static_cast<size_t>(static_cast<char*>(block) - static_cast<char*>(raw));
}
}  // namespace

void* operator_alloc(size_t size, size_t alignment) {
  bool counting = accounting_on;
  void* block = global_alloc(size, alignment);
  // The heap's rounding is counted too (no cap check: it is a few bytes), so that delete can subtract
  // the usable size it can see.
  if (block != nullptr && counting) live_bytes.fetch_add(as_count(usable_size(block, alignment) - size));
  return block;
}

void operator_free(void* block, size_t alignment) {
  if (block == nullptr) return;
  if (accounting_on) release(usable_size(block, alignment));
  heap_free(block, alignment);
}

void enable_alloc_cap(int64_t cap_bytes) {
  byte_cap = cap_bytes;
  accounting_on = true;
}

void return_large_blocks_to_system() {
  constexpr int kMmapThreshold = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kMmapThreshold);
}

void share_heaps_among_threads() { ::mallopt(M_ARENA_MAX, kHeapArenas); }

void alloc_failure(size_t size) {
  // No allocation here: the heap may be what failed.
  char text[64];
  int n = std::snprintf(text, sizeof text, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) (void)!::write(STDERR_FILENO, text, static_cast<size_t>(n));
  std::_Exit(134);  // fast fail: no unwinding, no clean-up
}

}  // namespace q7
