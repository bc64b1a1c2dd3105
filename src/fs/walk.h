// The project's files, walked in parallel under the listing's ignore rules (every folder's ".gitignore" and
// ".ignore", the root's ".git/info/exclude", the global excludes file, bulky folder names and the atomic write's
// temporary files), for the commands that look at every file: find in files and quick open's list of files.
//
// Folders are opened beneath the root with no link on the way; links are never followed and never visited;
// ".git" is never entered. The visitor sees each regular file once, on one of the walk's threads, while the
// folder that holds it is open.
//
// Threads: `walk_project_files` blocks until the walk is over and belongs on the blocking pool; the walk's other
// threads come from the blocking pool too. The visitor and `enter_folder` are called from several threads at once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace q7 {

struct WalkedFile {
  int dir_fd = -1;        // the folder that holds the file, open while the visitor runs
  std::string_view name;  // the file's name in that folder
  std::string_view path;  // root-relative, "/"-separated
  bool ignored = false;   // the rules leave it out (visited only with `include_ignored`)
};

enum class WalkStep { kContinue, kQuit };

struct WalkOptions {
  /// Also the files and folders the rules leave out (bulky folders too; ".git" and temporary files never).
  bool include_ignored = false;
  /// Also the files git tracks in bulky folders (fs/tracked_files.h), visited as files the rules keep.
  bool tracked_in_bulky = false;
  /// Folders this deep are not entered.
  int max_depth = 64;
  /// Threads that read folders and visit files; 0: a default from the processor count.
  unsigned threads = 0;
  /// Asked before a folder is entered (root-relative path); false leaves it out with everything below it.
  std::function<bool(std::string_view path)> enter_folder;
};

/// Visits every file of the project. A visitor that answers kQuit ends the walk soon after (other threads finish
/// the file they are on). Errors: "cannot open the project folder <root>: <error>".
std::expected<void, std::string> walk_project_files(const std::filesystem::path& root, const WalkOptions& options,
                                                    const std::function<WalkStep(const WalkedFile&)>& visit);

}  // namespace q7
