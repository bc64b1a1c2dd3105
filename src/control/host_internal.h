// The control area's asio side: the interface through which the endpoint reaches the application, and the
// small await helpers the action bodies use. Included only by the control area's .cc files and its tests.
//
// Coroutines of one connection (its reader, writer and dispatch tasks) run on that connection's strand; they
// never block it: blocking work goes through `await_blocking`.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "control/protocol.h"
#include "util/compiler.h"
#include "util/mutex.h"
#include "util/runtime.h"

namespace q7::control {

/// How the endpoint reaches the application. One object serves every connection and dispatch task at once.
/// The awaitables do nothing until awaited; destroying them (the agent hung up) abandons the work.
class ControlHost {
 public:
  virtual ~ControlHost() = default;
  /// actions.list: always a result object {actions, warning?} in practice; an RpcError passes through.
  virtual asio::awaitable<RpcResult> list_actions(ControlCaller caller, ListParams params) = 0;
  /// actions.call with `params.args` an object and the call's time limit (1 ms to 15 min).
  virtual asio::awaitable<RpcResult> call_action(ControlCaller caller, CallParams params,
                                                 std::chrono::milliseconds limit) = 0;
  /// "<pid>:<actions revision>:<attached windows>": changes when the action list may have changed.
  virtual std::string actions_version_text() = 0;
};

namespace blocking_detail {

// The hand-back of one blocking task's value to the coroutine awaiting it, which runs on a context that may go
// first (an in-process connection's context goes with its connection). Exactly one of `deliver` (the pool thread,
// when the work is done) and `drop` (the context's shutdown) takes `resume`; `deliver` posts under the lock, so the
// context cannot go in the middle of the post.
class Droppable {
 public:
  virtual ~Droppable() = default;
  virtual void drop() = 0;
};

template <class Out>
class Resumption final : public Droppable {
 public:
  explicit Resumption(std::function<void(Out)> resume) : resume_(std::move(resume)) {}
  void deliver(Out out) {
    MutexLock lock(mutex_);
    if (resume_) std::exchange(resume_, nullptr)(std::move(out));
  }
  void drop() override {
    std::function<void(Out)> dropped;  // let go of after the lock
    MutexLock lock(mutex_);
    dropped = std::exchange(resume_, nullptr);
  }

 private:
  Mutex mutex_;
  std::function<void(Out)> resume_ Q7_GUARDED_BY(mutex_);
};

// Drops, when its context shuts down, the resumptions not delivered yet: the coroutines awaiting them go with the
// context's other pending handlers.
class PendingResumptions final : public asio::execution_context::service {
 public:
  using key_type = PendingResumptions;
  explicit PendingResumptions(asio::execution_context& context) : asio::execution_context::service(context) {}
  void add(const std::shared_ptr<Droppable>& pending) {
    MutexLock lock(mutex_);
    std::erase_if(pending_, [](const auto& weak) { return weak.expired(); });  // delivered ones
    pending_.push_back(pending);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Droppable>> pending;
    {
      MutexLock lock(mutex_);
      pending.swap(pending_);
    }
    for (auto& weak : pending) {
      if (auto resumption = weak.lock()) resumption->drop();
    }
  }
  Mutex mutex_;
  std::vector<std::weak_ptr<Droppable>> pending_ Q7_GUARDED_BY(mutex_);
};

}  // namespace blocking_detail

namespace blocking_detail {

// One blocking task and its hand-back, owned by the awaiting coroutine's frame and by the pool's task.
template <class F, class Out>
struct BlockingJob : std::enable_shared_from_this<BlockingJob<F, Out>> {
  explicit BlockingJob(const F& work) : work(work) {}

  template <class Handler>
  void start(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared_handler = std::make_shared<Handler>(std::move(handler));
    auto resumption = std::make_shared<Resumption<Out>>([shared_handler, executor](Out out) {
      asio::post(executor, [shared_handler, out = std::move(out)]() mutable { (*shared_handler)(std::move(out)); });
    });
    asio::use_service<PendingResumptions>(asio::query(executor, asio::execution::context)).add(resumption);
    spawn_blocking([resumption, self = this->shared_from_this()] { resumption->deliver(self->run()); });
  }

  Out run() {
    try {
      if constexpr (std::is_void_v<typename Out::value_type>) {
        work();
        return Out{};
      } else {
        return Out(work());
      }
    } catch (...) {
      return std::unexpected("background task failed: " + describe_exception(std::current_exception()));
    }
  }

  F work;
};

}  // namespace blocking_detail

/// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with the value, or
/// with "background task failed: <why>" when it throws. Not cancellable: the work runs to its end. When the
/// coroutine's context goes before that, the coroutine goes with it and the value is dropped.
///
/// `work` is a named callable, copied before the wait. g++ 12 destroys the temporaries of a co_await expression
/// twice: a lambda written in place there released its captures once too often (AddressSanitizer: use after
/// free), so nothing that owns anything may be one; the initiation below holds a plain pointer for that reason.
Q7_COROUTINE_FRAME_LINKAGE_BEGIN
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> await_blocking(const F& work) {
  using Out = std::expected<std::invoke_result_t<F&>, std::string>;
  auto job = std::make_shared<blocking_detail::BlockingJob<F, Out>>(work);
  auto* started = job.get();
  Out out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
      [started](auto handler) { started->start(std::move(handler)); }, asio::use_awaitable);
  co_return out;
}
Q7_COROUTINE_FRAME_LINKAGE_END

/// A callable made in the co_await expression itself would be such a temporary.
template <class F>
requires(!std::is_lvalue_reference_v<F>) void await_blocking(F&& work) = delete;

}  // namespace q7::control
