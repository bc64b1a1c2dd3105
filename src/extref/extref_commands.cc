/*
 * Carries out the commands that hand files to programs outside q7, copy outside files into a
 * project, or describe an outside path. Handlers check their arguments first, then do the file
 * system work and dialogs inside on_pool, and return failures as text. Project paths go through
 * existing_project_path; opening an outside path goes through its canonical form, is_reveal_only
 * and a dialog. In headless runs opening and revealing are skipped and logged instead.
 */
#include "extref/extref_commands.h"

#include <sys/stat.h>

#include "core/headless.h"
#include "extref/import_external.h"
#include "extref/open_with.h"
#include "fs/external_paths.h"
#include "project/paths.h"
#include "util/runtime.h"

namespace q7 {
namespace {

constexpr std::string_view kEditorOrder[] = {"cursor", "code"};

// The names a caller may ask for; open_with_editor checks them first, so other text never reaches
// launch_editor.
bool is_named_editor(std::string_view editor) {
  return editor == "zed" || editor == "cursor" || editor == "code" || editor == "subl" || editor == "windsurf";
}

bool is_real_folder(const fs::path& path) {
  // stat follows links, so a link to a folder counts; a path that cannot be read counts as no
  // folder.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The project path for opening or revealing: guarded, and present (a link counts as present).
std::expected<fs::path, std::string> existing_project_path(const fs::path& root, std::string_view path) {
  auto resolved = resolve_project_path(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  // lstat looks at the link itself, so a link whose target is gone still passes; stat would report
  // it missing.
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) return std::unexpected(missing_path_message(root, path));
  return *resolved;
}

// A named editor that fails to launch is an error, with no fallback. Only when none is named does
// this try cursor, then code, then the system's default.
std::expected<void, std::string> open_with_editor(const std::optional<std::string>& editor, const fs::path& path) {
  if (editor == "system") return open_path_with_system(path);
  if (editor) {
    if (!is_named_editor(*editor)) return std::unexpected("unsupported editor: " + *editor);
    if (!launch_editor(*editor, path)) return std::unexpected("could not launch editor " + *editor);
    return {};
  }
  for (std::string_view name : kEditorOrder) {
    if (launch_editor(name, path)) return {};
  }
  return open_path_with_system(path);
}

// Two results are nested here: the outer one fails when the work could not be run, the inner one
// is the work's own answer. Callers capture locals by reference, which relies on this returning
// only once the work is done.
template <class F>
CommandResult on_pool(F&& work) {
  auto outcome = run_blocking(std::forward<F>(work));
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

CommandResult open_in_editor(AppState& state, const Json& args) {
  ArgReader a("open_in_editor", args);
  auto root_text = a.required<std::string>("root");
  auto path = a.path("path");
  auto editor = a.optional<std::string>("editor");
  if (!a.ok()) return std::unexpected(a.error());
  auto root = state.require_project_or_grant(root_text, path);
  if (!root) return std::unexpected(root.error());
  // Skipped before the path is looked up, so a missing file gives null here, while
  // reveal_in_finder reports it even when headless.
  if (is_headless()) {
    log_headless_skip("opening a file in an editor");
    return Json(nullptr);
  }
  return on_pool([&]() -> CommandResult {
    auto resolved = existing_project_path(*root, path);
    if (!resolved) return std::unexpected(resolved.error());
    auto opened = open_with_editor(editor, *resolved);
    if (!opened) return std::unexpected(opened.error());
    return Json(nullptr);
  });
}

CommandResult reveal_in_finder(AppState& state, const Json& args) {
  ArgReader a("reveal_in_finder", args);
  auto root_text = a.required<std::string>("root");
  auto path = a.path("path");
  if (!a.ok()) return std::unexpected(a.error());
  auto root = state.require_project_or_grant(root_text, path);
  if (!root) return std::unexpected(root.error());
  return on_pool([&]() -> CommandResult {
    auto resolved = existing_project_path(*root, path);
    if (!resolved) return std::unexpected(resolved.error());
    if (is_headless()) {
      log_headless_skip("revealing a file in the file manager");
      return Json(nullptr);
    }
    auto shown = reveal_in_file_manager(*resolved);
    if (!shown) return std::unexpected("cannot reveal " + path + ": " + shown.error());
    return Json(nullptr);
  });
}

CommandResult path_open(Shell& shell, const CallContext& call, const Json& args) {
  ArgReader a("path_open", args);
  auto abs = a.required<std::string>("abs");
  auto reveal = a.required<bool>("reveal");
  if (!a.ok()) return std::unexpected(a.error());
  if (is_headless()) {
    log_headless_skip("opening or revealing a file outside q7");
    // False tells the caller that nothing was opened, the same answer as for a declined dialog.
    return Json(false);
  }
  auto home = user_home_folder();
  return on_pool([&]() -> CommandResult {
    auto path = canonicalize_external_path(abs);
    if (!path) return std::unexpected(path.error());
    const std::string name = display_file_name(*path);
    // Revealing is handled before the is_reveal_only test and the dialog, so it also works for
    // paths that may not be opened.
    if (reveal) {
      auto shown = reveal_in_file_manager(*path);
      if (!shown) return std::unexpected("cannot reveal " + name + ": " + shown.error());
      return Json(true);
    }
    if (is_reveal_only(*path, home))
      return std::unexpected(name + " can only be revealed in the file manager, not opened from q7");
    const std::string kind = is_real_folder(*path) ? "It opens in the file manager." : "It opens in its default app.";
    const std::string message =
        "Open \u201c" + name + "\u201d from outside the project?\n\n" + path_text(*path) + "\n\n" + kind;
    if (!native_confirm(shell, call.window, "Open from outside the project", message, "Open")) return Json(false);
    // The answer may come much later: the path must still be the one the user agreed to.
    auto again = canonicalize_external_path(abs);
    // Compares the fresh canonical path with the one shown: if the name was a link to /a/x and now
    // leads to /a/y, the two differ and nothing opens.
    if (!again || !paths_equal(*again, *path) || is_reveal_only(*again, home)) {
      return std::unexpected(name + " changed while the dialog was open \u2014 nothing was done");
    }
    auto opened = open_folder_in_shell(*again);
    if (!opened) return std::unexpected("cannot open " + name + ": " + opened.error());
    return Json(true);
  });
}

CommandResult import_external_command(AppState& state, Shell& shell, const CallContext& call, const Json& args) {
  ArgReader a("fs_import_external", args);
  auto root_text = a.required<std::string>("root");
  auto dir = a.path("dir");
  auto abs = a.path("abs");
  auto agent = a.optional<bool>("agent");
  if (!a.ok()) return std::unexpected(a.error());
  std::optional<fs::path> root;
  // Only roots open in the calling window count; require_project_or_grant is not consulted here.
  // The stored root is used from here on, not the caller's text.
  for (const auto& open_root : state.window_project_roots(call.window)) {
    if (paths_equal(open_root, fs::path(root_text))) root = open_root;
  }
  if (!root) return std::unexpected(project_not_open(root_text));
  ImportRequest request{*root, dir, abs, agent.value_or(false), user_home_folder()};
  return on_pool([&]() -> CommandResult {
    // The callback lets import_external ask the user in the middle of its work, with the dialog
    // tied to the calling window.
    auto copied =
        import_external(request, [&](std::string_view title, std::string_view message, std::string_view confirm) {
          return native_confirm(shell, call.window, title, message, confirm);
        });
    if (!copied) return std::unexpected(copied.error());
    // A success can still hold no entry; that becomes null rather than an error.
    return *copied ? path_entry(**copied) : OrderedJson(nullptr);
  });
}

}  // namespace

OrderedJson external_ref_stat(std::string_view abs, const std::optional<fs::path>& home) {
  OrderedJson record;
  // Also the full answer for a path with no canonical form: absent and reveal-only. Callers get a
  // record either way, never an error.
  put_fields(record, "exists", false, "isDir", false, "size", 0, "revealOnly", true);
  auto canonical = canonical_form(fs::path(std::string(abs)));
  if (!canonical) return record;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) == 0) {
    // The canonical form holds no link, so a folder here is a real folder.
    record["exists"] = true;
    record["isDir"] = S_ISDIR(st.st_mode);
    // A folder reports 0, since its st_size is not the size of its contents.
    record["size"] = S_ISDIR(st.st_mode) ? uint64_t{0} : static_cast<uint64_t>(st.st_size);
  }
  record["revealOnly"] = is_reveal_only(*canonical, home);
  return record;
}

// The handlers keep references to state and shell, so both must outlive the table and the commands
// taken from it.
CommandTable extref_commands(AppState& state, Shell& shell) {
  CommandTable table;
  table.push_back(Command{"ref_stat", CommandMode::kSpawned, [](const CallContext&, const Json& args) -> CommandResult {
                            ArgReader a("ref_stat", args);
                            auto abs = a.required<std::string>("abs");
                            if (!a.ok()) return std::unexpected(a.error());
                            auto home = user_home_folder();
                            return on_pool(
                                [&]() -> CommandResult { return ordered_answer(external_ref_stat(abs, home)); });
                          }});
  table.push_back(Command{"open_in_editor", CommandMode::kSpawned,
                          [&state](const CallContext&, const Json& args) { return open_in_editor(state, args); }});
  table.push_back(Command{"reveal_in_finder", CommandMode::kSpawned,
                          [&state](const CallContext&, const Json& args) { return reveal_in_finder(state, args); }});
  table.push_back(Command{"path_open", CommandMode::kSpawned, [&shell](const CallContext& call, const Json& args) {
                            return path_open(shell, call, args);
                          }});
  table.push_back(
      Command{"fs_import_external", CommandMode::kSpawned, [&state, &shell](const CallContext& call, const Json& args) {
                return import_external_command(state, shell, call, args);
              }});
  return table;
}

}  // namespace q7
