// How the open benchmarks read their bare-window floor: the floor program prints one time a line, one a run.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace q7::bench {

/// Runs `command` (a floor program asked for three opens) and answers the median of the milliseconds it prints,
/// or -1 when it did not print three.
inline double median_of_three_floor_opens(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::vector<double> opens;
  for (double ms = 0; std::fscanf(pipe, "%lf", &ms) == 1;) opens.push_back(ms);
  ::pclose(pipe);
  if (opens.size() != 3) return -1;
  std::sort(opens.begin(), opens.end());
  return opens[1];
}

}  // namespace q7::bench
