// The ignore rules of one project root, shared in meaning by the project listing and the file watcher:
// bulky folder names, the atomic write's temporary files, every folder's ".gitignore" and ".ignore", the
// root's ".git/info/exclude" and the user's global git excludes file.
//
// Threads: an IgnoreRules object caches folder matchers as it is asked, so one thread uses it at a time
// (the watcher keeps its own; the listing builds one per call). The matchers it hands out are immutable.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fs/gitignore.h"

namespace q7 {

/// ".git", "dist", "build", ".next", ".venv", ".nuxt", "target", ".turbo", ".cache", "coverage", ".DS_Store",
/// "__pycache__", ".svelte-kit", "node_modules", ".parcel-cache".
bool is_bulky_folder_name(std::string_view name);
/// A name that begins with "." and contains ".q7tmp-".
bool is_temp_file_name(std::string_view name);
/// Folder names git's repository scan enters: not starting with "." and none of its 12 skipped names.
bool is_repo_scan_folder_name(std::string_view name);

/// The user's global git excludes file: core.excludesFile of ~/.gitconfig or $XDG_CONFIG_HOME/git/config,
/// otherwise $XDG_CONFIG_HOME/git/ignore. None when neither names a path.
std::optional<std::filesystem::path> global_excludes_file();

/// The matcher of the folder `relative` ("/"-separated, "" for the root) of the root opened as `root_fd`:
/// its ".gitignore", then ".ignore", then (root only) ".git/info/exclude"; null when it has none of them.
/// The files are opened beneath the root: links among them are followed only while they stay inside it,
/// and only regular files are read.
std::shared_ptr<const GitignoreMatcher> build_folder_matcher(int root_fd, std::string_view relative);

/// The matchers in force in one folder of a walk: its own, then its ancestors' (immutable, shared by threads).
struct MatcherChain {
  std::shared_ptr<const GitignoreMatcher> matcher;
  size_t folder_length = 0;  // length of the folder's relative text; 0 for the root
  std::shared_ptr<const MatcherChain> parent;
};

/// The answer for a root-relative `path` ("/"-separated): the nearest folder's matcher that has one, then the
/// global matcher.
IgnoreMatch chain_match(const MatcherChain* chain, const GitignoreMatcher& global, std::string_view path, bool is_dir);

class IgnoreRules {
 public:
  /// Reads the global excludes file now; folder matchers are built on demand.
  explicit IgnoreRules(std::filesystem::path root);

  /// Whether a root-relative path ("/"-separated) is ignored: the root itself, bulky and temporary names,
  /// then for each leading part, shortest first, the folder matchers from the nearest folder outwards and
  /// at last the global matcher.
  bool is_ignored_path(std::string_view relative, bool is_dir);

  /// Forgets every folder matcher (a ".gitignore" or ".ignore" changed); the global matcher stays.
  void clear_folder_cache() { folders_.clear(); }

  const std::filesystem::path& root() const { return root_; }

 private:
  const GitignoreMatcher* folder_matcher(const std::string& relative_folder);

  std::filesystem::path root_;
  GitignoreMatcher global_;
  std::unordered_map<std::string, std::shared_ptr<const GitignoreMatcher>> folders_;  // "" is the root
};

}  // namespace q7
