// The hidden actions of headless mode: a picture of a window, the updater, the browser's memory handling.
// Internal to the control area.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "control/control_state.h"

namespace q7::control {

/// True for exactly "headless.screenshot", "headless.updates" and "headless.memory".
bool is_headless_operation(std::string_view action);

/// Runs one headless operation with the call's `args`. Every failure is -32000 with its message; nothing is
/// recorded and nothing waits longer than `limit`.
asio::awaitable<RpcResult> run_headless_operation(ControlState& state, std::string action, Json args,
                                                  std::chrono::milliseconds limit);

/// The memory report as headless.memory answers it.
Json memory_report_json(const MemoryReport& report);
/// The pressure level of a report's pressure text: "warn"/"warning" 1, "critical" 2, anything else 0.
int pressure_level(std::string_view pressure);

}  // namespace q7::control
