#include "control/endpoint_owner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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

bool holds_any(uint32_t pid, const std::set<std::string>& sockets) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (sockets.contains(fs::read_symlink(entry.path(), link_ec).string())) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> endpoint_owner_problem(uint32_t pid, uint16_t port) {
  const std::string named = "process " + std::to_string(pid);
  if (pid == 0) return "it names no process";
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return "its " + named + " is gone";
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::getuid()) {
    return named + " is not this user's";
  }
  std::set<std::string> sockets;
  listening_inodes("/proc/net/tcp", port, sockets);
  listening_inodes("/proc/net/tcp6", port, sockets);
  if (sockets.empty() || !holds_any(pid, sockets)) return named + " does not listen on port " + std::to_string(port);
  return std::nullopt;
}

}  // namespace q7::control
