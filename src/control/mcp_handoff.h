// MCP sessions served inside the endpoint's process. `q7 mcp` admits itself on the TCP endpoint as ever; the
// hello answer of an endpoint that takes sessions names a Unix socket ("mcpSocket": a socket of mode 0600 in a
// folder of mode 0700), and `q7 mcp` sends its standard input and output there with its token. The endpoint
// serves the session on those descriptors with the MCP server's own code, its control calls running in this
// process (no TCP, no second process on the way), until the input ends or the endpoint stops; `q7 mcp` waits
// on the socket and takes the session back as a relay when it closes.
//
// The hand-off itself: `q7 mcp` sends its message (a JSON line with the descriptors); the endpoint answers
// "ok\n" or "refused <why>\n"; `q7 mcp`, still waiting, answers "go\n", and only then does the endpoint read the
// input. A `q7 mcp` that gave up before (it relays then) never sends "go", and a session whose "go" the endpoint
// did not take in time is closed at once, which hands it back untouched: one side reads the agent's input, never
// both. Each peer has 5 s from its connection for all of it; peers are served side by side, so a silent one holds
// up no other. A session that `q7 mcp` relayed first (q7 came up or came back after it started) is offered at a
// line boundary with no request under way, and its message carries what the session has agreed and read
// (McpSessionCarry: "label", "protocolVersion", "watcher", "toolsVersion", "partial" in base64, "discarding").
//
// What the two sides share while the endpoint serves:
//  - the link (the Unix socket): after "go", rare records, one a line: "L<label JSON>" (the
//    client's label after `initialize`), "P<version JSON>" (the protocol version it agreed), "W" (the list
//    watcher runs), "V<version JSON or null>" (the action list's version the session last saw), "~<n>"
//    followed by n raw bytes (bytes of an
//    unfinished input line the endpoint has read), "D" (that line is over the line cap: it was answered and its
//    bytes are dropped up to its line feed), "." (that line is now whole), "E" (the session is over: the
//    input ended), "X" (handed back: the endpoint stopped; every request it read has been answered);
//  - the held record (a sealed memfd from `q7 mcp`, kHeldSlots slots): a slot per request the endpoint has read
//    and not yet answered, holding "<id JSON>\t<method JSON>", so that a crash leaves the requests to answer.
// The endpoint reads its input only through the next line feed it has seen (peeking first), so a request it
// has not read stays in the input for `q7 mcp`.
//
// Admission: the peer's uid (SO_PEERCRED) must be the endpoint's own, and its token one the endpoint knows (as in
// `hello`); the session's caller is what `hello` with that token, the client label and the role makes, each time
// a control call is opened.
//
// Bounds: at most kMaxHandedSessions sessions are served at once (a later hand-off is refused and `q7 mcp` relays)
// and at most kMaxWaitingPeers peers wait for their hand-off (a later one ends the oldest's wait).
//
// Threads: the listener accepts on a thread of its own; the runner is called there and must return at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/client.h"
#include "control/protocol.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/unique_fd.h"

namespace q7::control {

class ControlHost;
class TokenMap;

/// The endpoint's own side of in-process control calls: its host and its tokens.
struct LocalEndpoint {
  std::shared_ptr<ControlHost> host;
  std::shared_ptr<TokenMap> tokens;
};

/// A control connection inside the endpoint's process, admitted like `hello` {token, client, role}: the same
/// caller record and refusals; its requests run on the calling thread. Cancelling (a shutdown of
/// `socket_to_shut_down()`) and `watch_input` work as on a TCP connection.
std::expected<ControlConnection, RpcError> local_connect(const std::shared_ptr<LocalEndpoint>& endpoint,
                                                         std::string_view token, std::string_view client,
                                                         const std::optional<std::string>& role);

/// A request of a connection from `local_connect`, on the calling thread (ControlConnection::request).
RpcResult local_request(LocalLink& link, int cancel_fd, std::string_view method, Json params,
                        std::chrono::milliseconds limit, ControlConnection::InputWatch& watch, bool& broken);

/// The held record's layout: kHeldSlots slots of kHeldSlotBytes; a slot's first 4 bytes are its state (0 free,
/// 1 being written, 2 held), the next 4 the text's length, then the text.
inline constexpr size_t kHeldSlots = 1024;
inline constexpr size_t kHeldSlotBytes = 512;
inline constexpr size_t kHeldBytes = kHeldSlots * kHeldSlotBytes;
inline constexpr uint32_t kSlotFree = 0, kSlotWriting = 1, kSlotHeld = 2;

/// The endpoint's writer of the held record, over the memfd `q7 mcp` sent. Any thread.
class HeldRequests {
 public:
  /// Maps the record after checking its size and seals (grow and shrink), and clears it.
  static std::expected<std::unique_ptr<HeldRequests>, std::string> map(int memfd);
  HeldRequests(const HeldRequests&) = delete;
  HeldRequests& operator=(const HeldRequests&) = delete;
  ~HeldRequests();
  /// Records a request read; the slot to release once it is answered, or -1 when no slot is free or the text
  /// does not fit (that request is then not answered by `q7 mcp` should this process end first).
  int hold(std::string_view id_json, std::string_view method_json);
  void release(int slot);

