/*
 * Commands by which a window takes queued files, asks to show a file, or saves one, plus the
 * hand-over of launch arguments to a window. The two ways of opening share a path: `examine` makes
 * the name canonical and checks its kind, `under_project` answers for files in the window's
 * projects, and otherwise a loose file is granted by folder and name. They differ in what a loose
 * file must pass: `resolve` wants it in the registry, while `agent_open` applies
 * `agent_open_refusal` and then records it. Disk access in the commands goes through
 * `run_blocking`, so results often come wrapped twice.
 */
#include "openfile/openfile_commands.h"

#include <sys/stat.h>

#include <future>

#include "core/headless.h"
#include "fs/drop_target.h"
#include "fs/external_paths.h"
#include "platform/dirs.h"
#include "platform/file_uris.h"
#include "project/paths.h"
#include "secrets/secret_paths.h"
#include "util/runtime.h"

namespace q7 {
namespace {

constexpr std::string_view kOnlyFiles = "only files open in the viewer (open a folder as a project)";
constexpr std::string_view kOnlyFilesAgent =
    "only files open in the viewer (open a folder as a project with project.open)";

// Folders that hold no file a viewer shows: kernel and device trees, and the per-session runtime folder
// (sockets, keyrings).
bool in_system_tree(const fs::path& path) {
  for (const char* tree : {"/proc", "/sys", "/dev"}) {
    if (path_inside(path, tree)) return true;
  }
  // The runtime folder is made canonical because the file being tested already is; reached through
  // a link, it would otherwise not match. If that fails, the path is compared as given.
  auto runtime = platform::runtime_dir();
  if (!runtime) return false;
  auto canonical = canonical_form(*runtime);
  return path_inside(path, canonical ? *canonical : *runtime);
}

std::string hidden_refusal(const fs::path& path) {
  return path_text(path) +
         " is in a hidden or system folder (keys, passwords and app data are not for agents); ask the user to "
         "open it themselves";
}

// The canonical path and whether it is a regular file, or the refusal of the common first steps.
struct Examined {
  fs::path canonical;
  std::optional<int> stat_errno;  // set when the metadata could not be read
  bool regular = false;
};

// Fails only when the path has no canonical form or the blocking run itself fails. A failed stat
// is handed back in `stat_errno` so that each caller can word its own refusal.
std::expected<Examined, std::string> examine(const std::string& given) {
  auto examined = run_blocking([&]() -> std::expected<Examined, std::string> {
    auto canonical = canonical_path(given);
    if (!canonical) return std::unexpected("can't open " + given + ": " + canonical.error().message);
    Examined out{*canonical, std::nullopt, false};
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0) {
      // errno is saved at once, before another call can change it.
      out.stat_errno = errno;
    } else {
      out.regular = S_ISREG(st.st_mode);
    }
    return out;
  });
  if (!examined) return std::unexpected(examined.error());
  return std::move(*examined);
}

// The answer for a file under one of the window's projects, if one holds it.
std::optional<ResolvedFile> under_project(const AppState& app, const std::string& window, const fs::path& file) {
  auto found = project_for_path(app.window_project_roots(window), file);
  if (!found) return std::nullopt;
  return ResolvedFile{path_text(found->first), found->second, false};
}

// Refuses a path without a name or a parent, such as "/", whose parent is itself; a grant needs
// both parts.
std::expected<std::pair<fs::path, std::string>, std::string> folder_and_name(const fs::path& file) {
  if (!file.has_filename() || !file.has_parent_path() || file.parent_path() == file) {
    return std::unexpected(std::string("not a file"));
  }
  return std::pair{file.parent_path(), file.filename().string()};
}

// For "/home/u/a.pdf" the grant covers the name "a.pdf" in "/home/u", and the answer has that
// folder as root and the name as path.
ResolvedFile grant_loose(AppState& app, const fs::path& folder, const std::string& name) {
  app.grant_loose_file(folder, name);
  return ResolvedFile{path_text(folder), name, true};
}

CommandResult answer(const std::expected<ResolvedFile, std::string>& file) {
  if (!file) return std::unexpected(file.error());
  return resolved_file_json(*file);
}

std::expected<ResolvedFile, std::string> resolve(AppState& app, OpenFiles& files, const std::string& window,
                                                 const std::string& given) {
  auto examined = examine(given);
  if (!examined) return std::unexpected(examined.error());
  // Unreadable metadata and anything but a regular file get the same refusal here, whereas
  // `agent_open` tells them apart.
  if (examined->stat_errno || !examined->regular) return std::unexpected(std::string(kOnlyFiles));
  if (auto inside = under_project(app, window, examined->canonical)) return *inside;
  // Runs as blocking work because the first lookup may read the stored list. If the run fails, the
  // file counts as unknown and is refused.
  bool known = run_blocking([&] { return files.contains(examined->canonical); }).value_or(false);
  if (!known) return std::unexpected(std::string(kNotOpenedByQ7));
  auto parts = folder_and_name(examined->canonical);
  if (!parts) return std::unexpected(parts.error());
  return grant_loose(app, parts->first, parts->second);
}

std::expected<ResolvedFile, std::string> agent_open(AppState& app, OpenFiles& files, const std::string& window,
                                                    const std::string& given) {
  auto examined = examine(given);
  if (!examined) return std::unexpected(examined.error());
  const fs::path& file = examined->canonical;
  if (examined->stat_errno) {
    return std::unexpected("can't open " + path_text(file) + ": " + system_message(*examined->stat_errno));
  }
  if (!examined->regular) return std::unexpected(std::string(kOnlyFilesAgent));
  // Files in the window's projects are answered before the refusal check, so the rules on hidden
  // and secret places apply to loose files only.
  if (auto inside = under_project(app, window, file)) return *inside;
  auto refusal = run_blocking([&] { return agent_open_refusal(file, user_home_folder()); });
  // Two layers: the outer one fails when the check could not be run, and then the file is refused;
  // the inner one holds the refusal text, or nothing when the file may be opened.
  if (!refusal) return std::unexpected(refusal.error());
  if (*refusal) return std::unexpected(**refusal);
  // Recording comes after every refusal, so a refused file never enters the registry, where
  // `resolve` would later accept it.
  auto parts = folder_and_name(file);
  if (!parts) return std::unexpected(parts.error());
  (void)run_blocking([&] { files.remember(file); });
  return grant_loose(app, parts->first, parts->second);
}

// The save panel of the window, shown on the main thread; none when cancelled (or the loop is gone).
std::optional<std::string> ask_on_main(Shell& shell, const std::string& window, const std::string& name) {
  // The promise can't be copied, so a shared pointer lets the task carry it to the main thread.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto chosen = answer->get_future();
  shell.run_on_main([answer, &shell, window, name] { answer->set_value(shell.ask_save_path(window, name)); });
  // Blocks until the main thread has answered, which is why `save_as` calls this through
  // `run_blocking`.
  return chosen.get();
}

// A cancelled panel answers JSON null, not an error. Arguments are checked before the panel is
// shown, so a bad call never disturbs the user.
CommandResult save_as(AppState& app, OpenFiles& files, Shell& shell, const std::string& window, const Json& args) {
  ArgReader a("openfile_save_as", args);
  auto name = a.required<std::string>("name");
  auto content = a.required<std::string>("content");
  if (!a.ok()) return std::unexpected(a.error());
  if (is_headless()) {
    log_headless_skip("a native save panel (answered Cancel)");
    return Json(nullptr);
  }
  auto chosen = run_blocking([&] { return ask_on_main(shell, window, name); });
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return Json(nullptr);
  fs::path target(**chosen);
  if (!target.is_absolute()) return std::unexpected(std::string("URL is not a valid path"));
  auto saved = run_blocking([&] { return save_chosen_file(target, content); });
  // The first test catches a run that failed, the second a save that was refused or failed, with
  // its own message.
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return std::unexpected(saved->error());
  // This is the canonical path from the save, which may differ from the chosen one where links are
  // involved; the project lookup needs this form.
  const fs::path& file = **saved;
  if (auto inside = under_project(app, window, file)) return resolved_file_json(*inside);
  // Outside the projects the saved file is recorded as well as granted, so a later
  // `openfile_resolve` of the same path finds it in the registry.
  auto parts = folder_and_name(file);
  if (!parts) return std::unexpected(parts.error());
  (void)run_blocking([&] { files.remember(file); });
  return resolved_file_json(grant_loose(app, parts->first, parts->second));
}

}  // namespace

