// The dispatch of actions.list / actions.call, apart from the connection so that tests can drive it directly.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "control/host_internal.h"

namespace q7::control {

/// Reads the params of `method` and drives the host's task to its end. `duplicate` is the reader's text when the
/// request line repeated a key. Errors: -32601 "Method not found: <method>", -32602 for unreadable params,
/// "`action` is required", "`args` must be an object"; the host's errors pass through unchanged. Takes `params`
/// whole, so that the call's `args` reach the host without a copy. Every parameter is a value: callers spawn
/// this coroutine with temporaries, which die at its first suspension.
asio::awaitable<RpcResult> dispatch_control_request(ControlHost& host, ControlCaller caller, std::string method,
                                                    Json params, std::optional<std::string> duplicate);

}  // namespace q7::control
