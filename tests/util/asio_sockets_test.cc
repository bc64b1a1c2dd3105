#include "util/asio_sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <optional>

namespace q7 {
namespace {

using tcp = asio::ip::tcp;

bool closed_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

using Taken = std::optional<std::expected<tcp::socket, asio::error_code>>;

// Starts taking the next connection into `into`, which holds it once the context has run.
void take_next(asio::io_context& io, tcp::acceptor& acceptor, Taken& into) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto taking = accept_closed_on_exec(acceptor, io.get_executor());
        into.emplace(co_await std::move(taking));
      },
      asio::detached);
}

// The listening socket and each connection it takes are close-on-exec; connections go on being taken, and a
// closed acceptor ends the wait with operation_aborted.
TEST(AsioSockets, TheListeningSocketAndEachConnectionAreClosedOnExec) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(listen_closed_on_exec(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
  EXPECT_TRUE(closed_on_exec(acceptor.native_handle()));
  const auto where = acceptor.local_endpoint();
  for (int round = 0; round < 2; ++round) {
    Taken taken;
    take_next(io, acceptor, taken);
    tcp::socket peer(io);
    peer.connect(where);
    io.run();
    io.restart();
    ASSERT_TRUE(taken);
    auto& socket = *taken;
    ASSERT_TRUE(socket) << socket.error().message();
    EXPECT_TRUE(closed_on_exec(socket->native_handle())) << round;
    EXPECT_EQ(socket->remote_endpoint().port(), peer.local_endpoint().port());
  }

  Taken none;
  take_next(io, acceptor, none);
  asio::post(io, [&] { acceptor.close(); });
  io.run();
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_EQ(none->error(), asio::error::operation_aborted);

  // A port in use is refused with the system's reason, and the acceptor stays closed.
  tcp::acceptor taken_port(io);
  ASSERT_FALSE(listen_closed_on_exec(taken_port, tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
  tcp::acceptor second(io);
  EXPECT_EQ(listen_closed_on_exec(second, taken_port.local_endpoint()), asio::error::address_in_use);
  EXPECT_FALSE(second.is_open());
}

}  // namespace
}  // namespace q7
