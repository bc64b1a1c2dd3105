// What the processes of a tree hold, read from /proc: for the tests that a program q7 starts gets only the
// descriptors meant for it, and that q7's own descriptors are close-on-exec.
#pragma once

#include <fcntl.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace q7::test {

/// The processes below `root` (children, their children, ...), found by the parent of every process in /proc.
inline std::vector<int> descendants_of(int root) {
  std::map<int, std::vector<int>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    int pid = 0;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read from its last ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int parent = 0;
    if (rest >> state >> parent) children[parent].push_back(pid);
  }
  std::vector<int> found;
  std::vector<int> next = {root};
  while (!next.empty()) {
    const int pid = next.back();
    next.pop_back();
    for (int child : children[pid]) {
      found.push_back(child);
      next.push_back(child);
    }
  }
  return found;
}

/// A process's name (`comm`) and command line, for messages.
inline std::string describe_process(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  for (char& c : args) c = c == '\0' ? ' ' : c;
  return std::to_string(pid) + " " + name + " (" + args.substr(0, 160) + ")";
}

/// What each open descriptor of `pid` names ("socket:[123]", "pipe:[7]", "/dev/null"), by number; `readable`
/// turns false when the process's descriptors cannot be listed (it ended, or they are not ours to read).
inline std::map<int, std::string> descriptors_of(int pid, bool* readable = nullptr) {
  std::map<int, std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (readable != nullptr) *readable = !ec;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    int fd = 0;
    const std::string name = it->path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec) out[fd] = target.string();
  }
  return out;
}

/// The sockets `pid` holds, as "socket:[inode]".
inline std::set<std::string> sockets_of(int pid) {
  std::set<std::string> out;
  for (const auto& [fd, target] : descriptors_of(pid)) {
    if (target.starts_with("socket:[")) out.insert(target);
  }
  return out;
}

/// The descriptors of `pid` above the standard three that a program it starts would inherit (close-on-exec
/// unset, as /proc/<pid>/fdinfo shows it in "flags"), each as "<fd> -> <target>".
inline std::vector<std::string> inheritable_descriptors(int pid) {
  std::vector<std::string> out;
  for (const auto& [fd, target] : descriptors_of(pid)) {
    if (fd <= 2) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string line;
    bool closed_on_exec = true;  // a descriptor gone meanwhile says nothing
    while (std::getline(info, line)) {
      if (!line.starts_with("flags:")) continue;
      unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      closed_on_exec = (flags & O_CLOEXEC) != 0;
    }
    if (!closed_on_exec) out.push_back(std::to_string(fd) + " -> " + target);
  }
  return out;
}

/// For each process below `root`, the sockets of `root` it holds too ("<process>: socket:[…]"); `unreadable`
/// collects the processes whose descriptors could not be listed.
inline std::vector<std::string> shared_sockets(int root, std::vector<std::string>* unreadable = nullptr) {
  const auto own = sockets_of(root);
  std::vector<std::string> out;
  for (int pid : descendants_of(root)) {
    bool readable = true;
    auto held = descriptors_of(pid, &readable);
    if (!readable) {
      if (unreadable != nullptr && std::filesystem::exists("/proc/" + std::to_string(pid)))
        unreadable->push_back(describe_process(pid));
      continue;
    }
    for (const auto& [fd, target] : held) {
      if (own.contains(target)) out.push_back(describe_process(pid) + " fd " + std::to_string(fd) + ": " + target);
    }
  }
  return out;
}

}  // namespace q7::test
