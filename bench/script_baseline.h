// The baseline the terminal benchmarks compare with: a command run under `script`, which gives it a
// pseudo-terminal of its own, its output read as fast as it comes.
#pragma once

#include <stdio.h>

#include <chrono>
#include <string>

namespace q7::bench {

/// Seconds for `command` through `script`, its output read and dropped.
inline double script_seconds(const std::string& command) {
  const std::string line = "script -q /dev/null -c \"" + command + "\"";
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return 0;
  static char buffer[1 << 16];
  while (::fread(buffer, 1, sizeof buffer, pipe) > 0) {
  }
  ::pclose(pipe);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace q7::bench
