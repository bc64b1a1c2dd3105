// What a dropped path could be opened as: the git repository around it, its parent folder, and whether
// either may be opened as a project. Folders that are too broad to be one project are refused: file-system
// roots and folders directly below them, temporary folders, the home folder and its ancestors, the home
// folder's Desktop, Downloads, Documents and Library, and the desktop, download and document folders of the
// user's XDG folder settings.
//
// Threads: any. `describe_drop_target` and `is_openable_folder` touch the file system (blocking pool);
// `is_too_broad_folder` only reads the temporary folder's canonical form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/json.h"

namespace q7 {

namespace fs = std::filesystem;

/// The answer of `drop_open_target`.
struct DropOpenTarget {
  std::optional<std::string> git_root;
  std::optional<std::string> rel;  // set exactly when git_root is
  std::string parent;
  bool parent_openable = false;
  bool self_openable = false;
};

/// {"gitRoot","rel","parent","parentOpenable","selfOpenable"} in this order, absent values as null.
OrderedJson drop_open_target_json(const DropOpenTarget& target);

/// The user's home folder in canonical form (as the system reports it when that fails), or none.
std::optional<fs::path> user_home_folder();

/// Too broad to be one project. `temp` is the system's temporary folder (canonical); none asks the system.
bool is_too_broad_folder(const fs::path& path, const std::optional<fs::path>& home,
                         const std::optional<fs::path>& temp = std::nullopt);

/// Not too broad, and accepted as a project root by `validate_project_root`.
bool is_openable_folder(const fs::path& folder, const std::optional<fs::path>& home,
                        const std::optional<fs::path>& temp = std::nullopt);

/// The record for a canonical dropped path. Never fails: what cannot be examined counts as no folder and
/// no ".git".
DropOpenTarget describe_drop_target(const fs::path& path, const std::optional<fs::path>& home,
                                    const std::optional<fs::path>& temp = std::nullopt);

}  // namespace q7
