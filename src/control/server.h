// The control server: a TCP listener on 127.0.0.1 (port chosen by the system) that reads one JSON request per
// line, admits a caller only after `hello` with a token, answers `ping`, `hello` and `actions.version` itself in
// line order, and hands every other request to a task of its own (so answers may come out of order; clients
// match them by `id`).
//
// A connection's first line must be a JSON `hello`: any other (an HTTP request that a web page had a browser
// send, above all) closes it without an answer, so that nothing sent after it is read as a request.
//
// Lifetime: dropping the ControlListener stops accepting; connections already accepted go on until their client
// closes them (their tokens may be revoked meanwhile, which makes them refuse further requests).
// Threads: everything runs on the async runtime; the listener handle may be dropped from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "control/mcp_handoff.h"

namespace q7::control {

class ControlHost;
class TokenMap;

/// Caps that keep one misbehaving client from exhausting q7. Each refusal is answered with a clear error.
struct ServerLimits {
  /// Connections open at once. Connections without a successful `hello` hold at most a quarter of them: a new
  /// one closes the oldest of those ("… too many connections without `hello` …"), so admitted clients always
  /// find a slot. One more when admitted connections hold every slot is answered -32000 "too many control
  /// connections …" and closed.
  size_t max_connections = 256;
  /// Requests of one connection under way at once; one more is answered -32000 "too many requests in flight …".
  size_t max_in_flight = 1024;
  /// Longest line before a successful `hello` (afterwards 16 MiB); longer gets -32600 "request too large". Lines
  /// longer than this are large requests, which the byte budget below covers.
  size_t max_line_before_hello = 64 * 1024;
  /// A connection without a successful `hello` this long after it was accepted is told so and closed, whatever
  /// it sent meanwhile.
  std::chrono::milliseconds hello_deadline{10000};
  /// Bytes of large requests in flight across all connections, from their first byte until their answer is
  /// queued. Past it, connections with a large line stop reading until answers make room (the oldest line being
  /// read goes ahead once only lines being read hold the budget).
  size_t request_budget_bytes = 32u * 1024 * 1024;
};

/// A running server. Dropping it aborts the accept loop and closes the listening socket.
class ControlListener {
 public:
  virtual ~ControlListener() = default;
  /// "tcp:127.0.0.1:<port>".
  virtual const std::string& endpoint_text() const = 0;
  virtual uint16_t port() const = 0;
  /// False once the accept loop has ended.
  virtual bool running() const = 0;
  /// Takes MCP sessions from `q7 mcp` on a Unix socket in a new folder under `parent` (control/mcp_handoff.h);
  /// from then on the answer of every `hello` names the socket ("mcpSocket"). The sessions hand back when the
  /// listener goes. Errors: listen_mcp_handoff's.
  virtual std::expected<void, std::string> serve_mcp_sessions(const std::filesystem::path& parent,
                                                              McpSessionRunner runner) = 0;
};

/// Binds 127.0.0.1:0 and starts the accept loop. Errors: "cannot listen on 127.0.0.1:0: <why>", or the system's
/// text when the bound address cannot be read.
std::expected<std::unique_ptr<ControlListener>, std::string> listen_control(std::shared_ptr<ControlHost> host,
                                                                            std::shared_ptr<TokenMap> tokens,
                                                                            ServerLimits limits = {});

}  // namespace q7::control
