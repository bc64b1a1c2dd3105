// The interface commands on dropped files: drop_stash_bytes, drop_stash_paths, drop_open_target,
// fs_write_bytes and fs_import.
//
// Paths a command names must lie inside an open project or have been dropped onto the calling window less
// than 600 seconds earlier (`drop_stash_paths` counts only the drop); a project written into must be open in
// the calling window. None of them emits an event or notes its writes as the application's own: writes into
// a project reach the interface through the project watcher.
//
// fs_import {root, dir, sources} copies files and folders into the folder `dir` of the project: `dir` and each
// source (an absolute path) a text or, for a name that is not UTF-8, {"raw": ...} (`path_argument`); it answers
// the copies' paths relative to the root, each as `path_entry` writes it.
//
// Bodies run on the async runtime; their file work runs as one task on the blocking pool ("background task
// failed: <description>" when it crashes). Lifetime: `state` and `grants` must outlive every call.
#pragma once

#include <memory>

#include "core/command.h"
#include "fs/drops.h"
#include "project/app_state.h"

namespace q7 {

CommandTable drop_commands(AppState& state, std::shared_ptr<DropGrants> grants);

}  // namespace q7
