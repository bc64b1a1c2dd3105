// Every test process gets its own HOME, XDG folders and TMPDIR inside a fresh folder, removed at the end,
// so tests never see the user's files or each other's. CTest runs each test case in its own process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace q7::test {
void set_sandbox_dir(const std::filesystem::path& path);
}

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/q7-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  std::filesystem::path sandbox = std::filesystem::canonical(pattern);
  q7::test::set_sandbox_dir(sandbox);
  for (const char* sub : {"home", "data", "config", "cache", "state", "runtime", "tmp"}) {
    std::filesystem::create_directories(sandbox / sub);
  }
  std::filesystem::permissions(sandbox / "runtime", std::filesystem::perms::owner_all);
  ::setenv("HOME", (sandbox / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (sandbox / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (sandbox / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (sandbox / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (sandbox / "state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (sandbox / "runtime").c_str(), 1);
  ::setenv("TMPDIR", (sandbox / "tmp").c_str(), 1);
  // Every desktop a test starts has an empty cache folder: Mesa would compile and store its shaders anew each time
  // and write them out at exit, which on a busy machine held some exits past their deadlines.
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  for (const char* name : {"Q7_HEADLESS", "Q7_HEADLESS_HOME", "Q7_REAL_HOME", "Q7_CONTROL_DIR", "Q7_SECRETS_BACKEND"}) {
    ::unsetenv(name);
  }

  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(sandbox, ignored);
  return result;
}
