// Window readiness and the hand-off of agent calls to windows. Internal to the control area.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "control/control_state.h"

namespace q7::control {

/// Ends the awaiting coroutine when its task was cancelled (the agent hung up): nothing more may be answered.
asio::awaitable<void> throw_if_cancelled();

/// Moves `label` to the front of the attached windows and wakes every waiter.
void attach_window(ControlState& state, const std::string& label);
void detach_window(ControlState& state, const std::string& label);
std::vector<std::string> attached_windows(ControlState& state);
std::vector<std::string> ready_windows_except(ControlState& state, const std::string& label);

/// -32006 "window `<label>` <reason>; app.windows lists the open ones (<others>): pass `window` to target one",
/// or -32005 "the q7 window `<label>` <reason> and no other q7 window is open" when there are no others.
RpcError window_gone_error(const std::string& label, const std::string& reason, const std::vector<std::string>& others);

/// Chooses the attached window that takes a call, waiting up to `wait` (10 s) for one to attach.
asio::awaitable<std::expected<std::string, RpcError>> pick_call_window(
    ControlState& state, ControlCaller caller, std::optional<std::string> window,
    std::chrono::milliseconds wait = std::chrono::seconds(10));

/// Hands one call to a window ("control:call") and waits for its `control_reply`, the time limit or its loss.
/// `args` are lent (the caller awaits the call at once) to the message while it is sent, so that large arguments are
/// not copied; they are back in place once the message is out (before the first wait).
asio::awaitable<std::expected<CallAnswer, RpcError>> hand_call_to_window(ControlState& state, ControlCaller caller,
                                                                         std::string label, std::string call_id,
                                                                         std::string action, Json& args,
                                                                         std::chrono::milliseconds limit);

/// The reply of a window's page to a handed-off call.
struct Reply {
  std::string call_id;
  bool ok = false;
  OrderedJson result;
  std::optional<RpcError> error;
  std::optional<Meta> meta;
};
/// `written`, when given, is the same reply with its members in the order the page wrote them: the result is
/// taken from it, so that an agent gets the page's answer as the page wrote it.
std::expected<Reply, std::string> read_reply(const Json& value, const OrderedJson* written = nullptr);
/// Delivers a reply from `window`. Error: "no pending agent call <callId>".
std::expected<void, std::string> deliver_reply(ControlState& state, const std::string& window, Reply reply);

/// Blocks the calling thread until `label` is attached or `wait` passes; answers whether it is attached.
bool wait_window_ready(ControlState& state, const std::string& label, std::chrono::milliseconds wait);

}  // namespace q7::control
