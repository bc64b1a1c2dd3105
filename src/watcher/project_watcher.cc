/*
 * Turns settled batches of file changes into events for one open project. Starting builds the
 * batch handler's state, adds the watches, starts the notifier and only then offers it to the
 * registry, so a batch can be handled before the entry holds the watcher. Each batch then runs
 * through one function whose steps depend on their order: lost notifications are judged first
 * because they also decide the git step, and the ignore rules are refreshed before paths are
 * sorted by them. Git folders outside the root are looked up once, at the start, and matter only
 * for git state and for judging lost notifications.
 */
#include "watcher/project_watcher.h"

#include <sys/stat.h>

#include <set>

#include "project/paths.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text_pieces.h"
#include "util/utf8.h"
#include "watcher/watcher_internal.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

// Components of `path` below `folder`, or none when it does not lie inside it.
std::optional<std::vector<std::string>> components_below(const fs::path& folder, const fs::path& path) {
  // For folder /p and path /p/a/.git this gives {"a", ".git"}. An empty list means nothing is left
  // below the folder, which callers must tell apart from none.
  auto text = project_relative_text(folder, path);
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  for (auto piece : non_empty_pieces(*text, "/")) out.emplace_back(piece);
  return out;
}

// Follows links, so a link to a folder counts as one; a path that is gone does not.
bool is_existing_folder(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Kinds that settle the question are answered without touching the disk; renames and the
// unspecific kinds need a look at what is there now.
bool is_folder_by_kind(WatchEventKind kind, const fs::path& path) {
  switch (kind) {
    case WatchEventKind::kCreateFolder:
    case WatchEventKind::kRemoveFolder:
      return true;
    case WatchEventKind::kCreateFile:
    case WatchEventKind::kRemoveFile:
    case WatchEventKind::kAccess:
    case WatchEventKind::kModifyAny:
    case WatchEventKind::kModifyData:
    case WatchEventKind::kModifyMetadata:
    case WatchEventKind::kModifyOther:
      return false;
    default: {
      // Ask the disk: a folder, or nothing at all any more (a folder that went), counts as a folder.
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
      // A dangling link fails stat but not lstat, so it is no folder; a path that lstat cannot
      // find either counts as one.
      return ::lstat(path.c_str(), &st) != 0;
    }
  }
}

// "root" and "paths" are present in every payload, the other fields only when they carry
// something. The sets make the lists sorted and free of duplicates.
void emit_fs_changed(EventSink& events, const std::string& root, const std::set<std::string>& paths,
                     const std::set<std::string>& ignored, bool rescan, const std::string* unwatched) {
  OrderedJson payload = OrderedJson::object();
  payload["root"] = root;
  payload["paths"] = std::vector<std::string>(paths.begin(), paths.end());
  if (!ignored.empty()) payload["ignored"] = std::vector<std::string>(ignored.begin(), ignored.end());
  if (rescan) payload["rescan"] = true;
  if (unwatched) payload["unwatched"] = *unwatched;
  events.emit("fs:changed", payload);
}

void emit_git_changed(EventSink& events, const std::string& root) { events.emit("git:changed", Json{{"root", root}}); }

// Keeps the notifier running while the registry entry holds it.
class RunningWatcher final : public InstalledWatcher {
 public:
  explicit RunningWatcher(std::unique_ptr<DebouncingNotifier> notifier) : notifier_(std::move(notifier)) {}

 private:
  // Destroying it waits for the notifier's thread, so the last owner must not let go of this
  // object on that thread.
  std::unique_ptr<DebouncingNotifier> notifier_;
};

}  // namespace

bool is_git_state_path(const std::vector<std::string_view>& components) {
  size_t first = 0;
  // Steps over "worktrees/<name>" and "modules/<name>" pairs, so {"worktrees", "w1", "HEAD"} is
  // judged as {"HEAD"}. At least one component must remain after a pair: {"modules", "lib"} alone
  // stays as it is and is no state.
  while (components.size() - first > 2 && (components[first] == "worktrees" || components[first] == "modules")) {
    first += 2;
  }
  if (first >= components.size()) return false;
  // Git prepares a new state in a ".lock" file and renames it into place; the rename brings the
  // change that counts.
  if (components.back().ends_with(".lock")) return false;
  std::string_view head = components[first];
  if (head == "refs") return true;
  static constexpr std::string_view kSingle[] = {"HEAD",       "index",       "ORIG_HEAD",   "FETCH_HEAD",
                                                 "MERGE_HEAD", "packed-refs", "REBASE_HEAD", "CHERRY_PICK_HEAD"};
  for (auto name : kSingle) {
    // These names count only as the last component: "HEAD" does, while "logs/HEAD" has "logs" as
    // its head and does not.
    if (head == name) return components.size() - first == 1;
  }
  return false;
}

