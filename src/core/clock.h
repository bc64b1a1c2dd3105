// The clocks areas read for expiries and time stamps. Tests and `q7-harness` ("advance_clock") move both
// forward without waiting; the offset only grows, except that a test puts back the offset it found when it ends
// (`TEST_ClockRestore`), so that the next test of the same process starts on the real time. Threads: any.
#pragma once

#include <chrono>
#include <cstdint>

namespace q7 {

/// steady_clock::now() plus the test offset.
std::chrono::steady_clock::time_point steady_now();
/// system_clock::now() plus the test offset.
std::chrono::system_clock::time_point system_now();
/// Milliseconds since the Unix epoch of `system_now`.
int64_t unix_millis_now();

/// Moves both clocks forward by `delta` (tests only).
void TEST_advance_clock(std::chrono::milliseconds delta);

/// Tests only: keeps the clocks' offset and puts it back when it goes.
class TEST_ClockRestore {
 public:
  TEST_ClockRestore();
  ~TEST_ClockRestore();
  TEST_ClockRestore(const TEST_ClockRestore&) = delete;
  TEST_ClockRestore& operator=(const TEST_ClockRestore&) = delete;

 private:
  int64_t saved_ms_;
};

}  // namespace q7
