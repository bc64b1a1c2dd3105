// TCP listening sockets for asio whose descriptors are close-on-exec from the moment they exist.
//
// asio's own `open` and `accept` make descriptors without close-on-exec, and a program started meanwhile by
// any thread (one of WebKit's web or network processes, a terminal's shell) would hold a copy: of the listening
// socket, where it could take connections meant for us, or of a peer's connection. These make the listening
// socket with SOCK_CLOEXEC and take each connection with accept4(SOCK_CLOEXEC), then hand the descriptor to asio.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <expected>

namespace q7 {

/// Opens `acceptor` (closed before) on a close-on-exec socket, binds it to `endpoint` (port 0: one the system
/// picks) and listens. The error of the step that failed; the acceptor is left closed then.
asio::error_code listen_closed_on_exec(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint);

/// The next connection of an acceptor opened by `listen_closed_on_exec`, as a socket on `executor` whose
/// descriptor is close-on-exec. Connections that end before they are taken are skipped. The error when none can
/// be taken: `asio::error::operation_aborted` once the acceptor is closed, or the system's (out of descriptors).
asio::awaitable<std::expected<asio::ip::tcp::socket, asio::error_code>> accept_closed_on_exec(
    asio::ip::tcp::acceptor& acceptor, asio::any_io_executor executor);

}  // namespace q7
