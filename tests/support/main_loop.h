#pragma once
// Plays the main thread in tests: runs posted tasks one after the other on a thread of its own.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace q7::test {

class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() {
    post({});
    thread_.join();
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    ready_.notify_one();
  }
  /// Runs `f` on the loop and answers its result (or throws what it threw). Only the small wrapper below is
  /// made per call site: a packaged task per lambda cost test files seconds of template instantiation.
  template <class F>
  auto sync(F f) {
    using Result = decltype(f());
    if constexpr (std::is_void_v<Result>) {
      run_and_wait([&f] { f(); });
    } else {
      std::optional<Result> result;
      run_and_wait([&f, &result] { result.emplace(f()); });
      return std::move(*result);
    }
  }

 private:
  void run_and_wait(const std::function<void()>& task) {
    std::promise<void> done;
    post([&task, &done] {
      try {
        task();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }
  void run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;  // the empty task posted at destruction
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

}  // namespace q7::test
