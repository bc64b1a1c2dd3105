// The interface commands of project files: project_open/_canonical/_close, the fs_ reads and writes, and
// (with the listing) project_list/project_list_dir.
//
// Bodies run as tasks on the async runtime; their file work goes to the blocking pool (run_blocking), and a
// crashed task answers "background task failed: <description>". Byte results (fs_read_bytes, fs_read_range,
// fs_read_dep) are answered as a JSON binary value, which the router sends as the raw response body. A file
// argument (`path`, `from`, `to`) is a text or, for a name that is not UTF-8, {"raw": ...}: its exact bytes as
// listings and search results give them in `rawPath` (`path_argument`, core/command.h); the path guard checks
// those bytes.
//
// Lifetime: the tables capture `state` by reference; it must outlive every call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/command.h"
#include "project/app_state.h"

namespace q7 {

/// Starts the watcher of a root the first time a window opens it, on the blocking pool; nobody waits for it
/// (the application hands in `start_project_watcher`, watcher/project_watcher.h, which sits above these files).
using ProjectWatcherStart =
    std::function<void(AppState& state, std::shared_ptr<EventSink> events, const std::filesystem::path& root,
                       std::shared_ptr<RepoScanCache> start_token)>;

/// project_open, project_canonical, project_close (and the listing commands once registered).
CommandTable project_commands(AppState& state, ProjectWatcherStart start_watcher);

/// fs_read_text, fs_read_bytes, fs_read_range, fs_read_base64, fs_read_asset, fs_read_dep, fs_write_text,
/// fs_create_file, fs_create_dir, fs_rename, fs_trash, fs_untrash, fs_exists. `fs_untrash` {root, path} puts back
/// the entry the last `fs_trash` of that path took, while q7 runs; "nothing of <path> was moved to the trash" else.
CommandTable fs_commands(AppState& state);

}  // namespace q7
