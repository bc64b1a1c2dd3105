/*
 * Answers five commands for dropped files: bytes or paths put into a stash folder, bytes or paths
 * put into an open project, and a description of one dropped path. Each handler reads its
 * arguments first, then settles the project root or the permitted source paths where it needs
 * them, and hands the file-system work to the blocking pool last. Errors travel back as text at
 * whichever step they arise, so a refused call ends before its pool work starts.
 */
#include "fs/drop_commands.h"

#include "fs/copy.h"
#include "fs/drop_target.h"
#include "project/paths.h"
#include "util/runtime.h"

namespace q7 {
namespace {

// The root as the calling window has it open, or "project not open: <root>".
std::expected<fs::path, std::string> window_root(const AppState& state, std::string_view window,
                                                 std::string_view root) {
  for (auto& open : state.window_project_roots(window)) {
    if (paths_equal(open, fs::path(root))) return open;
  }
  return std::unexpected(project_not_open(root));
}

// Runs `work` on the blocking pool and flattens its answer into the command's result.
template <class F>
CommandResult on_blocking_pool(F&& work) {
  // The outcome has two layers: the outer error comes from running the work at all, the inner
  // CommandResult is the work's own answer or error. The result is taken here before the handler
  // returns, which is what lets the lambdas below capture their handler's locals by reference.
  auto outcome = run_blocking(std::forward<F>(work));
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

Json path_texts(const std::vector<fs::path>& paths) {
  Json out = Json::array();
  for (const auto& path : paths) out.push_back(path_text(path));
  return out;
}

CommandResult stash_bytes(const Json& args) {
  ArgReader a("drop_stash_bytes", args);
  auto name = a.required<std::string>("name");
  auto data = a.required<std::string>("data");
  if (!a.ok()) return std::unexpected(a.error());
  // Checks the encoded length before anything is decoded or a folder is made. Base64 carries up to
  // three bytes in four characters, so 400 characters give at most 300 bytes; the exact size is
  // known only after decoding and has its own limit below.
  if (data.size() > kDropBase64Limit) return std::unexpected(std::string(kDropTooLarge));
  auto stash = new_drop_stash_dir();
  if (!stash) return std::unexpected(stash.error());
  return on_blocking_pool([&]() -> CommandResult {
    auto bytes = decode_base64_lenient(data);
    if (!bytes) return std::unexpected("invalid file data");
    if (bytes->size() > kDropBytesLimit) return std::unexpected(std::string(kDropTooLarge));
    // The file gets the cleaned name, while the error text shows the name as the caller sent it.
    auto written = write_fresh_file(*stash, clean_drop_name(name), *bytes);
    if (!written) return std::unexpected("cannot write " + name + ": " + written.error());
    return Json(path_text(*written));
  });
}

CommandResult write_bytes(AppState& state, const CallContext& call, const Json& args) {
  ArgReader a("fs_write_bytes", args);
  auto root_text = a.required<std::string>("root");
  auto dir = a.required<std::string>("dir");
  auto name = a.required<std::string>("name");
  auto data = a.required<std::string>("data");
  // Without `replace` the call takes the new-file path, so replacing has to be asked for.
  auto replace = a.optional<bool>("replace").value_or(false);
  if (!a.ok()) return std::unexpected(a.error());
  auto root = window_root(state, call.window, root_text);
  if (!root) return std::unexpected(root.error());
  if (data.size() > kDropBase64Limit) return std::unexpected(std::string(kDropTooLarge));
  return on_blocking_pool([&]() -> CommandResult {
    auto bytes = decode_base64_lenient(data);
    if (!bytes) return std::unexpected("invalid file data");
    auto written =
        replace ? replace_project_file(*root, dir, name, *bytes) : write_new_project_file(*root, dir, name, *bytes);
    if (!written) return std::unexpected(written.error());
    return Json(*written);
  });
}

CommandResult stash_paths(const DropGrants& grants, const CallContext& call, const Json& args) {
  ArgReader a("drop_stash_paths", args);
  auto sources = a.required<std::vector<std::string>>("sources");
  if (!a.ok()) return std::unexpected(a.error());
  // The empty list gives the check no project roots, unlike the two handlers below. A refusal here
  // comes before a stash folder is made.
  auto checked = check_dropped_paths(sources, {}, grants, call.window);
  if (!checked) return std::unexpected(checked.error());
  auto stash = new_drop_stash_dir();
  if (!stash) return std::unexpected(stash.error());
  return on_blocking_pool([&]() -> CommandResult {
    // Copies the paths that the check answered, not the raw `sources`.
    auto copies = stash_dropped_paths(*stash, *checked);
    if (!copies) return std::unexpected(copies.error());
    return path_texts(*copies);
  });
}

CommandResult import(AppState& state, const DropGrants& grants, const CallContext& call, const Json& args) {
  ArgReader a("fs_import", args);
  auto root_text = a.required<std::string>("root");
  auto dir = a.path("dir");
  auto sources = a.paths("sources");
  if (!a.ok()) return std::unexpected(a.error());
  // The target must be a project open in the calling window, whereas the sources are checked
  // against the roots of all projects.
  auto root = window_root(state, call.window, root_text);
  if (!root) return std::unexpected(root.error());
  // A link is imported as what it is, which is not a regular file: never as a copy of its target.
  auto checked = check_dropped_paths(sources, state.all_project_roots(), grants, call.window, true);
  if (!checked) return std::unexpected(checked.error());
  return on_blocking_pool([&]() -> CommandResult {
    // A target inside a source is refused: with root /p, `dir` "a/b" and source /p/a, the copy
    // would otherwise descend into its own output.
    auto copies = import_into_project(*root, dir, *checked);
    if (!copies) return std::unexpected(copies.error());
    OrderedJson out = OrderedJson::array();
    // The relative paths are raw bytes that need not be valid UTF-8, so each goes through
    // path_entry instead of straight into a JSON string.
    for (const auto& copy : *copies) out.push_back(path_entry(copy));
    return out;
  });
}

CommandResult open_target(AppState& state, const DropGrants& grants, const CallContext& call, const Json& args) {
  ArgReader a("drop_open_target", args);
  auto path = a.required<std::string>("path");
  if (!a.ok()) return std::unexpected(a.error());
  auto checked = check_dropped_paths({path}, state.all_project_roots(), grants, call.window);
  if (!checked) return std::unexpected(checked.error());
  auto home = user_home_folder();
  return on_blocking_pool([&]() -> CommandResult {
    // One path went into the check, and front() relies on one coming back.
    return ordered_answer(drop_open_target_json(describe_drop_target(checked->front(), home)));
  });
}

}  // namespace

// The handlers that need `grants` each hold a copy of the shared pointer, which keeps the object
// alive as long as the table's commands. `state` is captured by reference and must outlive them.
CommandTable drop_commands(AppState& state, std::shared_ptr<DropGrants> grants) {
  CommandTable table;
  auto add = [&](std::string name, CommandBody body) {
    table.push_back(Command{std::move(name), CommandMode::kSpawned, std::move(body)});
  };
  add("drop_stash_bytes", [](const CallContext&, const Json& args) { return stash_bytes(args); });
  add("fs_write_bytes", [&state](const CallContext& call, const Json& args) { return write_bytes(state, call, args); });
  add("drop_stash_paths",
      [grants](const CallContext& call, const Json& args) { return stash_paths(*grants, call, args); });
  add("fs_import",
      [&state, grants](const CallContext& call, const Json& args) { return import(state, *grants, call, args); });
  add("drop_open_target",
      [&state, grants](const CallContext& call, const Json& args) { return open_target(state, *grants, call, args); });
  return table;
}

}  // namespace q7
