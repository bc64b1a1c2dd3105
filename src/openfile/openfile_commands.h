// The open-file commands: turning a file path into what a window's file viewer can show.
//
//   openfile_take                   inline: the pending hand-overs for the calling window, [] when none
//   openfile_resolve {path}         a file the viewer is asked to show: under a project of the window, or as a
//                                   loose file when the registry holds it; `path` a text or, for a name that is
//                                   not UTF-8, {"raw": ...} (`path_argument`)
//   openfile_agent {path}           an agent's request to open a file by path: under a project, or recorded and
//                                   granted as a loose file after the secret-store and hidden-folder checks;
//                                   `path` as for openfile_resolve
//   openfile_save_as {name,content} the save panel, then the file under its project or as a loose file
//   openfile_media_base {}          the loopback address under which the calling window's audio and video play
//                                   (see assets/media_server.h); starts that server on the first call
//
// A loose file answers its folder as `root`, its name as `path` and `loose` true; the pair is granted to the
// file commands of every window for the life of the process (AppState::grant_loose_file). A path that is not
// UTF-8 is answered with its bytes as `rawPath` beside its text (`resolved_file_json`), as are the hand-overs
// `openfile_take` answers; the grant holds the name's bytes. A refusal changes nothing. (openfile_defaults and
// openfile_set_default live with the default-app texts, src/app.)
//
// Also here: the hand-over of paths given to q7-desktop at launch or by a second launch.
//
// Threads: the table's bodies run as the router says (take inline on the main thread, the rest as tasks whose
// file work goes to the blocking pool). Lifetime: the table keeps the records and the shell it is given; they
// must outlive every call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "assets/media_server.h"
#include "core/command.h"
#include "openfile/openfile.h"
#include "project/app_state.h"
#include "shell/shell.h"

namespace q7 {

CommandTable openfile_commands(AppState& app, std::shared_ptr<OpenFiles> files, Shell& shell);
/// openfile_media_base alone.
CommandTable media_commands(std::shared_ptr<MediaServer> server);

/// The refusal of `openfile_resolve` for a file outside the window's projects that q7 never opened.
inline constexpr std::string_view kNotOpenedByQ7 =
    "q7 shows files you open with it from the file manager or download in q7";

/// Why an agent may not open the canonical file outside the window's projects, or none: a protected secret
/// store (its text), a kernel, device or runtime folder, or a hidden folder of `home` that is not q7's own
/// ("<path> is in a hidden or system folder (keys, passwords and app data are not for agents); ask the user to
/// open it themselves"). Reads the file system.
std::optional<std::string> agent_open_refusal(const fs::path& file, const std::optional<fs::path>& home);

/// Hands paths given on a command line to window `target`: each argument after the program that names an
/// existing file or folder (relative ones against `cwd`, file: URIs of this machine as their paths; options and
/// other addresses skipped) is queued as a `PendingOpen`, files outside the window's projects are recorded, and
/// "openfile:incoming" goes to the window. Answers whether anything was queued. Blocks on the file system (a few
/// stats).
bool hand_over_launch_paths(AppState& app, OpenFiles& files, EventSink& events, const std::vector<std::string>& args,
                            const std::string& cwd, const std::string& target);

}  // namespace q7
