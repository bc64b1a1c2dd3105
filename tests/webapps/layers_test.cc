// The web apps' rooms stand on floors: each file directly in src/webapps is a room of its own (a header and its
// source together), agent/ is one more, and a file includes headers of its own room and of rooms on lower floors
// only. The state and its store sit low, the pages above the badges they refresh, the new-window decisions above
// the pages, the pop-ups above those decisions, and the command table on top. A new file goes on a floor here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/room_floors.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Lowest first.
const q7::test::AreaFloors kWebApps = {
    "webapps",
    {"records",     "catalog", "popup_host",    "scopes", "normalize", "markup",  "site_names", "site_probe",
     "store",       "badges",  "install",       "lookup", "refresh",   "webapps", "pages",      "new_windows",
     "page_script", "popups",  "page_messages", "update", "agent",     "commands"},
    true};

std::vector<std::string> floor_violations(const fs::path& src) {
  return q7::test::floor_violations(src, kWebApps, "tests/webapps/layers_test.cc");
}

TEST(WebAppsLayers, EveryIncludeRunsDownward) {
  fs::path src = fs::path(Q7_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_regular_file(src / "webapps" / "pages.h")) << src;
  for (const auto& violation : floor_violations(src)) ADD_FAILURE() << violation;
}

TEST(WebAppsLayers, NamesTheFileAndIncludeThatRunUp) {
  fs::path src = q7::test::sandbox_dir() / "src";
  fs::path root = src / "webapps";
  q7::test::write_text(root / "store.h", "#include \"webapps/records.h\"\n");
  q7::test::write_text(root / "badges.cc", "#include \"webapps/store.h\"\n#include \"popups.h\"\n");
  q7::test::write_text(root / "popups.h", "#include \"webapps/badges.h\"\n");
  q7::test::write_text(root / "agent" / "tools.cc", "#include \"../commands.h\"\n#include \"../pages.h\"\n");
  q7::test::write_text(root / "commands.h", "#include \"webapps/agent/tools.h\"\n");
  q7::test::write_text(root / "pages.h", "");
  q7::test::write_text(root / "extras.cc", "#include \"webapps/store.h\"\n");
  EXPECT_EQ(floor_violations(src),
            (std::vector<std::string>{
                "src/webapps/agent/tools.cc:1: #include \"../commands.h\": agent may include only lower rooms, not "
                "commands",
                "src/webapps/badges.cc:2: #include \"popups.h\": badges may include only lower rooms, not popups",
                "src/webapps/extras.cc: its room extras stands on no floor of tests/webapps/layers_test.cc",
            }));
}

}  // namespace
