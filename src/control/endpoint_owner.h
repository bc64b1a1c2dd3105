// Whether the process an endpoint.json names is the q7 that serves its address: alive, the user's own, and
// holding the socket that listens on the address's port. A client checks it before it hands over its token, so
// that a file left by a q7 that ended without its stop (killed, crashed) never sends the token to whatever
// program took the port since.
//
// Threads: no state; any thread. It reads /proc (the listening sockets and the process's descriptors).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::control {

/// What a client says when endpoint.json names a process that does not serve its address.
inline constexpr std::string_view kStaleEndpointText =
    "q7 is not running (a stale endpoint.json from a process that has ended). Open q7, then try again.";

/// None when process `pid` is alive, belongs to this user and holds a socket listening on loopback `port`; else why
/// not, in a few words ("its process 42 is gone", "process 42 does not listen on port 9"). It walks the
/// process's descriptors: a millisecond or more for a desktop's q7.
std::optional<std::string> endpoint_owner_problem(uint32_t pid, uint16_t port);

/// The check before connecting, cheap enough for every run: none when process `pid` is alive and this user's and a
/// socket of this user listens on `port`, so that no other user's program ever hears from the client; else why
/// not. That the socket is q7's the connection settles: the server shows it holds the token before the client
/// sends it (`endpoint_proof`, tokens.h). Where the kernel's socket diagnostics do not answer, the same as
/// `endpoint_owner_problem`.
std::optional<std::string> endpoint_listener_problem(uint32_t pid, uint16_t port);

}  // namespace q7::control
