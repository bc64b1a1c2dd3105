#include "control/endpoint_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "util/unique_fd.h"

namespace q7::control {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenState = "0A";

// The inodes of the sockets listening on `port` (any local address), from one /proc/net table.
void listening_inodes(const char* table, uint16_t port, std::set<std::string>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != kListenState) continue;
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned value = 0;
    std::string_view hex = std::string_view(local).substr(colon + 1);
    if (std::from_chars(hex.data(), hex.data() + hex.size(), value, 16).ec != std::errc() || value != port) continue;
    if (inode != "0") out.insert("socket:[" + inode + "]");
  }
}

// One dump of the kernel's socket diagnostics: the TCP sockets of `family` that listen, each with its port and
// inode. False when the kernel does not answer (no netlink in this sandbox): the tables are read instead.
bool dump_listening(int netlink, uint8_t family, uint16_t port, std::set<std::string>& out,
                    std::set<uint32_t>* owners = nullptr) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1U << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  for (;;) {
    alignas(nlmsghdr) char buffer[32768];
    ssize_t got = ::recv(netlink, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (ntohs(socket->id.idiag_sport) == port && socket->idiag_inode != 0) {
        out.insert("socket:[" + std::to_string(socket->idiag_inode) + "]");
        if (owners != nullptr) owners->insert(socket->idiag_uid);
      }
    }
  }
}

// The sockets listening on `port`: asked of the kernel, which answers with the listening sockets alone, else read
// from the whole /proc/net tables (a few milliseconds on a busy desktop).
std::set<std::string> listening_sockets(uint16_t port) {
  std::set<std::string> sockets;
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink && dump_listening(netlink.get(), AF_INET, port, sockets) &&
      dump_listening(netlink.get(), AF_INET6, port, sockets)) {
    return sockets;
  }
  sockets.clear();
  listening_inodes("/proc/net/tcp", port, sockets);
  listening_inodes("/proc/net/tcp6", port, sockets);
  return sockets;
}

// Stops at the first match. Read with plain system calls: a desktop's q7 holds hundreds of descriptors, and this
// runs on the road of every outside agent's `q7 run`.
bool holds_any(uint32_t pid, const std::set<std::string>& sockets) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  DIR* entries = ::fdopendir(dir.get());
  if (entries == nullptr) return false;
  (void)dir.release();  // closedir closes it
  bool found = false;
  char target[64];
  while (const dirent* entry = ::readdir(entries)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t length = ::readlinkat(::dirfd(entries), entry->d_name, target, sizeof target);
    if (length > 0 && sockets.contains(std::string(target, static_cast<size_t>(length)))) {
      found = true;
      break;
    }
  }
  ::closedir(entries);
  return found;
}

}  // namespace

namespace {

// Whether the process is there and this user's.
std::optional<std::string> process_problem(uint32_t pid) {
  const std::string named = "process " + std::to_string(pid);
  if (pid == 0) return "it names no process";
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return "its " + named + " is gone";
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::getuid()) {
    return named + " is not this user's";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> endpoint_listener_problem(uint32_t pid, uint16_t port) {
  if (auto problem = process_problem(pid)) return problem;
  std::set<std::string> sockets;
  std::set<uint32_t> owners;
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink || !dump_listening(netlink.get(), AF_INET, port, sockets, &owners) ||
      !dump_listening(netlink.get(), AF_INET6, port, sockets, &owners)) {
    return endpoint_owner_problem(pid, port);
  }
  if (owners.empty()) return "nothing listens on port " + std::to_string(port);
  if (owners != std::set<uint32_t>{static_cast<uint32_t>(::getuid())}) {
    return "port " + std::to_string(port) + " is held by another user";
  }
  return std::nullopt;
}

std::optional<std::string> endpoint_owner_problem(uint32_t pid, uint16_t port) {
  const std::string named = "process " + std::to_string(pid);
  if (auto problem = process_problem(pid)) return problem;
  const std::set<std::string> sockets = listening_sockets(port);
  if (sockets.empty() || !holds_any(pid, sockets)) return named + " does not listen on port " + std::to_string(port);
  return std::nullopt;
}

}  // namespace q7::control