std::vector<fs::path> find_outside_git_folders(const fs::path& root) {
  struct stat st;
  fs::path dot_git = root / ".git";
  // lstat keeps a link named ".git" from passing as a file; only a regular file can hold the
  // "gitdir:" line.
  if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto text = read_file(dot_git);
  if (!text) return {};
  std::optional<std::string> value;
  size_t pos = 0;
  while (pos < text->size() && !value) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line = std::string_view(*text).substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // 7 is the length of "gitdir:". The first line with that prefix wins: "gitdir:
    // ../m/.git/worktrees/w1" yields "../m/.git/worktrees/w1", which is then resolved against the
    // root.
    if (line.size() < 7 || !line.starts_with("gitdir:")) continue;
    line.remove_prefix(7);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    value = std::string(line);
  }
  if (!value) return {};
  fs::path named(*value);
  auto git_dir = canonical_form(named.is_absolute() ? named : root / named);
  if (!git_dir) return {};
  std::optional<fs::path> common;
  if (auto common_text = read_file(*git_dir / "commondir")) {
    std::string_view t = *common_text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    fs::path c(t);
    if (auto canonical = canonical_form(c.is_absolute() ? c : *git_dir / c)) common = *canonical;
  }
  std::vector<fs::path> candidates;
  // A recursive watch on the common folder already covers a git folder inside it. With
  // /m/.git/worktrees/w1 and a "commondir" of "../..", only /m/.git is kept.
  if (common && path_inside(*git_dir, *common)) {
    candidates = {*common};
  } else if (common) {
    candidates = {*git_dir, *common};
  } else {
    candidates = {*git_dir};
  }
  // What lies inside the root is covered by the root's own watch.
  std::erase_if(candidates, [&](const fs::path& c) { return path_inside(c, root); });
  return candidates;
}

void ProjectWatcher::handle_batch(const WatchBatch& batch) {
  // Errors do not say which paths were missed, so the repository cache is dropped and git state is
  // announced as changed without looking further.
  if (!batch.errors.empty()) {
    invalidate_repo_scan(*repo_cache);
    emit_git_changed(*events, root_text);
    return;
  }
  auto inside_outside_git = [&](const fs::path& p) {
    for (const auto& g : outside_git) {
      if (path_inside(p, g)) return true;
    }
    return false;
  };

  // 1. Whether notifications were lost for something that matters.
  bool rescan = false;
  // Kept apart from `rescan`: any loss may hide a git change, but a loss confined to ignored paths
  // or outside git folders needs no new reading of the project's files.
  bool any_rescan_flag = false;
  for (const auto& event : batch.events) {
    if (!event.rescan) continue;
    any_rescan_flag = true;
    if (rescan) continue;
    if (event.paths.empty()) {
      rescan = true;
      continue;
    }
    if (std::all_of(event.paths.begin(), event.paths.end(), inside_outside_git)) continue;
    for (const auto& p : event.paths) {
      auto bytes = project_relative_bytes(root, p);
      // The root itself (empty bytes), a path outside it or one that is not ignored makes the loss
      // matter. The path is tested as a folder, since a loss concerns what is below it.
      if (!bytes || bytes->empty() || !rules.is_ignored_path(*bytes, true)) {
        rescan = true;
        break;
      }
    }
  }

  // 2. Git state.
  bool git_changed = any_rescan_flag;
  for (const auto& event : batch.events) {
    for (const auto& p : event.paths) {
      if (git_changed) break;
      if (auto below = components_below(root, p)) {
        auto last_git = std::find(below->rbegin(), below->rend(), ".git");
        if (last_git != below->rend()) {
          // The search runs from the back, so the innermost ".git" decides. `base()` points just
          // behind it: {"sub", ".git", "refs", "heads"} leaves {"refs", "heads"}.
          std::vector<std::string_view> rest(last_git.base(), below->end());
          if (is_git_state_path(rest)) git_changed = true;
        }
      }
      for (const auto& g : outside_git) {
        if (git_changed) break;
        if (auto below = components_below(g, p)) {
          std::vector<std::string_view> rest(below->begin(), below->end());
          if (is_git_state_path(rest)) git_changed = true;
        }
      }
    }
  }
  if (git_changed) emit_git_changed(*events, root_text);

  // 3. Changes that may add or remove a repository drop the repository cache.
  bool invalidated = false;
  for (const auto& event : batch.events) {
    if (invalidated) break;
    if (event.rescan) {
      invalidate_repo_scan(*repo_cache);
      invalidated = true;
      break;
    }
    for (const auto& p : event.paths) {
      auto below = components_below(root, p);
      // Seven components is the limit: "a/b/c/d/e/f/.git" still counts, one folder deeper does
      // not. Ruling out the empty list also keeps `end() - 1` and `back()` below valid.
      if (!below || below->empty() || below->size() > 7) continue;
      bool parents_ok = std::all_of(below->begin(), below->end() - 1,
                                    [](const std::string& c) { return is_repo_scan_folder_name(c); });
      if (!parents_ok) continue;
      const std::string& last = below->back();
      // ".git" and ".gitmodules" count whatever happened to them; another name must be one the
      // scan enters and belong to a folder, so plain file edits keep the cache.
      bool counts = last == ".git" || last == ".gitmodules" ||
                    (is_repo_scan_folder_name(last) && is_folder_by_kind(event.kind, p));
      if (counts) {
        invalidate_repo_scan(*repo_cache);
        invalidated = true;
        break;
      }
    }
  }

  // 4. A changed ignore file makes every folder's rules be read again.
  std::vector<const fs::path*> all_paths;
  for (const auto& event : batch.events) {
    for (const auto& p : event.paths) all_paths.push_back(&p);
  }
  // Done before the sorting below, so that paths of this same batch are already judged by the new
  // rules.
  for (const fs::path* p : all_paths) {
    auto name = p->filename();
    if (name == ".gitignore" || name == ".ignore") {
      rules.clear_folder_cache();
      break;
    }
  }

  // 5. Classify.
  std::set<std::string> changed;
  std::set<std::string> ignored;
  for (const fs::path* p : all_paths) {
    // Ignore rules match the names' bytes, as git's do; the report holds them as text.
    auto bytes = project_relative_bytes(root, *p);
    // Paths in outside git folders end here; the git step has dealt with them.
    if (!bytes) continue;
    std::string text = to_valid_utf8(*bytes);
    bool is_dir = is_existing_folder(*p);
    if (!rules.is_ignored_path(*bytes, is_dir)) {
      // Only non-folders are checked against the application's own writes.
      if (is_dir || !recent_writes->is_own_write(*p)) changed.insert(text);
      continue;
    }
    // Goes on instead of stopping, because later paths may still belong in `changed`, which has no
    // cap.
    if (ignored.size() >= kIgnoredReportCap) continue;
    auto pieces = non_empty_pieces(text, "/");
    if (pieces.empty()) continue;
    std::string_view last = pieces.back();
    if (last == ".DS_Store" || last == ".git" || is_temp_file_name(last)) continue;
    bool hidden_inside = false;
    // The last component is left out of the test: an ignored "node_modules" is itself reported,
    // but "node_modules/x" is not.
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      hidden_inside = hidden_inside || is_bulky_folder_name(pieces[i]) || is_temp_file_name(pieces[i]);
    }
    if (!hidden_inside) ignored.insert(text);
  }

  // 6. Report.
  if (rescan || !changed.empty() || !ignored.empty())
    emit_fs_changed(*events, root_text, changed, ignored, rescan, nullptr);
}

