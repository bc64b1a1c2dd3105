// A raw loopback line client for the control tests: sends bytes, reads answer lines with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/unique_fd.h"

namespace q7::control::test {

class LineClient {
 public:
  explicit LineClient(uint16_t port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  bool connected() const { return connected_; }
  /// Sets the kernel's receive buffer: a small one makes the server's writes find the way full while this reads
  /// nothing.
  void set_receive_buffer(int bytes) { ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }
  bool send_line(std::string_view line) { return send(std::string(line) + "\n"); }
  void shutdown_send() { ::shutdown(fd_.get(), SHUT_WR); }

  /// The next line without its line end; none at end of stream or after `wait`.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, size_t(n));
    }
  }
  Json read_json(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    auto line = read_line(wait);
    if (!line) return Json("<no line>");
    return Json::parse(*line);
  }
  /// Sends a line and reads the next answer (room for a loaded machine: only a missing answer waits it out).
  Json ask(std::string_view line, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    send_line(line);
    return read_json(wait);
  }
  bool at_eof(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    if (read_line(wait)) return false;
    return eof_;
  }
  /// Bytes received and not yet taken as a line.
  const std::string& unread() const { return buffer_; }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace q7::control::test
