/*
 * Both clocks add one shared atomic offset, in milliseconds, to the real time, so a single advance
 * shifts expiries and time stamps together.
 */
#include "core/clock.h"

#include <atomic>

namespace q7 {
namespace {

std::atomic<int64_t> offset_ms{0};

}  // namespace

std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms.load());
}

std::chrono::system_clock::time_point system_now() {
  return std::chrono::system_clock::now() + std::chrono::milliseconds(offset_ms.load());
}

int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
}

void TEST_advance_clock(std::chrono::milliseconds delta) {
  // A zero or negative delta is dropped, because a step back would break the steady clock's
  // promise never to decrease.
  if (delta.count() > 0) offset_ms.fetch_add(delta.count());
}

TEST_ClockRestore::TEST_ClockRestore() : saved_ms_(offset_ms.load()) {}
TEST_ClockRestore::~TEST_ClockRestore() { offset_ms.store(saved_ms_); }

}  // namespace q7
