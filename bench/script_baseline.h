// The baseline the terminal benchmarks compare with: a command run under `script`, which gives it a
// pseudo-terminal of its own, its output read as fast as it comes.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

namespace q7::bench {

/// `command` as it stands between the double quotes of `script -c "..."` in a shell line.
inline std::string double_quoted(const std::string& command) {
  std::string quoted;
  for (char c : command) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

/// Seconds for `command` (a shell command) through `script`, its output read and dropped.
inline double script_seconds(const std::string& command) {
  const std::string line = "script -q /dev/null -c \"" + double_quoted(command) + "\"";
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return 0;
  static char buffer[1 << 16];
  while (::fread(buffer, 1, sizeof buffer, pipe) > 0) {
  }
  ::pclose(pipe);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The terminal benchmarks' `main`: the terminals they start run /bin/sh, as the pty benchmark's do.
inline int run_terminal_benchmarks(int argc, char** argv) {
  ::setenv("SHELL", "/bin/sh", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace q7::bench
