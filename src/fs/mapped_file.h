// A user's file mapped read-only, for reading a large file without holding it in memory.
//
// Another program may cut the file short while it is read (copytruncate log rotation, `> app.log`, a truncate):
// the kernel then raises SIGBUS for the pages past the new end, which would end q7 with every window in it. A
// fault inside a mapping of this class instead puts zero pages over the rest of the mapping and marks it cut:
// the reading goes on over zeros, and the reader drops what it read and says the file changed.
//
// Threads: a mapping is read by one thread at a time; any number of mappings may live at once (the guard has a
// fixed number of places; a mapping that finds none is refused, and the file is read some other way).
#pragma once

#include <cstddef>
#include <string_view>

namespace q7 {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { reset(); }

  /// Maps `size` bytes of the open file `fd` from its start; false when it cannot (the file is not mapped).
  bool map(int fd, size_t size);
  void reset();
  std::string_view text() const { return {data_, size_}; }
  /// Whether the file was cut short under the mapping: what `text` held since is zeros, not the file.
  bool cut() const;

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  int slot_ = -1;
};

}  // namespace q7
