/*
 * Keeps two set-once values, each a plain variable published by its own atomic flag: the value is
 * written first, then the flag with release order. `record_process_start` has to come first, since
 * a setup duration recorded without it stays 0 for good.
 */
#include "app/startup.h"

#include <atomic>
#include <mutex>

namespace q7 {
namespace {

std::once_flag start_once;
std::atomic<bool> start_set{false};
std::chrono::steady_clock::time_point start_instant;

std::once_flag setup_once;
std::atomic<bool> setup_set{false};
double setup_ms = 0;

double millis_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to < from) return 0;
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

void record_process_start() {
  std::call_once(start_once, [] {
    start_instant = std::chrono::steady_clock::now();
    start_set.store(true, std::memory_order_release);
  });
}

std::optional<std::chrono::steady_clock::time_point> process_start_instant() {
  // `call_once` orders only the writers; readers do not pass through it, so this acquire load is
  // what makes the instant readable.
  if (!start_set.load(std::memory_order_acquire)) return std::nullopt;
  return start_instant;
}

void record_setup_duration() {
  std::call_once(setup_once, [] {
    auto start = process_start_instant();
    setup_ms = start ? millis_between(*start, std::chrono::steady_clock::now()) : 0;
    setup_set.store(true, std::memory_order_release);
  });
}

std::optional<double> setup_duration_ms() {
  if (!setup_set.load(std::memory_order_acquire)) return std::nullopt;
  return setup_ms;
}

double uptime_ms() {
  auto start = process_start_instant();
  return start ? millis_between(*start, std::chrono::steady_clock::now()) : 0;
}

}  // namespace q7
