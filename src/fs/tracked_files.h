// The files git tracks in folders the project walk skips by their bulky name ("build", "dist", "target",
// "coverage", ...), read from the repository's index, so that find in files and quick open leave out none of
// them.
//
// Only the index of a repository whose top is the project root is read (its ".git" folder, or the folder a
// ".git" file names); another root, an index in a format not known here or one that cannot be read gives none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace q7 {

class BulkyTracked {
 public:
  /// The tracked files of the repository at the root opened as `root_fd` that lie in a bulky folder.
  static BulkyTracked read(int root_fd);
  /// From an index file's bytes (for tests); none when they are not an index of version 2, 3 or 4.
  static BulkyTracked parse(std::string_view index);

  /// Whether git tracks the file at the root-relative `path`.
  bool tracks(std::string_view path) const;
  /// Whether git tracks a file somewhere below the root-relative folder `folder`.
  bool tracks_below(std::string_view folder) const;
  bool empty() const { return paths_.empty(); }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;  // sorted, each once
};

}  // namespace q7
