#include "util/asio_sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace q7 {
namespace {

asio::error_code last_error() { return {errno, asio::error::get_system_category()}; }

}  // namespace

asio::error_code listen_closed_on_exec(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint) {
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, endpoint.protocol().protocol());
  if (fd < 0) return last_error();
  asio::error_code ec;
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // accept4 must not block the thread: it is tried first and waited for only when nothing is there.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

asio::awaitable<std::expected<asio::ip::tcp::socket, asio::error_code>> accept_closed_on_exec(
    asio::ip::tcp::acceptor& acceptor, asio::any_io_executor executor) {
  for (;;) {
    if (!acceptor.is_open()) co_return std::unexpected(asio::error::operation_aborted);
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      asio::ip::tcp::socket socket(executor);
      asio::error_code ec;
      auto local = acceptor.local_endpoint(ec);
      if (!ec) socket.assign(local.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return std::unexpected(ec);
      }
      co_return socket;
    }
    // A connection reset before it was taken, or a signal: try again.
    if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(last_error());
    asio::error_code ec;
    co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
  }
}

}  // namespace q7
