// The control area's asio side: the interface through which the endpoint reaches the application, and the
// small await helpers the action bodies use. Included only by the control area's .cc files and its tests.
//
// Coroutines of one connection (its reader, writer and dispatch tasks) run on that connection's strand; they
// never block it: blocking work goes through `await_blocking`.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "control/protocol.h"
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

/// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with the value, or
/// with "background task failed: <why>" when it throws. Not cancellable: the work runs to its end.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> await_blocking(F work) {
  using T = std::invoke_result_t<F>;
  using Out = std::expected<T, std::string>;
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
      [work = std::move(work), executor](auto handler) mutable {
        using H = decltype(handler);
        auto shared_handler = std::make_shared<H>(std::move(handler));
        auto shared_work = std::make_shared<F>(std::move(work));
        spawn_blocking([shared_handler, shared_work, executor]() mutable {
          Out out;
          try {
            if constexpr (std::is_void_v<T>) {
              (*shared_work)();
              out = Out{};
            } else {
              out = Out((*shared_work)());
            }
          } catch (...) {
            out = std::unexpected("background task failed: " + describe_exception(std::current_exception()));
          }
          asio::post(executor, [shared_handler, out = std::move(out)]() mutable { (*shared_handler)(std::move(out)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace q7::control
