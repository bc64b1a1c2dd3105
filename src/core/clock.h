// The clocks areas read for expiries and time stamps. Tests and `q7-harness` ("advance_clock") move both
// forward without waiting; the offset only ever grows. Threads: any.
#pragma once

#include <chrono>

namespace q7 {

/// steady_clock::now() plus the test offset.
std::chrono::steady_clock::time_point steady_now();
/// system_clock::now() plus the test offset.
std::chrono::system_clock::time_point system_now();
/// Milliseconds since the Unix epoch of `system_now`.
int64_t unix_millis_now();

/// Moves both clocks forward by `delta` (tests only).
void TEST_advance_clock(std::chrono::milliseconds delta);

}  // namespace q7
