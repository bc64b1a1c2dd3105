// The counting global allocator.
//
// Every allocation of the process goes through these functions (the program's operator new and delete are
// replaced in allocator_hooks.cc). Accounting is off for the whole life of every process but the spreadsheet
// worker, which switches it on with a cap before it starts any thread: from then on a process-wide counter
// follows every allocation and free, and an allocation that would take the count past the cap fails.
//
// Threads: allocation and freeing from any thread; `enable_alloc_cap` only while the process has one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace q7 {

/// A block of `size` bytes aligned to `alignment` (a power of two), or null.
void* global_alloc(size_t size, size_t alignment);
/// Frees a block from the functions above; `size` and `alignment` as it was allocated.
void global_dealloc(void* block, size_t size, size_t alignment);

/// operator new and delete's forms: C++ does not always tell delete the size, so these count the heap
/// block's usable size on both sides, which keeps the count exact whichever form of delete runs.
void* operator_alloc(size_t size, size_t alignment);
void operator_free(void* block, size_t alignment);

/// Sets the cap and switches accounting on. Nothing switches it off again.
void enable_alloc_cap(int64_t cap_bytes);

/// Writes "memory allocation of <size> bytes failed" to standard error and ends the process at once.
[[noreturn]] void alloc_failure(size_t size);

/// Fixes the C library's mmap threshold at 1 MiB (its trim threshold at 2 MiB), so that blocks that large are
/// mapped on their own and go back to the system as soon as they are freed. Left to itself, the library raises
/// the threshold to the largest block freed so far (up to 32 MiB): after one large request, the next ones would
/// be served from heaps whose freed memory stays with the process. Called first thing in each program's main.
void return_large_blocks_to_system();

/// Keeps the C library to `kHeapArenas` heaps for all threads of the desktop. Left to itself, it gives a new
/// thread a heap of its own unless a finished thread's heap is free, up to eight per core: the desktop's threads
/// come and go with terminals, tabs and requests, and each heap keeps the pages its blocks were spread over, so
/// memory grew with every session of views opened and closed. The threads' own block caches keep small
/// allocations off the shared heaps' locks. Called first thing in main, before any thread starts.
void share_heaps_among_threads();
inline constexpr int kHeapArenas = 2;

/// The worker's cap: 1 GiB.
inline constexpr int64_t kSheetWorkerAllocCap = int64_t{1} << 30;

}  // namespace q7
