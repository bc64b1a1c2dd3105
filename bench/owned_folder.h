// A benchmark's scratch folder that goes, with everything in it, when its owner does: kept in a function's static,
// it is removed at exit, after every use of its path.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace q7::bench {

class OwnedFolder {
 public:
  /// Creates `path` (and the folders above it).
  explicit OwnedFolder(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
  }
  ~OwnedFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace q7::bench
