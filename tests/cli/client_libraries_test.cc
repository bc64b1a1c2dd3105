// The client stays a small program: every shared library it loads, directly or through another library, is one
// of a short list. A library of the desktop (curl, GLib, libsecret, ICU, ...) reaching it fails here, and so does
// a shared C++ runtime, fmt, libsodium or toml++: the client carries the parts of them it uses.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

// "libfoo.so.3" -> "libfoo"; the loader's own lines keep their names.
std::string library_stem(const std::string& soname) { return soname.substr(0, soname.find(".so")); }

std::set<std::string> loaded_libraries(const std::filesystem::path& program) {
  ProcessSpec spec;
  spec.argv = {"ldd", program.string()};
  auto run = run_process(spec);
  EXPECT_TRUE(run.has_value() && run->success()) << (run ? run->err : run.error().message);
  std::set<std::string> names;
  if (!run) return names;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    names.insert(library_stem(std::filesystem::path(first).filename().string()));
  }
  return names;
}

TEST(ClientLibraries, OnlyTheAllowedOnesLoad) {
  const std::set<std::string> allowed = {"linux-vdso", "ld-linux-x86-64", "libc", "libm",
                                         "libpthread", "libdl",           "librt"};
  auto loaded = loaded_libraries(test::client_binary());
  EXPECT_TRUE(loaded.contains("libc")) << "ldd named no C library: is " << test::client_binary() << " built?";
  for (const auto& name : loaded) EXPECT_TRUE(allowed.contains(name)) << "q7 loads " << name;
}

}  // namespace
}  // namespace q7
