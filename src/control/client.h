// The client side of the control endpoint: finding the running q7, connecting to it and exchanging requests.
// Used by the command-line client and the MCP server.
//
//   auto target = q7::control::connect_target_from_env();          // where, and with which token
//   if (!target) { print(target.error()); return 1; }
//   auto conn = q7::control::client_connect(*target, "q7-cli", role);  // TCP + hello
//   if (!conn) { print(conn.error().message); return 1; }
//   auto result = conn->call_action("app.info", Json::object());    // actions.call, waits for the answer
//
// Routes to the endpoint, tried in order: the terminal's own variables Q7_CONTROL_SOCKET + Q7_CONTROL_TOKEN (both
// set and not empty), then endpoint.json in the control folder (only while q7 allows agents from outside its
// terminals). Only loopback TCP addresses are accepted. Tokens are never logged or put in argv.
//
// Threads: the free functions may run on any thread. A ControlConnection is used by one thread at a time; it
// blocks that thread while it waits (with the time limits given below).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/protocol.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace q7::control {

class EndpointFileCache;
class LocalLink;

/// A control address: loopback TCP, or a local socket path (parsed, never served or used on this platform).
struct TcpAddress {
  std::string host;  // numeric: "127.0.0.1" or "::1"
  uint16_t port = 0;
  bool v6 = false;
  bool operator==(const TcpAddress&) const = default;
};
struct LocalSocketAddress {
  std::string path;
  bool operator==(const LocalSocketAddress&) const = default;
};
using ControlAddress = std::variant<TcpAddress, LocalSocketAddress>;

/// "tcp:127.0.0.1:5000", "tcp:[::1]:5000", "unix:<path>".
std::string control_address_text(const ControlAddress& address);

/// Parses an endpoint text. Errors: "unknown control endpoint: <text>", "bad control address <addr>: <why>",
/// "control address must be loopback: <addr>".
std::expected<ControlAddress, std::string> parse_control_address(std::string_view text);

/// Where to connect and what to say in hello.
struct ConnectTarget {
  std::string token;
  ControlAddress address;
  /// The control folder, on the terminal route only: the client retries once through endpoint.json when the
  /// terminal's token is refused. An empty path: the folder is found then (finding it may read the user database,
  /// which a run whose token is taken never needs).
  std::optional<std::filesystem::path> fallback_dir;
  /// The process endpoint.json names, on that route only: the server shows it holds the token before the client
  /// sends it, and a q7 too old to is checked as that process instead (`endpoint_owner_problem`).
  std::optional<uint32_t> owner_pid;

  bool operator==(const ConnectTarget&) const = default;
};

/// The route choice from the two variables' texts (absent or empty: endpoint.json decides) and the folder.
/// With a cache, endpoint.json is read through it.
std::expected<ConnectTarget, std::string> choose_connect_target(const std::optional<std::string>& socket,
                                                                const std::optional<std::string>& token,
                                                                const std::filesystem::path& control_folder,
                                                                EndpointFileCache* cache = nullptr);
/// The target endpoint.json in `control_folder` describes. Errors: the file's texts (kNotRunningText when
/// missing), the refusal for outside agents, "q7's control endpoint has no token", the address errors.
std::expected<ConnectTarget, std::string> endpoint_file_target(const std::filesystem::path& control_folder,
                                                               EndpointFileCache* cache = nullptr);
/// Reads Q7_CONTROL_SOCKET, Q7_CONTROL_TOKEN and the control folder afresh on every call; endpoint.json too,
/// unless a cache is given.
std::expected<ConnectTarget, std::string> connect_target_from_env(EndpointFileCache* cache = nullptr);

struct EndpointFile;
/// Why the q7 that an endpoint file names is not there: its process is gone, or nothing takes a connection at its
/// address (one attempt, up to 3 s). None: something listens there. Any thread.
std::optional<std::string> endpoint_stale_reason(const EndpointFile& file);

/// The refusal of endpoint.json while agents from outside q7's terminals are not allowed.
extern const std::string_view kOutsideAgentsRefused;

/// The MCP server's options from the environment.
struct McpOptions {
  bool all_tools = false;           // Q7_MCP_TOOLS is exactly "all"
  std::optional<std::string> role;  // Q7_ROLE when set and not empty
  std::chrono::milliseconds poll_interval{2000};
  /// Resolves the current target on each call (a rotated token or a restarted q7 is picked up); any thread.
  /// A target that has not changed comes back as the same record, so that callers can keep what they derived
  /// from it.
  std::function<std::expected<std::shared_ptr<const ConnectTarget>, std::string>()> connector;
};
McpOptions mcp_options_from_env();

/// An open, admitted control connection.
class ControlConnection {
 public:
  ControlConnection(UniqueFd fd, std::string address_text) : fd_(std::move(fd)), address_(std::move(address_text)) {}
  /// A connection inside the endpoint's process (see control/mcp_handoff.h): `cancel_socket` stands in for the
  /// TCP socket, to be shut down by a canceller.
  ControlConnection(UniqueFd cancel_socket, std::shared_ptr<LocalLink> local)
      : fd_(std::move(cancel_socket)), address_("in-process"), local_(std::move(local)) {}
  ControlConnection(ControlConnection&&) = default;
  ControlConnection& operator=(ControlConnection&&) = default;