 private:
  HeldRequests() = default;
  char* memory_ = nullptr;
  Mutex mutex_;
  std::vector<int> free_ Q7_GUARDED_BY(mutex_);
};

/// Sessions served at once, and hand-offs under way at once.
inline constexpr size_t kMaxHandedSessions = 16;
inline constexpr size_t kMaxWaitingPeers = 16;

/// What a session has agreed and read so far, carried along when it changes sides midway: offered to the
/// endpoint by a `q7 mcp` that relayed it, or handed back. Empty for a session at its start.
struct McpSessionCarry {
  std::optional<std::string> label;             // the client's label after `initialize`
  std::optional<std::string> protocol_version;  // agreed at `initialize`
  bool watcher = false;                         // the list watcher runs
  std::optional<std::string> tools_version;     // the action list's version the session last saw
  std::string partial;                          // bytes of an unfinished input line already read
  bool discarding = false;                      // that line is over the line cap: the rest of it is dropped
};
/// The most bytes of an unfinished line a hand-off message carries; `q7 mcp` offers a session with more only
/// once that line is whole.
inline constexpr size_t kMaxCarriedPartialBytes = 4096;

/// A session as the endpoint took it.
struct HandedMcpSession {
  UniqueFd input;
  UniqueFd output;
  UniqueFd link;
  UniqueFd held;  // the memfd, checked for size and seals
  UniqueFd stop;  // turns readable (end of file) when the endpoint stops
  std::string token;
  bool all_tools = false;
  std::optional<std::string> role;
  McpSessionCarry carried;  // what a session offered midway brings along
  std::shared_ptr<LocalEndpoint> endpoint;
  std::shared_ptr<const void> place;  // the session's place among those served at once: free again when it goes
};
/// Serves a handed session; called on the listener's thread, must start its own and return.
using McpSessionRunner = std::function<void(HandedMcpSession)>;

/// The hand-off's admission of a peer: its uid must be ours and its token known. Errors: "the peer runs as
/// another user", "invalid q7 control token".
std::expected<void, std::string> admit_mcp_peer(uid_t peer_uid, uid_t own_uid, std::string_view token,
                                                const TokenMap& tokens);

/// The Unix socket of the hand-off and its accepting thread. Dropping it stops accepting, ends the sessions it
/// handed out (each hands back once its requests are answered), and removes the socket and its folder.
class McpHandoffListener {
 public:
  virtual ~McpHandoffListener() = default;
  virtual const std::filesystem::path& socket_path() const = 0;
};

/// Makes a folder of mode 0700 under `parent` with the socket (mode 0600) in it and starts accepting. Errors:
/// the system's texts; "socket path too long".
std::expected<std::unique_ptr<McpHandoffListener>, std::string> listen_mcp_handoff(
    const std::filesystem::path& parent, std::shared_ptr<LocalEndpoint> endpoint, McpSessionRunner runner);

/// Where the hand-off socket's folder goes: $XDG_RUNTIME_DIR when it names an absolute folder, else `fallback`.
std::filesystem::path mcp_handoff_parent(const std::filesystem::path& fallback);

// ---- The `q7 mcp` side ----

/// A session handed to the endpoint, from `q7 mcp`'s side.
struct McpHandoff {
  UniqueFd link;
  UniqueFd held;
};
/// Hands `input` and `output` to the endpoint at `socket_path` with `token`, waiting at most 5 s for its answer.
/// A session offered midway brings `carry` along (its partial line at most kMaxCarriedPartialBytes); the endpoint
/// tells it back on the link at once, so that a hand-back returns the whole of it. Errors: the refusal or the
/// system's text; nothing of `input` has been read either way, and the endpoint does not read it later.
std::expected<McpHandoff, std::string> hand_off_mcp_session(const std::filesystem::path& socket_path,
                                                            std::string_view token, bool all_tools,
                                                            const std::optional<std::string>& role, int input,
                                                            int output, const McpSessionCarry& carry = {});

/// What `q7 mcp` learns when the link closes: the session's state from the link's records (the last "L", "P",
/// "V"; "W"; the bytes of "~" up to a "." or "D"), and how it ended.
struct McpHandBack : McpSessionCarry {
  bool ended = false;                              // "E": the input ended, the session is over
  std::vector<std::pair<Json, std::string>> held;  // requests read and not answered: id, method
};
/// Waits until the link closes, reading its records as they come; then reads the held record.
McpHandBack wait_for_hand_back(const McpHandoff& handoff);

}  // namespace q7::control
