// The interface commands on paths outside the projects and on handing files to other programs:
//   ref_stat            {abs}                      -> {exists, isDir, size, revealOnly}
//   open_in_editor      {root, path, editor?}      -> null   (zed, cursor, code, subl, windsurf, system)
//   reveal_in_finder    {root, path}               -> null
//   path_open           {abs, reveal}              -> true when opened or revealed, false when declined
//   fs_import_external  {root, dir, abs, agent?}   -> the copy's relative path, or null when declined
//
// `dir` and `abs` of fs_import_external are each a text or, for a name that is not UTF-8, {"raw": ...}
// (`path_argument`); the copy's path is answered as `path_entry` writes it.
//
// Bodies run on the async runtime and send file work, program starts and the dialog to the blocking pool.
// In headless mode nothing is started and no dialog shows; each command writes its "q7 headless: not doing"
// line and answers as if the user had declined.
//
// Lifetime: the table captures `state` and `shell` by reference; both must outlive every call.
#pragma once

#include "core/command.h"
#include "project/app_state.h"
#include "shell/shell.h"
#include "util/json.h"

namespace q7 {

/// The `ref_stat` record of an absolute path, with the reveal-only rule for `home`. Never fails.
OrderedJson external_ref_stat(std::string_view abs, const std::optional<std::filesystem::path>& home);

CommandTable extref_commands(AppState& state, Shell& shell);

}  // namespace q7
