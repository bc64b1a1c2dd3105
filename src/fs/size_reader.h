// The sizes of many entries of an open folder, each read with a size-only statx of its name. A batch handed to
// io_uring looked cheaper (one call for many names) but cost about twice as much: the kernel runs statx on a
// worker thread of its own, and the hand-over and the wake-up back take longer than the look-ups, on two cores
// as on eight.
//
// Threads: one reader per thread; a reader is not shared.
#pragma once

#include <cstdint>
#include <span>

namespace q7 {

class FileSizeReader {
 public:
  /// Fills `sizes[i]` with the length of `names[i]` in the folder `dir_fd`, links not followed; 0 for a name
  /// that cannot be read. REQUIRES: sizes.size() == names.size().
  void read(int dir_fd, std::span<const char* const> names, std::span<uint64_t> sizes);
};

}  // namespace q7
