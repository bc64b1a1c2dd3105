/*
 * Checks text from outside before it serves as a path, revision, name or URL, and finds the git
 * repositories below a project root. A repository path is split into checked parts, joined to the
 * root, made canonical and compared with the canonical root, so that neither ".." nor a symbolic
 * link leads out of the project. Discovery first tests the cached list against the disk, then
 * walks the folders without holding the cache's lock, and stores the result only if the cache's
 * generation has not changed meanwhile.
 */
#include "git/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "git/text_internal.h"
#include "util/files.h"
#include "util/text.h"
#include "util/text_pieces.h"

namespace q7::git {
namespace fs = std::filesystem;

namespace {

constexpr auto kScanMaxAge = std::chrono::seconds(120);

// Looks at the entry itself, so a symbolic link counts as present even when its target is gone.
bool lstat_ok(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

bool is_existing_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Canonicalising needs the whole path to exist, so an empty result stands for a missing path as
// well as for an unreadable one.
fs::path canonical_or_empty(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::canonical(path, ec);
  return ec ? fs::path() : result;
}

// Compared by exact name with each child folder, not with the root. A repository inside such a
// folder is not discovered, though git_resolve_repo still accepts its path.
const std::set<std::string_view>& skipped_folders() {
  static const std::set<std::string_view> names = {
      "node_modules", "bower_components", "target",      "vendor",     "dist", "build", "out", "venv",
      "Pods",         "coverage",         "__pycache__", "DerivedData"};
  return names;
}

// The submodule paths of a repository's .gitmodules; none when it cannot be read.
std::vector<std::string> submodule_paths(const fs::path& repo_folder) {
  std::vector<std::string> paths;
  auto text = read_file(repo_folder / ".gitmodules");
  if (!text) return paths;
  // This is no full config parser: a "path" key counts whatever its section. The line path =
  // "libs/x/" gives libs/x, without quotes or end slash, which is the form walk compares with.
  for (std::string_view line : split_lines(*text)) {
    line = trim_unicode_space(line);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_unicode_space(line.substr(0, eq)) != "path") continue;
    std::string_view value = trim_unicode_space(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    paths.emplace_back(value);
  }
  return paths;
}

// `enclosing` is the path of the nearest repository above the folder. An empty text means the root
// folder is that repository, nullopt that there is none, so the two must stay distinct.
struct ScanItem {
  fs::path folder;
  size_t depth = 0;
  std::optional<std::string> enclosing;
};

// Takes folders from an explicit stack, parents before children, so an outer repository is already
// in `found` when an inner one needs its depth. Reaching a limit ends the walk with what was found
// so far.
std::vector<ScannedRepo> walk(const fs::path& root, const ScanLimits& limits) {
  std::vector<ScannedRepo> found;
  std::vector<std::pair<std::string, std::vector<std::string>>> submodules_of;  // read once per walk
  std::vector<ScanItem> stack{{root, 0, std::nullopt}};
  size_t visited = 0;
  while (!stack.empty()) {
    if (visited + 1 > limits.max_folders || found.size() >= limits.max_repos) break;
    ScanItem item = std::move(stack.back());
    stack.pop_back();
    ++visited;
    std::optional<std::string> enclosing = item.enclosing;
    if (has_git_entry(item.folder)) {
      ScannedRepo repo;
      repo.path = relative_slash_path(item.folder, root);
      if (!item.enclosing) {
        // Means that no repository lies above this one. It need not be the project root: apps/a
        // gets this kind too when no folder above it in the walk has a .git.
        repo.kind = "root";
      } else {
        const std::string& outer = *item.enclosing;
        repo.parent = outer;
        auto parent = std::find_if(found.begin(), found.end(), [&](const ScannedRepo& r) { return r.path == outer; });
        repo.depth = parent == found.end() ? 0 : parent->depth + 1;
        // Paths in .gitmodules are relative to the outer repository: with outer "libs/a" and path
        // "libs/a/sub/x", dropping 6 + 1 characters leaves "sub/x".
        std::string inner = outer.empty() ? repo.path : repo.path.substr(outer.size() + 1);
        auto cached = std::find_if(submodules_of.begin(), submodules_of.end(),
                                   [&](const auto& entry) { return entry.first == outer; });
        if (cached == submodules_of.end()) {
          submodules_of.emplace_back(outer, submodule_paths(outer.empty() ? root : root / outer));
          // emplace_back may have moved the vector's storage, so the iterator is taken anew.
          cached = std::prev(submodules_of.end());
        }
        bool listed = std::find(cached->second.begin(), cached->second.end(), inner) != cached->second.end();
        repo.kind = listed ? "submodule" : "nested";
      }
      // Has to come before the move below, which leaves `repo` without a usable path.
      enclosing = repo.path;
      found.push_back(std::move(repo));
    }
    // The .git test has already run for this folder. With a limit of 5, folders at depth 6 are
    // therefore still tested but no longer listed.
    if (item.depth > limits.max_list_depth) continue;
    std::vector<std::string> children;
    std::error_code ec;
    // A failure to open or to read on ends the loop; the names collected until then are still
    // walked.
    for (fs::directory_iterator it(item.folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.empty() || name.front() == '.' || skipped_folders().contains(name)) continue;
      std::error_code type_ec;
      // symlink_status does not follow links, so linked folders are left out and a link to a
      // parent cannot make the walk run in circles.
      auto status = it->symlink_status(type_ec);
      if (type_ec || !fs::is_directory(status)) continue;
      children.push_back(std::move(name));
    }
    // Descending, because the stack hands back the last item first: a and b are pushed as b, a and
    // visited as a, b.
    std::sort(children.begin(), children.end(), std::greater<>());
    for (auto& name : children) stack.push_back({item.folder / name, item.depth + 1, enclosing});
  }
  return found;
}

bool has_utf8_control_or_space(std::string_view text, bool refuse_space) {
  for (char32_t c : code_points(text)) {
    if (is_control(c) || (refuse_space && (c == U' ' || is_unicode_space(c)))) return true;
  }
  return false;
}

}  // namespace

// An empty text gives no parts, which git_resolve_repo takes as the root itself. A ".." piece is
// refused even in "a/../b", which would stay inside.
GitResult<std::vector<std::string>> split_safe_relative_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected("invalid path");
  if (text.starts_with('/') || text.starts_with('\\')) return std::unexpected("path outside project");
  std::vector<std::string> parts;
  for (std::string_view piece : path_names(text, "/")) {
    if (piece == "..") return std::unexpected("path outside project");
    if (piece.find(':') != std::string_view::npos) return std::unexpected("invalid path");
    parts.emplace_back(piece);
  }
  return parts;
}

GitResult<void> check_relative_paths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (path.empty()) return std::unexpected("empty path");
    auto parts = split_safe_relative_path(path);
    if (!parts) return std::unexpected(parts.error());
  }
  return {};
}

