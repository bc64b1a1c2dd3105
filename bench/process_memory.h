// The memory of a process tree for the memory benchmarks: private memory (Private_Clean + Private_Dirty of
// smaps_rollup: pages of the tree's own) and anonymous memory, of the whole tree and of the interface process and
// WebKit's web processes apart; and, to name what grew, each process's private memory by kind of mapping.
// Not PSS: it splits shared library pages among every process mapping them, so it reads lower the busier the
// machine is with other programs using the same libraries. Private memory has a milder form of the same fault: a
// clean page of a library (WebKit's code) is private while no other process maps it, and shared once another
// WebKit program runs, so the private figures of a quiet machine are higher than those of a busy one (and their
// ratios lower). Dirty private pages (Private_Dirty) and anonymous memory do not depend on the neighbours.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace q7::bench {

// A process's private memory (KiB) by kind of mapping: "[heap]", "[stack]", "anon <size class>", a file's name.
using MappingKinds = std::map<std::string, double>;

inline std::string size_class(double kib) {
  if (kib < 1024) return "anon <1M";
  if (kib < 16 * 1024) return "anon 1-16M";
  if (kib < 65 * 1024) return "anon 16-64M";
  return "anon >64M";
}

inline MappingKinds mapping_kinds(int pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  MappingKinds kinds;
  std::string line, kind;
  double size = 0;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
      std::string perms, offset, device, inode, path;
      fields >> perms >> offset >> device >> inode;
      std::getline(fields, path);
      path.erase(0, path.find_first_not_of(' '));
      kind = path;
      if (kind.empty()) kind = "anon";
      if (const size_t slash = kind.rfind('/'); slash != std::string::npos) kind = kind.substr(slash + 1);
      kind += " " + perms;
    } else if (first == "Size:") {
      fields >> size;
      if (kind.starts_with("anon ")) kind = size_class(size) + kind.substr(4);
    } else if (first == "Private_Clean:" || first == "Private_Dirty:") {
      double value = 0;
      fields >> value;
      kinds[kind] += value;
    }
  }
  return kinds;
}

struct Tree {
  double private_kib = 0;   // pages of the tree's own, mapped by no other process
  double anon_kib = 0;      // anonymous pages: what the tree allocated, whoever else maps its libraries
  double dirty_kib = 0;     // private pages the tree wrote: the private memory that no neighbour changes
  double ui_kib = 0;        // q7-desktop itself, private
  double ui_anon_kib = 0;   // q7-desktop itself, anonymous
  double web_kib = 0;       // WebKit's web processes, private
  double web_anon_kib = 0;  // WebKit's web processes, anonymous
  int processes = 0;
  std::map<int, std::pair<std::string, MappingKinds>> kinds;  // pid → name, mappings (Q7_SESSION_BENCH_GROWTH)
};

struct Sizes {
  double own = 0, anon = 0, dirty = 0;  // KiB
};

inline Sizes sizes_kib(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  Sizes sizes;
  for (double value = 0; rollup >> key;) {
    if ((key == "Private_Clean:" || key == "Private_Dirty:") && rollup >> value) {
      sizes.own += value;
      if (key == "Private_Dirty:") sizes.dirty = value;
    }
    if (key == "Anonymous:" && rollup >> value) sizes.anon = value;
  }
  return sizes;
}

/// The process tree under `root` (by parent ids in /proc).
inline Tree measure_tree(int root, bool with_kinds = false) {
  std::multimap<int, int> children;
  std::map<int, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    children.emplace(parent, std::stoi(name));
    names[std::stoi(name)] = line.substr(open + 1, close - open - 1);
  }
  Tree tree;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    const auto [own, anon, dirty] = sizes_kib(pid);
    tree.private_kib += own;
    tree.anon_kib += anon;
    tree.dirty_kib += dirty;
    ++tree.processes;
    if (pid == root) {
      tree.ui_kib = own;
      tree.ui_anon_kib = anon;
    }
    if (names[pid].starts_with("WebKitWebProces")) {
      tree.web_kib += own;
      tree.web_anon_kib += anon;
    }
    if (with_kinds) tree.kinds[pid] = {names[pid], mapping_kinds(pid)};
    for (auto [at, end] = children.equal_range(pid); at != end; ++at) todo.push_back(at->second);
  }
  return tree;
}

// The mappings that grew most in each process there before and after.
inline void print_growth(const Tree& before, const Tree& after) {
  for (const auto& [pid, named] : after.kinds) {
    auto was = before.kinds.find(pid);
    if (was == before.kinds.end()) continue;
    std::vector<std::pair<double, std::string>> grown;
    for (const auto& [kind, kib] : named.second) {
      auto old = was->second.second.find(kind);
      grown.emplace_back(kib - (old != was->second.second.end() ? old->second : 0), kind);
    }
    std::sort(grown.rbegin(), grown.rend());
    std::printf("  %s (%d) grew by:", named.first.c_str(), pid);
    for (size_t i = 0; i < std::min<size_t>(6, grown.size()); ++i)
      std::printf(" %s %+.1f MiB;", grown[i].second.c_str(), grown[i].first / 1024);
    std::printf("\n");
  }
}

}  // namespace q7::bench