// Gives the reason an agent may not open `file`, or none. `file` must be canonical, or a link
// could hide where it leads. The app's own folder is exempt from the hidden-folder rule alone:
// secret stores and system trees are tested first and refuse it regardless.
std::optional<std::string> agent_open_refusal(const fs::path& file, const std::optional<fs::path>& home) {
  if (auto secret = find_secret_stores(file, false, {})) return secret;
  if (in_system_tree(file)) return hidden_refusal(file);
  if (in_hidden_or_system_folder(file, home) && !is_own_app_folder(file, home)) return hidden_refusal(file);
  return std::nullopt;
}

// The handlers share ownership of the registry but hold `app` and `shell` by reference, so both
// must outlive the table.
CommandTable openfile_commands(AppState& app, std::shared_ptr<OpenFiles> files, Shell& shell) {
  CommandTable table;
  // Can run inline because `take` works in memory and never touches the store.
  table.push_back(
      {"openfile_take", CommandMode::kInline, [files, &shell](const CallContext& call, const Json&) -> CommandResult {
         OrderedJson out = OrderedJson::array();
         for (const auto& entry : files->take(call.window, shell.window_labels())) {
           out.push_back(pending_open_json(entry));
         }
         return out;
       }});
  table.push_back({"openfile_resolve", CommandMode::kSpawned,
                   [&app, files](const CallContext& call, const Json& args) -> CommandResult {
                     ArgReader a("openfile_resolve", args);
                     auto path = a.path("path");
                     if (!a.ok()) return std::unexpected(a.error());
                     return answer(resolve(app, *files, call.window, path));
                   }});
  table.push_back({"openfile_agent", CommandMode::kSpawned,
                   [&app, files](const CallContext& call, const Json& args) -> CommandResult {
                     ArgReader a("openfile_agent", args);
                     auto path = a.path("path");
                     if (!a.ok()) return std::unexpected(a.error());
                     return answer(agent_open(app, *files, call.window, path));
                   }});
  table.push_back({"openfile_save_as",
                   CommandMode::kSpawned,
                   [&app, files, &shell](const CallContext& call, const Json& args) -> CommandResult {
                     return save_as(app, *files, shell, call.window, args);
                   },
                   {"content"}});
  return table;
}

