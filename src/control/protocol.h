// The control protocol's records: requests, answers, errors and the caller identity, as they travel over the
// loopback connection between agent programs and q7, one compact JSON value per line.
//
// Everything here is plain data and pure functions: no sockets, no state, no locks. Any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace q7::control {

/// The protocol version this q7 speaks (sent in `hello`, written in endpoint.json).
inline constexpr uint32_t kProtocolVersion = 1;
/// The longest request line the server reads, without its line end.
inline constexpr size_t kMaxLineBytes = 16u * 1024 * 1024;
/// The most JSON values (scalars, arrays and objects) one request line may hold: a line of the longest length
/// made of small numbers would otherwise become a document eight times its size.
inline constexpr size_t kMaxRequestValues = 262144;

/// The error codes of the protocol. Codes from -32000 down are q7's own.
namespace code {
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kFailed = -32000;
inline constexpr int64_t kNotAdmitted = -32001;
inline constexpr int64_t kUnknownAction = -32002;
inline constexpr int64_t kRefused = -32003;
inline constexpr int64_t kTimedOut = -32004;
inline constexpr int64_t kUnreachable = -32005;
inline constexpr int64_t kWindowGone = -32006;
inline constexpr int64_t kUserDidNotAnswer = -32008;
inline constexpr int64_t kPaused = -32009;
}  // namespace code

/// A failed request, as sent to the agent: {"code", "data"?, "message"}.
struct RpcError {
  int64_t code = code::kFailed;
  std::string message;
  std::optional<Json> data;  // never holds null: null reads as absent

  bool operator==(const RpcError&) const = default;
};

/// What a request resolves to: a JSON result (members in their written order) or an RpcError.
using RpcResult = std::expected<OrderedJson, RpcError>;

inline RpcError rpc_error(int64_t code, std::string message) { return RpcError{code, std::move(message), {}}; }
/// -32602 with `message`: request parameters or action arguments that cannot be used.
inline RpcError rpc_invalid_params(std::string message) { return rpc_error(code::kInvalidParams, std::move(message)); }
/// -32003: an agent asked to resume agents that the user paused; only the user may.
RpcError agents_paused_error();

Json rpc_error_json(const RpcError& error);
/// Reads an RpcError from {"code","message","data"?} or [code, message, data?]; the error is the reader's text.
std::expected<RpcError, std::string> read_rpc_error(const Json& value);

/// {"id", "jsonrpc":"2.0", "result"}, the result's members in their order.
OrderedJson result_response_json(const Json& id, OrderedJson result);
/// {"error", "id", "jsonrpc":"2.0"}.
OrderedJson error_response_json(const Json& id, const RpcError& error);

/// Append the compact text of `result_response_json(id, result)` / `error_response_json(id, error)` to `out`,
/// byte for byte, without building the envelope as a JSON value.
void append_result_response(std::string& out, const Json& id, const OrderedJson& result);
void append_error_response(std::string& out, const Json& id, const RpcError& error);

/// The same for an id and a result given as their compact texts.
void append_result_response(std::string& out, std::string_view id_text, std::string_view result_text);

/// Whether `id` may identify a request: a string, a number or null.
bool is_valid_request_id(const Json& id);

/// One request line as the server reads it.
struct RequestLine {
  Json id;  // a string, a number or null
  std::string method;
  Json params;
  std::optional<std::string> duplicate;  // "duplicate field `k`" when a key was repeated below the top level
};
/// A request line of plain scalar members only, as clients send a `ping`, seen without building JSON values:
/// views into the line. Its `id` text ("null" when absent) is also the id's compact text.
struct PlainRequest {
  std::string_view id = "null";
  std::string_view method;
  std::string_view params;  // the member's text; empty when absent
};
/// The line's plain request; none for every other line, which only the full reader below can give its meaning
/// (`read_request_line` reads a plain one to the same id, method and params).
std::optional<PlainRequest> scan_plain_request(std::string_view line);

/// Reads one non-blank request line, or answers the error answer (already built) to send instead: -32700 for a
/// line that is not one JSON value (nesting over the reader's limit included, a byte-order mark before it too;
/// more than `kMaxRequestValues` values: "Parse error: too many values: more than 262144"), -32600 with `id` null
/// for a repeated top-level key or an `id` of another type, -32600 with the `id` for a missing or non-string
/// `method`, and -32602 with the `id` for a repeated key in a `ping` or `actions.version` line. Methods that
/// read their params (`hello`, `actions.*`) refuse a repeated key with their own texts. A lone surrogate escape
/// is read as U+FFFD (with_lone_surrogates_replaced, util/json.h).
std::expected<RequestLine, Json> read_request_line(std::string_view line);

/// Client side: the compact text of {"id", "jsonrpc":"2.0", "method", "params"} and its line feed, written
/// without building the envelope as a JSON value.
std::string control_request_line(uint64_t id, std::string_view method, const Json& params);
/// Client side: the outcome of an answer whose `id` the caller already matched. An `error` member that does not
/// read as an RpcError becomes -32000 with the reader's text.
RpcResult read_control_answer(const OrderedJson& answer);

enum class CallerKind { kTerminal, kExternal };
std::string_view caller_kind_name(CallerKind kind);  // "terminal" / "external"

/// Who sent a request: made by a successful `hello`, copied into every request of the connection.
struct ControlCaller {
  std::optional<std::string> window;
  std::optional<std::string> pty;
  std::optional<std::string> client;  // at most 80 characters
  std::optional<std::string> role;    // at most 40 characters
  CallerKind kind = CallerKind::kTerminal;

  bool operator==(const ControlCaller&) const = default;
};

/// {"client"?, "kind", "pty"?, "role"?, "window"?}.
Json write_client_info(const ControlCaller& caller);
/// "<client or Agent> (outside q7)" / " (terminal <pty>)" / " (q7 terminal)".
std::string caller_display_name(const ControlCaller& caller);

/// The params of `hello`.
struct Hello {
  std::string token;
  std::optional<std::string> client;
  std::optional<std::string> role;
  std::optional<uint32_t> protocol_version;
};
/// Reads {"token","client","role","protocolVersion"} or the same four as an array; null params fail.
std::expected<Hello, std::string> read_hello(const Json& params);

/// The params of `actions.list`.
struct ListParams {
  std::optional<std::string> prefix;
  std::optional<std::string> window;
};
std::expected<ListParams, std::string> read_list_params(const Json& params);

/// The params of `actions.call`.
struct CallParams {
  std::string action;
  Json args;  // an object once the dispatch accepted it
  std::optional<std::string> window;
  std::optional<uint64_t> timeout_ms;
};
std::expected<CallParams, std::string> read_call_params(const Json& params);

/// The longest time limit of a call: 15 minutes.
inline constexpr uint64_t kMaxCallMs = 900000;
/// The time limit of a call from the caller's `timeoutMs`, else from the action's own `args.timeoutMs`
/// (at least 120 s, plus 30 s), else 150 s; always 1 ms to 15 minutes.
std::chrono::milliseconds call_time_limit(std::optional<uint64_t> timeout_ms, const Json& args);

/// Milliseconds since 1970 on the wall clock; 0 for a clock set before 1970.
uint64_t now_ms();

/// The first `max_chars` Unicode scalar values of valid UTF-8 `text`.
std::string first_chars(std::string_view text, size_t max_chars);
/// The number of Unicode scalar values of valid UTF-8 `text`.
size_t char_count(std::string_view text);

}  // namespace q7::control
