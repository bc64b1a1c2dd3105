// Where a real-desktop test's q7-desktop shows its windows: the DISPLAY and XAUTHORITY it runs with, for xdotool.
#pragma once

#include <dirent.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace q7::test {

inline std::string proc_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The environment values DISPLAY and XAUTHORITY of the q7-desktop process in a process group.
inline std::vector<std::pair<std::string, std::string>> display_of(int group) {
  std::vector<std::pair<std::string, std::string>> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_text(std::filesystem::path("/proc") / pid / "comm") != "q7-desktop\n") continue;
    auto stat = proc_text(std::filesystem::path("/proc") / pid / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp != group) continue;
    std::istringstream environ(proc_text(std::filesystem::path("/proc") / pid / "environ"));
    std::string item;
    while (std::getline(environ, item, '\0')) {
      for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
        if (item.rfind(std::string(name) + "=", 0) == 0) found.emplace_back(name, item.substr(std::strlen(name) + 1));
      }
    }
    break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace q7::test