// The handler keeps the server alive through its shared pointer and answers the base for the
// calling window, or the server's error.
CommandTable media_commands(std::shared_ptr<MediaServer> server) {
  CommandTable table;
  table.push_back(
      {"openfile_media_base", CommandMode::kSpawned, [server](const CallContext& call, const Json&) -> CommandResult {
         auto base = server->base_for(call.window);
         if (!base) return std::unexpected(base.error());
         return OrderedJson(*base);
       }});
  return table;
}

// Queues the files and folders named on a command line for window `target` and returns whether
// there were any. Arguments that can't be used are skipped silently, so one bad name doesn't stop
// the rest.
bool hand_over_launch_paths(AppState& app, OpenFiles& files, EventSink& events, const std::vector<std::string>& args,
                            const std::string& cwd, const std::string& target) {
  std::vector<PendingOpen> queued;
  auto roots = app.window_project_roots(target);
  // The first argument is the program's own name.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    // The desktop's launcher hands files over as file: URIs (the entry's %U).
    if (arg.starts_with("file:")) arg = platform::local_path_of_file_uri(arg).value_or("");
    // A file URI that could not be turned into a path is empty by now and is dropped here, along
    // with options such as "--flag" and addresses of other schemes.
    if (arg.empty() || arg.starts_with('-') || arg.find("://") != std::string::npos) continue;
    fs::path given(arg);
    // `cwd` is the folder the arguments were typed in, which for a second launch need not be this
    // process's: "notes.txt" with "/home/u" gives "/home/u/notes.txt".
    if (given.is_relative() && !cwd.empty()) given = fs::path(cwd) / given;
    auto canonical = canonical_path(given);
    if (!canonical) continue;
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0) continue;
    bool dir = S_ISDIR(st.st_mode);
    if (!dir && !S_ISREG(st.st_mode)) continue;
    // Only loose files need recording, so that `resolve` accepts them when the window asks; files
    // in the target's projects are found without the registry, and folders are never shown by the
    // viewer.
    if (!dir && !project_for_path(roots, *canonical)) files.remember(*canonical);
    queued.push_back({canonical->string(), dir});
  }
  // Leaves the queue and its target untouched when nothing usable was given.
  if (queued.empty()) return false;
  // Queued before the event is sent, so a window that reacts at once with `openfile_take` finds
  // the files there. The event itself carries no paths.
  files.add_pending(std::move(queued), target);
  events.emit_to(target, "openfile:incoming", OrderedJson(nullptr));
  return true;
}

}  // namespace q7
