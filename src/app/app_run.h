// The process entry and the head of the desktop run: the mode choice.
#pragma once

#include <span>
#include <string>

namespace q7 {

/// The process entry: offers the arguments to the command-line client first (handed to the light `q7` program
/// next to this one), then runs the desktop.
int q7_main(std::span<const std::string> args);

/// The run function: records the start instant, prepares headless mode when asked, switches to the
/// spreadsheet worker on "--q7-sheet-worker 1", then builds and runs the desktop application.
/// Answers the process exit code.
int app_run(std::span<const std::string> args);

/// The spreadsheet worker's entry (sheet/worker.h): serves one request and answers the exit code.
int sheet_worker_main();

}  // namespace q7
