// What happens once the event loop has ended, however it ended (the quit menu, the last window closed, a
// signal, an update's restart): the steps below run in this order before the process ends or starts again.
// Each step skips itself when its area's record is not registered.
//
// Threads: on the main thread, after the loop; nothing of the window shell runs any more.
#pragma once

#include <span>
#include <string_view>

#include "app/state_registry.h"

namespace q7 {

struct ExitStep {
  std::string_view name;
  void (*run)(const StateRegistry& states);
};

/// The exit steps in the order they run:
///  1. "install a kept update": a downloaded update package is installed without restarting (the next launch
///     starts the new version);
///  2. "save the browser's history": the histories changed since their last (delayed) save are written, so the
///     last seconds' visits and deletions survive however the app ended;
///  3. "stop the control endpoint": agents find no stale endpoint file;
///  4. "end the dictation": the running dictation stops and the recognition in progress is told to abort;
///  5. "release the speech engine": no model loads any more; the loaded one goes once no transcription holds the
///     engine, waiting at most 3 s for one that does (a line on standard error says when it did not let go);
///  6. "end every terminal": each session with its whole process tree, programs that left its session too;
///  7. "stop the runtime": the async and blocking pools stop taking work.
std::span<const ExitStep> exit_steps();

/// Runs every exit step, in order.
void run_exit_steps(const StateRegistry& states);

}  // namespace q7
