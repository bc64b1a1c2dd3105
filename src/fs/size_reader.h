// The sizes of many entries of an open folder. A system call costs more than the size look-up itself here, so
// where the kernel offers io_uring the look-ups are handed to it in batches (one call for up to a ring's worth
// of names); elsewhere each name is read with its own size-only statx.
//
// Threads: one reader per thread; a reader is not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace q7 {

class FileSizeReader {
 public:
  enum class Mode { kBatched, kOneByOne };

  /// Batched where the system allows it (kOneByOne forces the plain way, for comparison and tests).
  explicit FileSizeReader(Mode mode = Mode::kBatched);
  ~FileSizeReader();
  FileSizeReader(const FileSizeReader&) = delete;
  FileSizeReader& operator=(const FileSizeReader&) = delete;

  /// Fills `sizes[i]` with the length of `names[i]` in the folder `dir_fd`, links not followed; 0 for a name
  /// that cannot be read. REQUIRES: sizes.size() == names.size().
  void read(int dir_fd, std::span<const char* const> names, std::span<uint64_t> sizes);

 private:
  static constexpr size_t kNamesWorthARing = 8;

  struct Ring;
  bool may_batch_;
  std::unique_ptr<Ring> ring_;
};

}  // namespace q7
