// The watch with which a relaying `q7 mcp` learns that a q7 came up: on a real folder, from before the folder
// exists through its going and coming back.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <functional>
#include <string>

#include "mcp/mcp_internal.h"
#include "support/test_env.h"

namespace q7::mcp {
namespace {

namespace fs = std::filesystem;

// Written as q7 writes its files: a temporary file beside, then a rename.
void write_by_rename(const fs::path& path) {
  q7::test::write_text(path.string() + ".tmp", "{}");
  fs::rename(path.string() + ".tmp", path);
}

TEST(EndpointWatch, SeesEndpointFilesWrittenFromBeforeTheFolderExists) {
  q7::test::TempDir dir;
  const fs::path parent = dir / "data";
  const fs::path folder = parent / "control";
  auto watch = EndpointWatch::open(folder);
  ASSERT_TRUE(watch);
  struct Step {
    const char* what;
    std::function<void()> act;
    bool written;  // take_changes once the watch has something to tell
  } steps[] = {
      {"the data folder comes", [&] { fs::create_directory(parent); }, false},
      {"the control folder comes", [&] { fs::create_directory(folder); }, false},
      {"another file of the folder", [&] { write_by_rename(folder / "config.json"); }, false},
      {"endpoint.json", [&] { write_by_rename(folder / "endpoint.json"); }, true},
      {"endpoint.json again (a new token)", [&] { write_by_rename(folder / "endpoint.json"); }, true},
      {"the folder goes", [&] { fs::remove_all(folder); }, false},
      {"the folder comes back with its file",
       [&] {
         fs::create_directory(dir / "staged");
         write_by_rename(dir / "staged" / "endpoint.json");
         fs::rename(dir / "staged", folder);
       },
       true},
  };
  for (const auto& step : steps) {
    step.act();
    pollfd ready{watch->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << step.what << ": the watch did not wake";
    EXPECT_EQ(watch->take_changes(), step.written) << step.what;
  }
}

}  // namespace
}  // namespace q7::mcp