void start_project_watcher(AppState& state, std::shared_ptr<EventSink> events, const fs::path& root,
                           std::shared_ptr<RepoScanCache> start_token) {
  auto outside = find_outside_git_folders(root);
  auto watcher = std::make_shared<ProjectWatcher>(events, root, outside, start_token, state.recent_writes());
  auto fail = [&](const std::string& error) {
    log_line("q7: " + error + " (" + watcher->root_text + "): the project opens without live updates");
    emit_fs_changed(*events, watcher->root_text, {}, {}, false, &error);
  };

  // The handler's copy of the pointer keeps the watcher's state alive as long as the notifier may
  // call it.
  auto notifier = DebouncingNotifier::create({}, [watcher](WatchBatch batch) { watcher->handle_batch(batch); });
  if (!notifier) return fail("cannot start watcher: " + notifier.error().message);
  if (auto watched = (*notifier)->watch_recursive(root); !watched) {
    return fail("cannot watch project: " + watched.error().message);
  }
  for (const auto& folder : outside) {
    // Unlike a failure on the root, this one is only logged: the project's own files can still be
    // followed.
    if (auto watched = (*notifier)->watch_recursive(folder); !watched) {
      log_line("q7: cannot watch git dir " + folder.string() + ": " + watched.error().message);
    }
  }
  (*notifier)->start();

  std::unique_ptr<InstalledWatcher> running = std::make_unique<RunningWatcher>(std::move(*notifier));
  auto installed = state.install_watcher(root, start_token.get(), running);
  if (!installed) return;  // closed (or reopened) meanwhile: `running` goes here and stops the notifier
  // A scan cached before the watches were in place may have missed changes, so it is dropped. The
  // event after it asks for a rescan for the same reason.
  invalidate_repo_scan(*start_token);
  if (*installed) emit_fs_changed(*events, watcher->root_text, {}, {}, true, nullptr);
}

}  // namespace q7