// Git would read a leading "-" as an option. "HEAD~2" passes, while "main@{1 day ago}" fails on
// its spaces.
GitResult<void> check_revision(std::string_view text) {
  if (text.empty() || text.size() > 512 || text.front() == '-' || has_utf8_control_or_space(text, true)) {
    return std::unexpected("invalid revision: " + std::string(text));
  }
  return {};
}

// Short branch and tag names: 1 to 255 bytes; not starting with "-" or "/"; not "HEAD" or "@"; not ending in
// "." or "/"; no "..", "//" or "@{"; no control, space or white-space character and none of "*:?[\^~"; no
// "/"-separated piece starting with "." or ending in ".lock".
bool is_valid_ref_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.front() == '-' || name.front() == '/') return false;
  if (name == "HEAD" || name == "@") return false;
  if (name.back() == '.' || name.back() == '/' || name.ends_with(".lock")) return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos) {
    return false;
  }
  if (has_utf8_control_or_space(name, true)) return false;
  if (name.find_first_of("*:?[\\^~") != std::string_view::npos) return false;
  // Covers the inner pieces: "a/.b" and "a.lock/b" get past the tests above and fail here.
  return !any_dot_or_lock_segment(name, "/");
}

bool is_valid_remote_name(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  if (name.front() == '-' || name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

GitResult<void> check_ref_name(std::string_view name) {
  if (!is_valid_ref_name(name)) return std::unexpected("invalid name: " + std::string(name));
  return {};
}

GitResult<void> check_remote_name(std::string_view name) {
  if (!is_valid_remote_name(name)) return std::unexpected("invalid remote name: " + std::string(name));
  return {};
}

// Inner spaces are allowed. Callers must go on with the answered text, not their input: " ../other
// repo " becomes "../other repo".
GitResult<std::string> check_remote_url(std::string_view url) {
  std::string_view trimmed = trim_unicode_space(url);
  if (trimmed.empty() || trimmed.front() == '-' || has_utf8_control_or_space(trimmed, false)) {
    return std::unexpected("invalid URL");
  }
  return std::string(trimmed);
}

// A .git file counts because submodules and linked worktrees have one in place of a folder.
bool has_git_entry(const fs::path& folder) {
  struct stat st {};
  return lstat_ok(folder / ".git", st) && !S_ISLNK(st.st_mode);
}

// Compares names and resolves nothing, so the caller has to resolve links and ".." first. Going by
// component keeps "/a/bc" out of "/a/b", which a plain text prefix would let in.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

std::string relative_slash_path(const fs::path& path, const fs::path& base) {
  if (!is_within(path, base)) return "";
  fs::path rest = path.lexically_relative(base);
  std::string out;
  for (const auto& part : rest) {
    std::string piece = part.string();
    if (piece.empty() || piece == "." || piece == "..") continue;
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

std::string project_folder_missing(const fs::path& root) {
  return "project folder not found: " + root.string() + " (moved, renamed or deleted?)";
}

GitResult<fs::path> git_resolve_repo(const fs::path& root, std::string_view repo) {
  auto parts = split_safe_relative_path(repo);
  if (!parts) return std::unexpected(parts.error());
  fs::path joined = root;
  for (const auto& part : *parts) joined /= part;
  fs::path folder = canonical_or_empty(joined);
  if (folder.empty()) {
    // A missing root and a missing repository fail alike above; a look at the root tells which one
    // to report.
    if (!parts->empty() && is_existing_folder(root))
      return std::unexpected("repository not found: " + std::string(repo));
    return std::unexpected(project_folder_missing(root));
  }
  // The root must be canonical too: if it were reached through a link, the resolved folder would
  // not begin with it.
  fs::path canonical_root = canonical_or_empty(root);
  if (canonical_root.empty()) return std::unexpected(project_folder_missing(root));
  if (!is_within(folder, canonical_root)) return std::unexpected("path outside project");
  struct stat st {};
  if (!lstat_ok(folder / ".git", st)) {
    return std::unexpected("not a git repository: " + std::string(repo.empty() ? "." : repo));
  }
  return folder;
}

std::vector<ScannedRepo> git_scan_repos(RepoScanCache& cache, const fs::path& root, bool force,
                                        const ScanLimits& limits) {
  if (!is_existing_folder(root)) return {};
  std::optional<std::vector<std::string>> cached_paths;
  {
    // Copies the paths out so that the disk checks below run without the lock.
    MutexLock lock(cache.mutex);
    if (cache.repos) {
      cached_paths.emplace();
      for (const auto& repo : *cache.repos) cached_paths->push_back(repo.path);
    }
  }
  bool stale = false;
  if (cached_paths) {
    auto lost_git = [&](const std::string& path) {
      struct stat st {};
      return !lstat_ok((path.empty() ? root : root / path) / ".git", st);
    };
    struct stat st {};
    // An empty cached list has no path to test, so a .git that has since appeared in the root is
    // looked for instead.
    stale = std::any_of(cached_paths->begin(), cached_paths->end(), lost_git) ||
            (cached_paths->empty() && lstat_ok(root / ".git", st));
  }
  uint64_t generation = 0;
  {
    MutexLock lock(cache.mutex);
    // The lock was released in between, so `cache.repos` is tested again and not assumed to be
    // still there.
    if (force || stale) {
      cache.repos.reset();
    } else if (cache.repos) {
      auto now = std::chrono::steady_clock::now();
      if (now < cache.stored_at || now - cache.stored_at < kScanMaxAge) return *cache.repos;
    }
    generation = cache.generation;
  }
  std::vector<ScannedRepo> result = walk(root, limits);
  {
    MutexLock lock(cache.mutex);
    // A generation that moved during the walk means the result may be out of date: this caller
    // still gets it, but it is not cached.
    if (cache.generation == generation) {
      cache.repos = result;
      cache.stored_at = std::chrono::steady_clock::now();
    }
  }
  return result;
}

}  // namespace q7::git
