// Agent actions: the native catalogue and bodies, the action-call runner and the listing. Internal.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "control/host_internal.h"
#include "control/control_state.h"

namespace q7::control {

/// The eight native actions' descriptors, a fresh list on every call.
Json native_action_catalogue();

/// The runner behind actions.call: reserved ids, pause gate, `__proto__` guard, native body or window hand-off,
/// activity entry.
asio::awaitable<RpcResult> run_action_call(std::shared_ptr<ControlState> state, ControlCaller caller, CallParams params,
                                           std::chrono::milliseconds limit);
/// The listing behind actions.list: the catalogue, then the interface's own list ("__list"), filtered by prefix.
asio::awaitable<RpcResult> control_action_list(std::shared_ptr<ControlState> state, ControlCaller caller,
                                               ListParams params,
                                               std::chrono::milliseconds window_wait = std::chrono::seconds(10));

/// The path of the first "__proto__" key in `value` (written from `path`), or none.
std::optional<std::string> find_proto_key(const Json& value, const std::string& path);

/// The application's ControlHost over a ControlState.
std::shared_ptr<ControlHost> make_control_host(std::shared_ptr<ControlState> state);

}  // namespace q7::control
