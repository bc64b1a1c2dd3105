// Set-once values of the start-up: the process start instant and the setup duration. Each is set at most once
// (later attempts keep the first value) and read without a lock from any thread.
#pragma once

#include <chrono>
#include <optional>

namespace q7 {

/// Records now as the process start instant (first call only).
void record_process_start();
std::optional<std::chrono::steady_clock::time_point> process_start_instant();

/// Records the time since the process start as the setup duration (0 when no start was recorded).
void record_setup_duration();
/// The setup duration in milliseconds, once recorded.
std::optional<double> setup_duration_ms();

/// Milliseconds from the process start to now, clamped at 0; 0 without a recorded start.
double uptime_ms();

}  // namespace q7
