/*
 * Describes how a dropped path could be opened. The search walks up from the path to the nearest
 * folder with a ".git" entry, then that folder, the path's parent and the path itself go through
 * the same openable test. That test first compares paths to refuse folders that are too broad,
 * then asks the project code whether it accepts the folder as a root. The dropped path, home and
 * temporary folder are expected in canonical form, since a link spelled differently would not
 * compare equal.
 */
#include "fs/drop_target.h"

#include <sys/stat.h>

#include "platform/dirs.h"
#include "platform/images.h"
#include "project/paths.h"

namespace q7 {
namespace {

// Counts the starting folder too: a dropped folder and its eight nearest ancestors, or a file's
// folder and the eight above it.
constexpr int kGitSearchFolders = 9;

// "/" counts 0, "/data" 1 and "/data/site/" 2, because the empty part after a trailing slash is
// skipped.
size_t name_count(const fs::path& path) {
  size_t count = 0;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") ++count;
  }
  return count;
}

// The parent by components; none for a root.
std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // "/a/b/" normalizes with an empty last name; without dropping it, the parent would come out as
  // "/a/b" instead of "/a".
  if (normal.has_relative_path() && normal.relative_path().filename().empty()) normal = normal.parent_path();
  if (!normal.has_relative_path()) return std::nullopt;
  return normal.parent_path();
}

// Uses lstat, so a link to a folder is not a folder here.
bool is_real_folder(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any kind of entry counts, because git worktrees and submodules have a ".git" file instead of a
// folder.
bool has_git_entry(const fs::path& folder) {
  struct stat st;
  return ::stat((folder / ".git").c_str(), &st) == 0;
}

fs::path system_temp_folder() {
  fs::path reported = platform::temp_dir();
  auto canonical = canonical_form(reported);
  return canonical ? *canonical : reported;
}

}  // namespace

OrderedJson drop_open_target_json(const DropOpenTarget& target) {
  OrderedJson out;
  put_fields(out, "gitRoot", target.git_root ? OrderedJson(*target.git_root) : OrderedJson(nullptr), "rel",
             target.rel ? OrderedJson(*target.rel) : OrderedJson(nullptr), "parent", target.parent, "parentOpenable",
             target.parent_openable, "selfOpenable", target.self_openable);
  return out;
}

std::optional<fs::path> user_home_folder() {
  auto home = platform::user_home();
  if (!home || home->empty()) return std::nullopt;
  auto canonical = canonical_form(*home);
  return canonical ? *canonical : *home;
}

bool is_too_broad_folder(const fs::path& path, const std::optional<fs::path>& home,
                         const std::optional<fs::path>& temp) {
  if (name_count(path) <= 1) return true;
  auto parent = parent_of(path);
  if (parent && paths_equal(*parent, "/Volumes")) return true;
  for (const char* fixed :
       {"/tmp", "/private/tmp", "/var/tmp", "/private/var/tmp", "/var/folders", "/private/var/folders"}) {
    if (paths_equal(path, fixed)) return true;
  }
  fs::path tmp = temp ? *temp : system_temp_folder();
  if (paths_equal(path, tmp)) return true;
  // With a temporary folder "/var/folders/x/y/T", this refuses "/var/folders/x/y" and siblings
  // such as "/var/folders/x/y/C"; a folder inside "T" passes this step.
  if (auto tmp_parent = parent_of(tmp)) {
    if (paths_equal(path, *tmp_parent) || (parent && paths_equal(*parent, *tmp_parent))) return true;
  }
  if (path.lexically_normal().filename() == "TemporaryItems") return true;
  if (!home) return false;
  if (path_inside(*home, path)) return true;  // the home folder or one of its ancestors
  // Must come before the Library check: the cloud folder lies inside Library, yet its deeper
  // folders, such as "Documents/site", may be opened.
  fs::path cloud = *home / "Library/Mobile Documents/com~apple~CloudDocs";
  if (path_inside(path, cloud)) {
    return paths_equal(path, cloud) || paths_equal(path, cloud / "Desktop") || paths_equal(path, cloud / "Documents");
  }
  if (path_inside(path, *home / "Library")) return true;
  for (const char* name : {"Desktop", "Downloads", "Documents"}) {
    if (paths_equal(path, *home / name)) return true;
  }
  // The same folders wherever the user's XDG folder settings put them.
  for (const char* special : {"desktop", "download", "document"}) {
    auto folder = platform::user_special_dir(special);
    if (!folder) continue;
    auto canonical = canonical_form(*folder);
    if (paths_equal(path, canonical ? *canonical : *folder)) return true;
  }
  return false;
}

bool is_openable_folder(const fs::path& folder, const std::optional<fs::path>& home,
                        const std::optional<fs::path>& temp) {
  return !is_too_broad_folder(folder, home, temp) && validate_project_root(folder).has_value();
}

DropOpenTarget describe_drop_target(const fs::path& path, const std::optional<fs::path>& home,
                                    const std::optional<fs::path>& temp) {
  DropOpenTarget target;
  auto parent = parent_of(path);
  fs::path parent_path = parent ? *parent : path;
  target.parent = path_text(parent_path);

  bool self_folder = is_real_folder(path);
  std::optional<fs::path> folder = self_folder ? std::optional<fs::path>(path) : parent;
  for (int examined = 0; folder && examined < kGitSearchFolders; ++examined) {
    // The nearest ".git" ends the search even when its folder may not be opened, so an outer
    // repository is not offered in its place.
    if (has_git_entry(*folder)) {
      if (is_openable_folder(*folder, home, temp)) {
        target.git_root = path_text(*folder);
        target.rel = project_relative_text(*folder, path).value_or("");
      }
      break;
    }
    // Checked after the home folder itself was examined, so a search that starts inside home does
    // not go above it.
    if (home && paths_equal(*folder, *home)) break;
    folder = parent_of(*folder);
  }

  target.parent_openable = is_openable_folder(parent_path, home, temp);
  target.self_openable = self_folder && is_openable_folder(path, home, temp);
  return target;
}

}  // namespace q7
