/*
 * Keeps a bounded list of files that may be shown outside a project, and a queue of files waiting
 * for a window. The list is filled from its store on first use: `contains`, `recent` and
 * `remember` each call `load_locked` under the lock before they touch it. `remember` then writes
 * the whole list back from a copy once the lock is released. The queue lives in memory alone,
 * filled by `add_pending` and emptied by `take`. The free functions below hold no state and work
 * on paths, JSON answers and the file being saved.
 */
#include "openfile/openfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "core/app_dirs.h"
#include "project/paths.h"
#include "util/files.h"
#include "util/utf8.h"

namespace q7 {
namespace {

// The names of a path, root included, as `path_key` compares them.
std::vector<std::string> key_names(const fs::path& path) {
  std::vector<std::string> names;
  std::string key = path_key(path);
  size_t start = 0;
  // The root counts as a name of its own, so a key "/a/b" gives "/", "a", "b", and the root folder
  // "/" is a prefix of every absolute path.
  if (key.starts_with('/')) {
    names.emplace_back("/");
    start = 1;
  }
  while (start < key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    names.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// `path` as text, and beside it, for bytes that are not UTF-8, their exact form as `rawPath`.
void put_path_bytes(OrderedJson& out, const std::string& path) {
  out["path"] = to_valid_utf8(path);
  if (!is_valid_utf8(path)) out["rawPath"] = escape_raw_bytes(path);
}

// The list as compact JSON. A name that is not UTF-8 has no place in the file's text, so it is left out (it stays
// in the list in memory); the others are written all the same.
std::string list_text(const std::vector<fs::path>& list) {
  Json array = Json::array();
  for (const auto& entry : list) {
    if (is_valid_utf8(entry.native())) array.push_back(entry.native());
  }
  return to_compact(array);
}

}  // namespace

OrderedJson pending_open_json(const PendingOpen& entry) {
  OrderedJson out = OrderedJson::object();
  put_path_bytes(out, entry.path);
  out["dir"] = entry.dir;
  return out;
}

OrderedJson resolved_file_json(const ResolvedFile& file) {
  OrderedJson out = OrderedJson::object();
  out["root"] = file.root;
  put_path_bytes(out, file.path);
  out["loose"] = file.loose;
  return out;
}

OpenFiles::OpenFiles(std::function<std::optional<fs::path>()> store) : store_(std::move(store)) {}

void OpenFiles::load_locked() {
  if (loaded_) return;
  loaded_ = true;  // a failed load is not repeated in this process
  // An empty `store_` must be tested first, because calling an empty std::function throws.
  auto file = store_ ? store_() : std::nullopt;
  if (!file) return;
  auto text = read_file(*file);
  if (!text) return;
  auto parsed = parse_json(*text);
  // The array test comes before the element test, so elements are only looked at in a real array.
  // One entry that is not a string makes the whole list unreadable.
  bool readable = parsed && parsed->is_array() && std::ranges::all_of(*parsed, &Json::is_string);
  if (!readable) {
    // Set aside: the next recording would replace it with a list of one.
    (void)set_aside_unreadable(*file, file->string() + " is not a list of opened files");
    return;
  }
  // Built aside and trimmed from the front, the oldest end: of 205 stored entries the first 5 go.
  std::deque<fs::path> loaded;
  for (const auto& entry : *parsed) loaded.emplace_back(entry.get<std::string>());
  while (loaded.size() > kMaxRecentFiles) loaded.pop_front();
  recent_ = std::move(loaded);
}

void OpenFiles::remember(const fs::path& path) {
  auto canonical = canonical_path(path);
  if (!canonical) return;
  std::vector<fs::path> copy;
  {
    MutexLock lock(mutex_);
    load_locked();
    // Erasing before appending keeps each file in the list once; opening a known file again only
    // moves it to the newest end.
    std::erase_if(recent_, [&](const fs::path& entry) { return paths_equal(entry, *canonical); });
    recent_.push_back(*canonical);
    while (recent_.size() > kMaxRecentFiles) recent_.pop_front();
    copy.assign(recent_.begin(), recent_.end());
  }
  auto file = store_ ? store_() : std::nullopt;
  if (!file) return;
  // A folder that can't be created is not reported here; the write that follows then fails as
  // well, and the list in memory stands.
  std::error_code ignored;
  fs::create_directories(file->parent_path(), ignored);
  (void)atomic_write_file(*file, list_text(copy));
}

bool OpenFiles::contains(const fs::path& canonical) {
  MutexLock lock(mutex_);
  load_locked();
  return std::ranges::any_of(recent_, [&](const fs::path& entry) { return paths_equal(entry, canonical); });
}

std::vector<fs::path> OpenFiles::recent() {
  MutexLock lock(mutex_);
  load_locked();
  return {recent_.begin(), recent_.end()};
}

// Files are appended to those still waiting, but the target is replaced, so the latest call
// decides who may take the whole queue.
void OpenFiles::add_pending(std::vector<PendingOpen> files, std::optional<std::string> target) {
  MutexLock lock(mutex_);
  for (auto& file : files) pending_.push_back(std::move(file));
  target_ = std::move(target);
}

std::vector<PendingOpen> OpenFiles::take(std::string_view caller, const std::vector<std::string>& open_windows) {
  MutexLock lock(mutex_);
  // With target "a" and caller "b", "b" gets nothing while "a" is among the open windows; once "a"
  // is gone, "b" gets everything, so files are not stranded by a closed window.
  if (target_ && *target_ != caller && std::ranges::find(open_windows, *target_) != open_windows.end()) return {};
  target_.reset();
  return std::exchange(pending_, {});
}

std::optional<fs::path> opened_files_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "opened-files.json";
}

Result<fs::path> canonical_path(const fs::path& path) { return canonical_form(path); }

std::optional<std::pair<fs::path, std::string>> project_for_path(const std::vector<fs::path>& roots,
                                                                 const fs::path& path) {
  auto names = key_names(path);
  const fs::path* best = nullptr;
  size_t best_count = 0;
  for (const auto& root : roots) {
    auto root_names = key_names(root);
    // A root with as many names as the path is skipped, so an equal path never matches and the
    // relative path is never empty.
    if (root_names.size() >= names.size() || !std::equal(root_names.begin(), root_names.end(), names.begin())) {
      continue;
    }
    // For "/a/b/c.txt" with roots "/a" (2 names) and "/a/b" (3 names), the second wins and the
    // relative path is "c.txt".
    if (best == nullptr || root_names.size() >= best_count) {
      best = &root;
      best_count = root_names.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  std::string relative;
  for (size_t i = best_count; i < names.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += names[i];
  }
  return std::pair{*best, relative};
}

std::expected<fs::path, std::string> save_chosen_file(const fs::path& path, std::string_view bytes) {
  // A path that doesn't exist yet makes lstat fail, which is normal for a new file, and goes on to
  // the write.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(path_text(path) + " is a folder");
  }
  if (auto written = atomic_write_file(path, bytes); !written) {
    return std::unexpected("can't save " + path_text(path) + ": " + written.error().message);
  }
  // Only possible after the write, since a canonical path needs an existing file.
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected("can't save " + path_text(path) + ": " + canonical.error().message);
  return *canonical;
}

}  // namespace q7
