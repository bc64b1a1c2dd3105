// The async runtime and the blocking pool.
//
// The async runtime is a small pool of worker threads around an asio io_context: command bodies, timers and
// network work run there. Work that blocks (files, git, child processes, dialogs) goes to the blocking pool,
// which grows as needed and lets idle threads go. Both live for the whole process; `shutdown_runtime` stops
// them at exit.
//
// Threads: every function here may be called from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace q7 {

/// How many processors this process may run on (its affinity, as `taskset` or a container sets it; not every
/// processor of the machine); at least 1.
unsigned usable_cpu_count();

/// Runs `task` on the async runtime's workers.
void spawn(std::function<void()> task);

/// Runs `task` on the blocking pool.
void spawn_blocking(std::function<void()> task);

/// A timer started by `spawn_after`; dropping the handle does not cancel it, `cancel` does.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<void> state) : state_(std::move(state)) {}
  /// Stops the timer if it has not fired yet; returns true when it was stopped in time.
  bool cancel();

 private:
  std::shared_ptr<void> state_;
};

/// Runs `task` on the async runtime after `delay`.
TimerHandle spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

/// Stops both pools; pending work is dropped. Safe to call more than once.
void shutdown_runtime();

/// Description of an exception for "background task failed: {}".
std::string describe_exception(std::exception_ptr error);

/// Runs `task` on the blocking pool and waits until it has run; a task that throws, or that the pool drops at
/// shutdown, answers "background task failed: <description>". `run_blocking` below is the typed form.
std::expected<void, std::string> run_blocking_erased(std::function<void()> task);

/// Runs `work` on the blocking pool and waits for its value. A task that throws, or that the pool drops at
/// shutdown, answers "background task failed: <description>". The value comes back through the caller's own
/// frame, so a call site costs one small wrapper rather than a packaged task of its own.
template <class F>
auto run_blocking(F&& work) -> std::expected<std::invoke_result_t<F>, std::string> {
  using T = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<T>) {
    return run_blocking_erased([&work] { work(); });
  } else {
    std::optional<T> value;
    auto ran = run_blocking_erased([&work, &value] { value.emplace(work()); });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return std::move(*value);
  }
}

/// Gives `promise` its value unless it has one: the first answer stands, a later one (an answer that comes after a
/// timeout or a dialog settled the wait) goes nowhere.
template <typename T>
void answer_once(std::promise<T>& promise, T value) {
  try {
    promise.set_value(std::move(value));
  } catch (const std::future_error&) {  // NOLINT(bugprone-empty-catch): the first answer stands
    // answered already
  }
}

}  // namespace q7
