// Quick open's index of a project's files, kept in the core so that a project of any size is searched whole
// (the page's own list stops at the listing's cap): every file of the project walk (the ignore rules, and the
// files git tracks in bulky folders), and a search that picks the candidates for a few typed letters, which the
// page then ranks with its fuzzy match.
//
// Threads: an index is immutable once built; `find` may run on several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

class FileIndex {
 public:
  /// Walks the project. Errors: the walk's.
  static std::expected<FileIndex, std::string> build(const std::filesystem::path& root);
  /// From a list of root-relative paths (for tests).
  static FileIndex of(std::vector<std::string> paths);

  size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  std::string_view path(size_t i) const {
    return std::string_view(text_).substr(starts_[i], starts_[i + 1] - starts_[i]);
  }

  struct Found {
    std::vector<std::string_view> paths;  // best first
    size_t total = 0;                     // every path that holds the letters
  };
  /// The paths that hold the letters of `query` in order (letter case and spaces aside), at most `limit`, best
  /// first by a quick score: letters at the start of a word or a folder, letters in a row, letters in the file's
  /// own name, then the shorter path.
  Found find(std::string_view query, size_t limit) const;

 private:
  std::string text_;              // the sorted paths one after the other
  std::vector<uint64_t> starts_;  // where each starts, and the end
};

}  // namespace q7
