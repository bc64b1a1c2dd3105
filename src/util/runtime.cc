#include "util/runtime.h"

#include <sched.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "util/mutex.h"
#include "util/runtime_asio.h"

namespace q7 {

unsigned usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

namespace {

// The async runtime: an io_context kept busy by a work guard and run by a few threads.
class AsyncRuntime {
 public:
  AsyncRuntime() : guard_(asio::make_work_guard(io_)) {
    unsigned count = std::clamp(usable_cpu_count(), 2u, 8u);
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~AsyncRuntime() { stop(); }

  asio::io_context& io() { return io_; }

  void stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id())
        t.join();
      else if (t.joinable())
        t.detach();
    }
    threads_.clear();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The blocking pool: threads are started when every existing one is busy, up to a limit, and leave after
// some idle time.
class BlockingPool {
 public:
  static constexpr size_t kMaxThreads = 128;
  static constexpr auto kIdleTime = std::chrono::seconds(10);

  ~BlockingPool() { stop(); }

  void submit(std::function<void()> task) Q7_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (stopped_) return;  // dropped: run_blocking's future reports the broken promise
    queue_.push_back(std::move(task));
    // Each idle worker takes one queued task once it wakes, and stays counted idle until then: a burst queued
    // faster than they wake needs threads of its own, or tasks that wait on each other never all run.
    if (queue_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      wake_.notify_one();
    }
  }

  void stop() Q7_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    stopped_ = true;
    queue_.clear();
    wake_.notify_all();
    // Detached workers finish their current task; wait for them so none touches the pool after it is gone.
    lock.wait_for(done_, std::chrono::seconds(5), [this]() Q7_REQUIRES(mutex_) { return threads_ == 0; });
  }

 private:
  void work() Q7_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (;;) {
      ++idle_;
      bool woke = lock.wait_for(wake_, kIdleTime, [this]() Q7_REQUIRES(mutex_) { return stopped_ || !queue_.empty(); });
      --idle_;
      if (!woke || stopped_) break;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    --threads_;
    done_.notify_all();
  }

  Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_ Q7_GUARDED_BY(mutex_);
  size_t threads_ Q7_GUARDED_BY(mutex_) = 0;  // started and not yet gone
  size_t idle_ Q7_GUARDED_BY(mutex_) = 0;     // waiting for a task
  bool stopped_ Q7_GUARDED_BY(mutex_) = false;
};

struct Runtime {
  std::once_flag started;
  std::unique_ptr<AsyncRuntime> async;
  std::unique_ptr<BlockingPool> blocking;
};

// The process-wide runtime: one async runtime and one blocking pool, as every area shares them.
Runtime& runtime() {
  static Runtime* instance = new Runtime();  // never destroyed: threads may still use it during exit
  std::call_once(instance->started, [] {
    instance->async = std::make_unique<AsyncRuntime>();
    instance->blocking = std::make_unique<BlockingPool>();
  });
  return *instance;
}

struct TimerState {
  explicit TimerState(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  Mutex mutex;  // the timer's thread and the handle's
  bool fired Q7_GUARDED_BY(mutex) = false;
  bool cancelled Q7_GUARDED_BY(mutex) = false;
};

}  // namespace

asio::io_context& runtime_io_context() { return runtime().async->io(); }

void spawn(std::function<void()> task) { asio::post(runtime_io_context(), std::move(task)); }

void spawn_blocking(std::function<void()> task) { runtime().blocking->submit(std::move(task)); }

TimerHandle spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto state = std::make_shared<TimerState>(runtime_io_context());
  state->timer.expires_after(delay);
  state->timer.async_wait([state, task = std::move(task)](const std::error_code& ec) {
    {
      MutexLock lock(state->mutex);
      if (ec || state->cancelled) return;
      state->fired = true;
    }
    task();
  });
  return TimerHandle(state);
}

bool TimerHandle::cancel() {
  auto state = std::static_pointer_cast<TimerState>(state_);
  if (!state) return false;
  MutexLock lock(state->mutex);
  if (state->fired) return false;
  state->cancelled = true;
  state->timer.cancel();
  return true;
}

void shutdown_runtime() {
  auto& rt = runtime();
  rt.async->stop();
  rt.blocking->stop();
}

std::expected<void, std::string> run_blocking_erased(std::function<void()> task) {
  // Only the pool's copy holds the promise, so a task dropped at shutdown breaks it and the wait ends.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  spawn_blocking([done = std::move(done), task = std::move(task)] {
    try {
      task();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    finished.get();
    return {};
  } catch (...) {
    return std::unexpected("background task failed: " + describe_exception(std::current_exception()));
  }
}

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::future_error&) {
    return "task was cancelled";
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

}  // namespace q7
