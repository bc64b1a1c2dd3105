// Damaged store files for the tests of the stores: the six ways a file is found broken, and the check that a
// store set one aside exactly once, said so in one line on standard error and left its bytes intact.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/files.h"

namespace q7::test {

struct Corruption {
  std::string name;
  std::string bytes;
};

/// The stores set aside since the last table of damaged files was made, as the application hears of them (the window's
/// notice).
struct SetAsideNoticesHeard {
  std::mutex mutex;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> heard;
  SetAsideWatch watch{[this](const std::filesystem::path& file, const std::filesystem::path& kept_as) {
    std::lock_guard guard(mutex);
    heard.emplace_back(file, kept_as);
  }};

  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> list() {
    std::lock_guard guard(mutex);
    return heard;
  }
  void clear() {
    std::lock_guard guard(mutex);
    heard.clear();
  }
};

/// Listens from the first table of damaged files on, for the whole test program.
inline SetAsideNoticesHeard& set_aside_notices_heard() {
  static SetAsideNoticesHeard notices;
  return notices;
}

/// Truncated (`valid` cut in half), random bytes, bad UTF-8, JSON nested deeper than any reader takes, a wrong
/// top-level shape (`wrong_shape`: valid JSON the store refuses), and an empty file.
inline std::vector<Corruption> store_corruptions(std::string_view valid, std::string wrong_shape) {
  set_aside_notices_heard().clear();
  std::string random;
  uint32_t x = 0x9E3779B9u;
  for (int i = 0; i < 256; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    random.push_back(static_cast<char>(x & 0xFF));
  }
  return {
      {"truncated", std::string(valid.substr(0, valid.size() / 2))},
      {"random", random},
      {"bad UTF-8", "{\"a\":\"\xC3\x28\xFF\xFE\"}"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
      {"wrong shape", std::move(wrong_shape)},
      {"empty", ""},
  };
}

/// Files in `dir` whose names start with `prefix` but are not `except`.
inline std::vector<std::filesystem::path> files_starting(const std::filesystem::path& dir, std::string_view prefix,
                                                         std::string_view except = {}) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(prefix) && name != except) found.push_back(entry.path());
  }
  return found;
}

/// Reads a whole file's bytes.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

/// Exactly one file beside the store, starting with `aside_prefix`, holds `bytes`, `err` (standard error while
/// the store met the file) is one line that names it, and the application heard of it once (the window's notice).
inline void expect_set_aside_once(const std::filesystem::path& dir, std::string_view aside_prefix,
                                  const std::string& bytes, const std::string& err) {
  auto aside = files_starting(dir, aside_prefix);
  ASSERT_EQ(aside.size(), 1u) << "set-aside copies starting " << aside_prefix;
  EXPECT_TRUE(file_bytes(aside[0]) == bytes) << aside[0];
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("kept as " + aside[0].string()), std::string::npos) << err;
  // Notices of copies that are still there, each copy once: a test may clear the folder between cases and the
  // next copy may get the same name.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> heard;
  for (const auto& notice : set_aside_notices_heard().list()) {
    bool named = std::ranges::any_of(heard, [&](const auto& seen) { return seen.second == notice.second; });
    if (!named && notice.second.parent_path() == dir && notice.second.filename().string().starts_with(aside_prefix) &&
        std::filesystem::exists(notice.second)) {
      heard.push_back(notice);
    }
  }
  ASSERT_EQ(heard.size(), 1u) << "notices of stores set aside";
  EXPECT_EQ(heard[0].second, aside[0]);
  EXPECT_EQ(heard[0].first.parent_path(), dir);
}

}  // namespace q7::test
