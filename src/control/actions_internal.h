// Agent actions: the native catalogue and bodies, the action-call runner and the listing. Internal.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_state.h"
#include "control/host_internal.h"

namespace q7::control {

/// The eight native actions' descriptors, a fresh list on every call.
Json native_action_catalogue();
/// The same actions as app.help lists them: [{id, summary, args (the argument names, `?` after each), tool}], in
/// app.help's order. The interface reads them with `control_native_actions`.
Json native_action_help();

/// The runner behind actions.call: reserved ids, pause gate, `__proto__` guard, native body or window hand-off,
/// activity entry.
asio::awaitable<RpcResult> run_action_call(std::shared_ptr<ControlState> state, ControlCaller caller, CallParams params,
                                           std::chrono::milliseconds limit);
/// The listing behind actions.list: the catalogue, then the interface's own list ("__list"), filtered by prefix.
asio::awaitable<RpcResult> control_action_list(std::shared_ptr<ControlState> state, ControlCaller caller,
                                               ListParams params,
                                               std::chrono::milliseconds window_wait = std::chrono::seconds(10));

/// The path of the first "__proto__" key in `value` (written from `path`), or none. Objects are searched in key
/// order, arrays in element order, depth first; a string value "__proto__" is no hit.
std::optional<std::string> find_proto_key(const Json& value, const std::string& path);

/// The pause gate: none when the call may run, else -32009 with `paused_refusal_text` and no data. Six look-up
/// and resume actions pass while paused.
std::optional<RpcError> check_agents_paused(const std::optional<PauseRecord>& pause, std::string_view action);
std::string paused_refusal_text(const PauseRecord& record);

/// The records whose `id` begins with `prefix` (bytes, case-sensitive), in order; every record without a prefix
/// or with an empty one. Records that are not objects or have no text `id` are dropped by a prefix.
Json filter_actions_by_prefix(Json records, const std::optional<std::string>& prefix);

/// The single optional boolean argument `key` of an app-side action: null args, an absent or null key give false.
/// Errors (-32602): "<action>: args must be an object", "<action>: unknown argument <name> (expected: <key>)",
/// "<action>: <key> must be boolean".
std::expected<bool, RpcError> read_flag_arg(std::string_view action, const Json& args, std::string_view key);

/// The query of activity.list, or -32602 "activity.list: <reader's text>".
std::expected<ActivityQuery, RpcError> activity_list_params_error(std::expected<ActivityQuery, std::string> read);

/// The ready windows, most recently attached first: {label, title, focused (the first only), kind ("view" for a
/// satellite window, else "main"), fullScreen}. Never fails; a window gone meanwhile gives "" and false.
Json list_ready_windows(ControlState& state);

/// The next call id of a hand-off to a window: "c1", "c2", ...
std::string next_call_id(ControlState& state);

/// The application's ControlHost over a ControlState.
std::shared_ptr<ControlHost> make_control_host(std::shared_ptr<ControlState> state);

}  // namespace q7::control
