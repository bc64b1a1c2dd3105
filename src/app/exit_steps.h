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
///  2. "stop the control endpoint": agents find no stale endpoint file;
///  3. "end every terminal": each session with its whole process tree, programs that left its session too;
///  4. "stop the runtime": the async and blocking pools stop taking work.
std::span<const ExitStep> exit_steps();

/// Runs every exit step, in order.
void run_exit_steps(const StateRegistry& states);

}  // namespace q7
