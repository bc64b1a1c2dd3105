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
/// not, in a few words ("its process 42 is gone", "process 42 does not listen on port 9").
std::optional<std::string> endpoint_owner_problem(uint32_t pid, uint16_t port);

}  // namespace q7::control
