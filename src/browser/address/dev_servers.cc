#include "browser/address/dev_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <utility>

#include "util/files.h"

namespace q7::browser {
namespace {

// One non-blocking connection attempt; closes its socket when it goes.
struct Attempt {
  size_t server = 0;
  int fd = -1;
  bool connected = false;
  Attempt(size_t server_index, int socket_fd) : server(server_index), fd(socket_fd) {}
  Attempt(Attempt&& other) noexcept
      : server(other.server), fd(std::exchange(other.fd, -1)), connected(other.connected) {}
  Attempt(const Attempt&) = delete;
  ~Attempt() {
    if (fd >= 0) ::close(fd);
  }
};

// Starts a connection to the loopback address of `family`; -1 when it failed at once.
int start_connect(int family, uint16_t port, bool* done) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = 0;
  if (family == AF_INET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  if (rc == 0) {
    *done = true;
    return fd;
  }
  if (errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

const std::vector<DevServer>& known_dev_servers() {
  static const std::vector<DevServer> servers = {{3000, "Node · Next.js · Rails"},
                                                 {3001, "Node"},
                                                 {4000, "Phoenix · Gatsby"},
                                                 {4200, "Angular"},
                                                 {4321, "Astro"},
                                                 {5000, "Flask · serve"},
                                                 {5173, "Vite"},
                                                 {5174, "Vite"},
                                                 {5175, "Vite"},
                                                 {6006, "Storybook"},
                                                 {8000, "Django · FastAPI · Python"},
                                                 {8080, "HTTP server"},
                                                 {8081, "Metro · HTTP"},
                                                 {8888, "Jupyter"},
                                                 {9000, "HTTP server"}};
  return servers;
}

std::vector<DevServer> probe_dev_servers(const std::vector<uint16_t>& skip, std::chrono::milliseconds limit) {
  const auto& servers = known_dev_servers();
  std::vector<bool> open(servers.size(), false);
  std::vector<Attempt> attempts;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (std::ranges::find(skip, servers[i].port) != skip.end()) continue;
    for (int family : {AF_INET, AF_INET6}) {
      bool done = false;
      int fd = start_connect(family, servers[i].port, &done);
      if (fd < 0) continue;
      if (done) open[i] = true;
      attempts.emplace_back(i, fd);
    }
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::vector<pollfd> waiting;
    std::vector<Attempt*> owners;
    for (auto& a : attempts) {
      if (a.fd >= 0 && !open[a.server]) {
        waiting.push_back({a.fd, POLLOUT, 0});
        owners.push_back(&a);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (waiting.empty() || left.count() <= 0) break;
    if (::poll(waiting.data(), waiting.size(), int(left.count())) <= 0) continue;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      bool ok = ::getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 &&
                (waiting[i].revents & (POLLERR | POLLHUP)) == 0;
      if (ok) open[owners[i]->server] = true;
      ::close(owners[i]->fd);
      owners[i]->fd = -1;
    }
  }
  std::vector<DevServer> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (open[i]) out.push_back(servers[i]);
  }
  return out;
}

std::vector<uint16_t> own_listening_ports() {
  // Socket inodes of our open descriptors, then the listening sockets of the namespace that carry one of them.
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<uint16_t> ports;
  if (inodes.empty()) return ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_file(table).value_or(std::string()));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      constexpr std::string_view kListen = "0A";
      if (state != kListen || !inodes.contains(inode)) continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      unsigned long port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
      if (port == 0 || port > 65535) continue;
      if (std::ranges::find(ports, port) == ports.end()) ports.push_back(static_cast<uint16_t>(port));
    }
  }
  return ports;
}

}  // namespace q7::browser
