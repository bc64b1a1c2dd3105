// A file whose reading is held back until the test lets it go: a named pipe in the file's place, so that a reader
// opening it waits until `release` writes the text and closes. A pipe never released is let go empty at the end
// when a reader waits on it, so that a failing test leaves no reader stuck.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "util/unique_fd.h"

namespace q7::test {

class HeldFile {
 public:
  explicit HeldFile(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    if (made_ && !released_) UniqueFd(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }

  bool made() const { return made_; }

  /// Waits for a reader, gives it `text` and the end of the file; true when all of it was written.
  bool release(std::string_view text) {
    released_ = true;
    UniqueFd pipe(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!pipe) return false;
    while (!text.empty()) {
      ssize_t n = ::write(pipe.get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  std::filesystem::path path_;
  bool made_ = false;
  bool released_ = false;
};

}  // namespace q7::test
