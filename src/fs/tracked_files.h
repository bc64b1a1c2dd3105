// The files git tracks in folders the project walk skips by their bulky name ("build", "dist", "target",
// "coverage", ...), read from a repository's index, so that find in files and quick open leave out none of
// them.
//
// The walk reads the index of the repository holding the project root (whose top may be the root or a folder
// above it) and of each nested repository or submodule it meets (a folder holding ".git"). An index in a format
// not known here, or one that cannot be read, gives none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

class BulkyTracked {
 public:
  /// The tracked files of the repository whose top folder is open as `repo_fd` that lie below its folder
  /// `below` ("/"-separated, relative to the top; "" for the whole repository), in a bulky folder under it;
  /// their paths relative to `below`. With `all`, every tracked file below it (`below` lies in a bulky folder).
  static BulkyTracked read(int repo_fd, std::string_view below = {}, bool all = false);
  /// From an index file's bytes, as `read`; none when they are not an index of version 2, 3 or 4.
  static BulkyTracked parse(std::string_view index, std::string_view below = {}, bool all = false);
  /// The top folder of the repository holding `folder` (absolute): the nearest of it and its ancestors that
  /// holds ".git"; none outside every repository.
  static std::optional<std::filesystem::path> repository_top(const std::filesystem::path& folder);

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
