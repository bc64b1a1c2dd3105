/*
 * Builds the tables of commands by which the page reads, writes, moves and lists a project's files
 * and opens or closes projects. A file command reads its arguments, has AppState turn the root's
 * text into a path it accepts, then runs the file work on the blocking pool and turns the outcome
 * into JSON or an error text. Two helpers hold that order for the usual root-and-path commands;
 * the others spell it out. The commands keep a reference to the AppState, which must outlive the
 * tables. What fs_trash moved is remembered in a ledger that fs_untrash reads.
 */
#include "fs/fs_commands.h"

#include <vector>

#include "core/written_answer.h"
#include "fs/file_ops.h"
#include "fs/ignore_rules.h"
#include "fs/listing.h"
#include "fs/text_view.h"
#include "project/paths.h"
#include "util/mutex.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace q7 {
namespace {

// Copied into a byte vector so the answer is a binary value: a JSON string would have to be valid
// UTF-8, which a file's bytes need not be.
Json as_bytes(const std::string& bytes) { return Json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

// Runs `work` on the blocking pool and flattens the pool's failure into the command's error text.
template <class F>
auto blocking(F&& work) -> std::invoke_result_t<F> {
  auto outcome = run_blocking(std::forward<F>(work));
  // `work` must itself answer a std::expected, as the pool's error is returned in its type; an
  // error of `work` passes through inside `*outcome`.
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

CommandResult text_answer(const FsResult& result) {
  if (!result) return std::unexpected(result.error());
  return Json(*result);
}

CommandResult bytes_answer(const FsResult& result) {
  if (!result) return std::unexpected(result.error());
  return as_bytes(*result);
}

// For work whose success needs no details: the value, such as fs_trash's TrashedEntry, is dropped
// and the page gets null.
template <class T>
CommandResult null_answer(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return Json(nullptr);
}

// `root` and `path` are the caller's own texts, not resolved paths, and `origin` names the window
// that wrote, so a listener can tell its own change from another's.
void emit_own_write(const CallContext& call, const std::string& root, const std::string& path) {
  if (!call.events) return;
  OrderedJson payload = OrderedJson::object();
  payload["root"] = root;
  payload["paths"] = OrderedJson::array({to_valid_utf8(path)});  // as the watcher names a file that is not UTF-8
  payload["origin"] = call.window;
  call.events->emit("fs:changed", payload);
}

// The two writing commands: write, note the write, then announce it.
template <class Body>
CommandBody writing_command(AppState& state, std::string name, bool grants, Body body) {
  return [&state, name, grants, body](const CallContext& call, const Json& args) -> CommandResult {
    ArgReader a(name, args);
    auto root_text = a.required<std::string>("root");
    auto path = a.path("path");
    auto content = a.required<std::string>("content");
    // The reads above give a value even for a bad argument, so nothing may use them before this
    // check.
    if (!a.ok()) return std::unexpected(a.error());
    // With `grants`, a grant for this path will do as well as an open project; without it the root
    // must be an open project.
    auto root = grants ? state.require_project_or_grant(root_text, path) : state.require_open_project(root_text);
    if (!root) return std::unexpected(root.error());
    const auto& writes = state.recent_writes();
    auto written = blocking([&]() -> std::expected<fs::path, std::string> {
      auto done = body(*root, path, content);
      // What is noted is the path the body answers, which for a final link is its target and so
      // may differ from the caller's `path`. A failed write is not noted.
      if (done) writes->note(*done);
      return done;
    });
    if (!written) return std::unexpected(written.error());
    emit_own_write(call, root_text, path);
    return Json(nullptr);
  };
}

// Commands that take `root` and `path`, check the root, and run one body on the blocking pool.
template <class Body>
CommandBody path_command(AppState& state, std::string name, bool grants, Body body) {
  return [&state, name, grants, body](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a(name, args);
    auto root_text = a.required<std::string>("root");
    auto path = a.path("path");
    if (!a.ok()) return std::unexpected(a.error());
    auto root = grants ? state.require_project_or_grant(root_text, path) : state.require_open_project(root_text);
    if (!root) return std::unexpected(root.error());
    // The work borrows `root`, `path` and `args` from this frame, so it relies on run_blocking not
    // returning before the work has ended. Two results are nested here: the pool's own failure is
    // unpacked next, and the body's answer or error is returned as it is.
    auto outcome = run_blocking([&] { return body(*root, path, args); });
    if (!outcome) return std::unexpected(outcome.error());
    return std::move(*outcome);
  };
}

// What fs_trash moved during this run, newest last, so its toast's Undo can put it back.
class TrashLedger {
 public:
  void add(TrashedEntry entry) {
    MutexLock guard(mutex_);
    entries_.push_back(std::move(entry));
    // The 65th entry pushes out the oldest, so at most 64 entries (128 folder handles) are held.
    // What is pushed out stays in the trash, but fs_untrash can no longer find it.
    if (entries_.size() > kKept) entries_.erase(entries_.begin());
  }

  std::expected<void, std::string> restore(const fs::path& root, const std::string& path) {
    // Held through the file system work too, so two requests for the same path cannot both restore
    // one entry; an `add` waits meanwhile.
    MutexLock guard(mutex_);
    // Newest first: if "a.txt" was trashed, made again and trashed again, the first restore takes
    // the later one. A reverse iterator's base() is one place past its element: with three
    // entries, rbegin() stands for index 2 but its base() is 3, so the erase below steps on once
    // to get 2.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      // The path is compared as text, so it must be spelled as it was for fs_trash; the root is
      // compared as AppState resolved it.
      if (it->root != root || it->path != path) continue;
      auto restored = restore_trashed_entry(*it);
      // A refused restore keeps the entry: the user may clear the way and ask again.
      if (restored) entries_.erase(std::next(it).base());
      // Leaves the loop at once, since the erase has made `it` invalid.
      return restored;
    }
    return std::unexpected("nothing of " + path + " was moved to the trash");
  }

 private:
  static constexpr size_t kKept = 64;  // each holds two folder handles
  Mutex mutex_;
  std::vector<TrashedEntry> entries_ Q7_GUARDED_BY(mutex_);
};

}  // namespace

CommandTable fs_commands(AppState& state) {
  CommandTable table;
  // Appends one command, which is then `table.back()`: the `free_text` lines below depend on
  // directly following their `add`.
  auto add = [&](std::string name, CommandBody body) {
    table.push_back(Command{std::move(name), CommandMode::kSpawned, std::move(body)});
  };

  add("fs_read_text",
      path_command(state, "fs_read_text", true, [](const fs::path& root, const std::string& path, const Json&) {
        return text_answer(read_text_file(root, path));
      }));
  add("fs_read_bytes", [&state](const CallContext& call, const Json& args) -> CommandResult {
    ArgReader a("fs_read_bytes", args);
    // Root and path are read here only to be checked along with the optional arguments; the
    // path_command below reads them again for use.
    a.required<std::string>("root");
    (void)a.path("path");
    auto max_bytes = a.optional<uint64_t>("maxBytes");
    auto no_download = a.optional<bool>("noDownload");
    if (!a.ok()) return std::unexpected(a.error());
    // Built and run within this one call, so the body may borrow `max_bytes` and `no_download`
    // from the frame. Stored in the table instead, it would outlive them.
    return path_command(state, "fs_read_bytes", true, [&](const fs::path& root, const std::string& path, const Json&) {
      // A missing `maxBytes` is passed on as an empty optional, distinct from 0, while a missing
      // `noDownload` counts as false.
      return bytes_answer(read_file_bytes(root, path, max_bytes, no_download.value_or(false)));
    })(call, args);
  });
  add("fs_read_range", [&state](const CallContext& call, const Json& args) -> CommandResult {
    ArgReader a("fs_read_range", args);
    a.required<std::string>("root");
    (void)a.path("path");
    auto offset = a.required<uint64_t>("offset");
    auto length = a.required<uint64_t>("length");
    if (!a.ok()) return std::unexpected(a.error());
    return path_command(state, "fs_read_range", true, [&](const fs::path& root, const std::string& path, const Json&) {
      return bytes_answer(read_file_range(root, path, offset, length));
    })(call, args);
  });
  add("fs_read_base64",
      path_command(state, "fs_read_base64", true, [](const fs::path& root, const std::string& path, const Json&) {
        return text_answer(read_file_base64(root, path));
      }));
  add("fs_read_asset", [&state](const CallContext& call, const Json& args) -> CommandResult {
    ArgReader a("fs_read_asset", args);
    a.required<std::string>("root");
    (void)a.path("path");
    auto base64 = a.required<bool>("base64");
    auto no_download = a.optional<bool>("noDownload");
    if (!a.ok()) return std::unexpected(a.error());
    // No grants here or in fs_read_dep: these reads need an open project.
    return path_command(state, "fs_read_asset", false, [&](const fs::path& root, const std::string& path, const Json&) {
      return text_answer(read_asset_file(root, path, base64, no_download.value_or(false)));
    })(call, args);
  });
  add("fs_read_dep", [&state](const CallContext& call, const Json& args) -> CommandResult {
    ArgReader a("fs_read_dep", args);
    a.required<std::string>("root");
    (void)a.path("path");
    auto no_download = a.optional<bool>("noDownload");
    if (!a.ok()) return std::unexpected(a.error());
    return path_command(state, "fs_read_dep", false, [&](const fs::path& root, const std::string& path, const Json&) {
      return bytes_answer(read_model_part(root, path, no_download.value_or(false)));
    })(call, args);
  });

  add("fs_write_text", writing_command(state, "fs_write_text", true, write_project_file));
  table.back().free_text = {"content"};
  // Unlike fs_write_text, this refuses a path that exists and accepts no grant.
  add("fs_create_file", writing_command(state, "fs_create_file", false, create_project_file));
  table.back().free_text = {"content"};
  add("fs_create_dir",
      path_command(state, "fs_create_dir", false, [](const fs::path& root, const std::string& path, const Json&) {
        return null_answer(create_project_folder(root, path));
      }));
  // Written out because path_command reads a single `path`; both ends of the move lie under the
  // same root.
  add("fs_rename", [&state](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("fs_rename", args);
    auto root_text = a.required<std::string>("root");
    auto from = a.path("from");
    auto to = a.path("to");
    if (!a.ok()) return std::unexpected(a.error());
    auto root = state.require_open_project(root_text);
    if (!root) return std::unexpected(root.error());
    auto outcome = run_blocking([&] { return null_answer(rename_project_path(*root, from, to)); });
    if (!outcome) return std::unexpected(outcome.error());
    return *outcome;
  });
  // One ledger shared by the two commands below and kept alive by their copies of the pointer.
  // Each call of fs_commands makes a new, empty one.
  auto trashed = std::make_shared<TrashLedger>();
  add("fs_trash",
      path_command(state, "fs_trash", false, [trashed](const fs::path& root, const std::string& path, const Json&) {
        auto entry = trash_project_path(root, path);
        // Only a successful move is recorded; `entry` is copied because the answer is still made
        // from it.
        if (entry) trashed->add(*entry);
        return null_answer(entry);
      }));
  add("fs_untrash",
      path_command(state, "fs_untrash", false, [trashed](const fs::path& root, const std::string& path, const Json&) {
        return null_answer(trashed->restore(root, path));
      }));
  add("fs_exists", path_command(state, "fs_exists", true,
                                [](const fs::path& root, const std::string& path, const Json&) -> CommandResult {
                                  // A check that fails is an error, not `false`, so the page can
                                  // tell "not there" from "could not look".
                                  auto exists = project_path_exists(root, path);
                                  if (!exists) return std::unexpected(exists.error());
                                  return Json(*exists);
                                }));
  for (auto& command : text_view_commands(state)) table.push_back(std::move(command));
  return table;
}

CommandTable project_commands(AppState& state, ProjectWatcherStart start_watcher) {
  CommandTable table;
  table.push_back(Command{"project_open", CommandMode::kSpawned,
                          [&state, start_watcher](const CallContext& call, const Json& args) -> CommandResult {
                            ArgReader a("project_open", args);
                            auto path = a.required<std::string>("path");
                            if (!a.ok()) return std::unexpected(a.error());
                            auto checked = blocking([&] { return validate_project_root(path); });
                            if (!checked) return std::unexpected(checked.error());
                            // This resolved root, not the path as typed, is what gets registered
                            // and what the answer carries.
                            fs::path root = state.resolve_project_root(*checked);
                            if (auto token = state.register_project_window(root, call.window)) {
                              // The first registration of this root starts its watcher; nobody waits for it, it reports
                              // itself.
                              auto start = [&state, start_watcher, events = call.events, root,
                                            token = std::move(token)]() mutable {
                                // The task may outlive this call, so it owns its events, root and
                                // token; only `state` is borrowed.
                                start_watcher(state, std::move(events), root, std::move(token));
                              };
                              spawn_blocking(std::move(start));
                            }
                            // "/home/me/app" is named "app"; "/" has no last part, so its whole
                            // path serves as the name.
                            std::string name = root.has_filename() ? path_text(root.filename()) : path_text(root);
                            OrderedJson answer = OrderedJson::object();
                            answer["root"] = path_text(root);
                            answer["name"] = name;
                            return answer;
                          }});
  // Finds the root as project_open does, but registers no window and starts no watcher.
  table.push_back(Command{"project_canonical", CommandMode::kSpawned,
                          [&state](const CallContext&, const Json& args) -> CommandResult {
                            ArgReader a("project_canonical", args);
                            auto path = a.required<std::string>("path");
                            if (!a.ok()) return std::unexpected(a.error());
                            auto checked = blocking([&] { return validate_project_root(path); });
                            if (!checked) return std::unexpected(checked.error());
                            return Json(path_text(state.resolve_project_root(*checked)));
                          }});
  table.push_back(Command{
      "project_close", CommandMode::kSpawned, [&state](const CallContext& call, const Json& args) -> CommandResult {
        ArgReader a("project_close", args);
        auto root = a.required<std::string>("root");
        if (!a.ok()) return std::unexpected(a.error());
        // The reset ends the entry inside the work, on the pool's thread, rather than wherever the
        // lambda is destroyed. When no entry comes back there is nothing to stop, and the answer
        // is null all the same.
        if (auto removed = state.unregister_project_window(root, call.window)) {
          // Stopping the watcher waits for its thread: drop the entry on the blocking pool.
          (void)run_blocking([entry = std::make_shared<OpenProject>(std::move(*removed))]() mutable { entry.reset(); });
        }
        return Json(nullptr);
      }});
  table.push_back(
      Command{"project_list", CommandMode::kSpawned, [&state](const CallContext&, const Json& args) -> CommandResult {
                ArgReader a("project_list", args);
                auto root_text = a.required<std::string>("root");
                if (!a.ok()) return std::unexpected(a.error());
                // Takes the place of require_open_project here: it supplies the root and refuses
                // one it does not accept, before any listing starts.
                auto root = state.mark_project_listed(root_text);
                if (!root) return std::unexpected(root.error());
                // The answer is also put together on the pool, as the listing of a big project is
                // long.
                auto listing = run_blocking([&] { return written_answer(list_project_tree_json(*root)); });
                if (!listing) return std::unexpected(listing.error());
                return std::move(*listing);
              }});
  table.push_back(Command{"project_list_dir", CommandMode::kSpawned,
                          [&state](const CallContext&, const Json& args) -> CommandResult {
                            ArgReader a("project_list_dir", args);
                            auto root_text = a.required<std::string>("root");
                            auto path = a.path("path");
                            if (!a.ok()) return std::unexpected(a.error());
                            auto root = state.require_open_project(root_text);
                            if (!root) return std::unexpected(root.error());
                            auto listing = run_blocking([&]() -> CommandResult {
                              // Made anew for each call from the project's root, even when `path`
                              // names a folder deep inside it.
                              IgnoreRules rules(*root);
                              auto folder = list_project_folder(*root, path, rules);
                              if (!folder) return std::unexpected(folder.error());
                              return written_answer(write_dir_listing_json(*folder));
                            });
                            if (!listing) return std::unexpected(listing.error());
                            return std::move(*listing);
                          }});
  return table;
}

}  // namespace q7
