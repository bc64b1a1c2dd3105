#include "fs/size_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>

namespace q7 {
namespace {

// Only the length is asked for and nothing is synchronised with a remote file system: the cheapest metadata read.
constexpr unsigned kStatxFlags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC;

uint64_t read_length(int dir_fd, const char* name) {
  struct statx st;
  if (::statx(dir_fd, name, kStatxFlags, STATX_SIZE, &st) != 0) return 0;
  return (st.stx_mask & STATX_SIZE) != 0 ? st.stx_size : 0;
}

}  // namespace

void FileSizeReader::read(int dir_fd, std::span<const char* const> names, std::span<uint64_t> sizes) {
  for (size_t i = 0; i < names.size(); ++i) sizes[i] = read_length(dir_fd, names[i]);
}

}  // namespace q7