  /// Sends one request (ids 1, 2, 3... per connection) and waits up to `limit` for its answer, skipping answer
  /// lines of other ids. Errors: -32004 "q7 did not answer in time"; -32005 "q7 closed the connection";
  /// -32005 "lost the connection to q7: <why>"; the server's own RpcError.
  RpcResult request(std::string_view method, Json params, std::chrono::milliseconds limit);

  /// actions.call with the timeoutMs the server uses (see `client_call_time_ms`); waits that long plus a grace
  /// so that the server's own time-out answer arrives first.
  RpcResult call_action(std::string_view action, Json args, std::optional<std::string> window = std::nullopt,
                        std::optional<uint64_t> timeout_ms = std::nullopt);

  /// The `result` of the hello that admitted this connection.
  const Json& hello_result() const { return hello_; }
  void set_hello_result(Json hello) { hello_ = std::move(hello); }
  /// Closes the socket.
  void close() { fd_.reset(); }
  /// Whether the connection can carry another request: its socket is open, no request on it failed on the way
  /// (a send, a receive or the client's own time limit) and the server has not refused one as not admitted (a
  /// revoked token). An action's own failure leaves it usable.
  bool usable() const { return fd_ && !broken_; }
  /// Whether the server has closed its side (or the socket failed) while no request was under way; never waits.
  bool peer_closed() const;
  /// The socket itself, for another thread to shut down (never to close) while this connection lives: a pending
  /// request fails at once and the connection is no longer usable. -1 when there is no socket.
  int socket_to_shut_down() const { return fd_.get(); }

  /// While a request waits for its answer, `fd` is watched too: once it turns readable, `ready` runs (on the
  /// waiting thread) and the watch ends. Lets a caller that also reads other input do so only when there is some.
  struct InputWatch {
    int fd = -1;
    std::function<void()> ready;
  };
  void watch_input(InputWatch watch) { watch_ = std::move(watch); }
  void stop_watching_input() { watch_ = {}; }

 private:
  RpcResult read_answer(uint64_t id, std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  std::string address_;
  bool broken_ = false;
  uint64_t last_id_ = 0;
  std::string buffer_;
  Json hello_;
  InputWatch watch_;
  std::shared_ptr<LocalLink> local_;
};

/// The timeoutMs a client sends for a call: the caller's, else 150000, or the action's own `args.timeoutMs`
/// (at least 120000) plus 30000; never above 900000.
uint64_t client_call_time_ms(std::optional<uint64_t> timeout_ms, const Json& args);

/// Opens TCP to the target (3-second connect limit) and says hello with its token, `client` and `role`.
/// Errors (-32005): "Unix sockets are not supported here: <address>"; when the connection cannot be made, on
/// a terminal's target "cannot reach q7 at <address> (<why>). Was this q7 window closed?", on a target from
/// endpoint.json "q7 is not running (<why>). Open q7, then try again."; and hello's refusals as the server sent
/// them.
std::expected<ControlConnection, RpcError> connect_control(const ConnectTarget& target, std::string_view client,
                                                           const std::optional<std::string>& role);

/// connect_control, then once through endpoint.json when the server refuses a terminal's token (-32001/-32005);
/// when that target cannot be had: -32005 "This terminal's link to q7 ended (q7 restarted or quit, or its window
/// closed): <why>".
std::expected<ControlConnection, RpcError> client_connect(const ConnectTarget& target, std::string_view client,
                                                          const std::optional<std::string>& role);

// ---- Small shared helpers of the client, the MCP server and the action bodies. None keeps state. ----

/// Runs "settings.open" {"section": name} with a 10 s limit, then closes the connection.
RpcResult open_settings_section(ControlConnection& connection, std::string_view section);
/// Connects as "q7-cli", runs "app.help" {"area": area}, closes.
RpcResult fetch_area_help(const ConnectTarget& target, std::string_view area,
                          std::optional<uint64_t> timeout_ms = std::nullopt);
/// Connects as "q7-cli", runs "app.help" {}, closes; a success is rendered with `render`.
std::expected<std::string, RpcError> fetch_help_overview(const ConnectTarget& target,
                                                         const std::function<std::string(const Json&)>& render,
                                                         std::optional<uint64_t> timeout_ms = std::nullopt);
/// {"area": area}.
Json area_args(std::string_view area);
/// An object reduced to the listed keys whose values are not null (nested values copied whole); other values
/// copied unchanged.
Json pick_json_fields(const std::vector<std::string>& keys, const Json& value);
/// params.arguments.<name> trimmed, when a string not empty after trimming.
std::optional<std::string> prompt_argument(const Json& params, std::string_view name);
/// The `actions` array of an actions.list answer; empty for any other shape.
std::vector<Json> read_actions_list_reply(const Json& answer);
/// The first object whose string `id` equals `id`.
std::optional<Json> find_json_by_id(const std::vector<Json>& values, std::string_view id);

}  // namespace q7::control
