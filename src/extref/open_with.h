// Handing files and folders to programs outside the application: code editors started by their launchers,
// the desktop's default program for a file, the file manager, and the native question asked before a path
// from outside the projects is opened.
//
// Nothing goes through a shell command line: programs get an argument vector, the desktop's default program
// is reached through GIO. A file that would run as a program (an executable bit, an ELF image, a "#!" script,
// a ".desktop" launcher) is never handed to its default program unless its extension is one of the openable
// ones (external_paths.h).
//
// Threads: every function blocks (on the file system, on a started program or on the user) and belongs on
// the blocking pool; `native_confirm` must not run on the main thread, whose loop shows the dialog.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace q7 {

namespace fs = std::filesystem;

/// Starts the editor `name` (zed, cursor, code, subl or windsurf, found by its bare name on PATH) with
/// `path` as one argument; it inherits our environment and working folder and is not waited for. False for
/// any other name or when it cannot be started.
bool launch_editor(std::string_view name, const fs::path& path);

/// Why `path` must not go to its default program, or none. Reads at most two bytes of a file.
std::optional<std::string> would_run_as_program(const fs::path& path);

/// Opens `path` with the desktop's default program (a folder in the file manager). Errors: "cannot open
/// <full path>: <error>", also for a file that would run as a program.
std::expected<void, std::string> open_path_with_system(const fs::path& path);

/// Opens `path` in the file manager (a folder) or with its default program; the error alone on failure.
std::expected<void, std::string> open_folder_in_shell(const fs::path& path);

/// Shows `path` selected in its folder (the desktop's file manager service), or opens its folder when no
/// such service answers. The error alone when no file manager could be run.
std::expected<void, std::string> reveal_in_file_manager(const fs::path& path);

/// "<relative> does not exist", or for the root itself "<root name> no longer exists at <root>".
std::string missing_path_message(const fs::path& root, std::string_view relative);

/// Asks in a modal dialog on `window` (the buttons `confirm_label` and "Cancel") and waits for the answer;
/// true only for the confirming button. In headless mode shows nothing, writes the headless line and answers
/// false.
bool native_confirm(Shell& shell, std::string_view window, std::string_view title, std::string_view message,
                    std::string_view confirm_label);

}  // namespace q7
