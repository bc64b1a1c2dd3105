// The ignore matcher on any bytes: the input up to the first 0x01 byte is an ignore file, the rest one path per
// line. Never a crash, never a hang (each match is linear in pattern times path, so libFuzzer's time limit
// finds a backtracking blow-up), and a pattern that escapes every byte of a path matches that path exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/gitignore.h"

namespace {

// Keeps the work of one input (rules times paths) small enough for the time limit under the sanitizers.
constexpr size_t kPartLimit = 1024;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\x01');
  std::string_view rules = input.substr(0, std::min(split, kPartLimit));
  std::string_view paths = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  paths = paths.substr(0, kPartLimit);

  q7::GitignoreMatcher matcher;
  matcher.add_rules(rules);
  const auto path_lines = lines_of(paths);
  for (auto path : path_lines) {
    (void)matcher.match(path, false);
    (void)matcher.match(path, true);
  }
  // Each rule compiled once per mode (what wildmatch does per call), then matched against every path.
  for (auto rule : lines_of(rules)) {
    for (bool pathname : {true, false}) {
      q7::GlobPattern glob(rule, pathname);
      for (auto path : path_lines) (void)glob.matches(path);
    }
  }
  for (auto path : path_lines) {
    std::string escaped;
    for (char c : path) escaped += {'\\', c};
    if (!q7::wildmatch(escaped, path, true) || !q7::wildmatch(escaped, path, false)) __builtin_trap();
    if (!path.empty() && q7::wildmatch(escaped, std::string(path) + "x", false)) __builtin_trap();
  }
  return 0;
}
