// The rooms of the browser stand on floors: a file includes headers of its own room and of rooms on lower floors,
// never of one above, and a room's *_internal.h stays in its room. The face (browser.h) stands above the rooms
// it gathers, and the command tables (commands/) stand on top of it. A new room goes on a floor here; an include
// that needs a room to move up moves it here, on purpose.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/room_floors.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Lowest first; "." is a file directly in src/browser (the face).
const q7::test::AreaFloors kBrowser = {
    "browser", {"address", "data", "page", "devtools", "engine", "blocking", "agent", ".", "commands"}};

std::vector<std::string> floor_violations(const fs::path& src) {
  return q7::test::floor_violations(src, kBrowser, "tests/browser/layers_test.cc");
}

TEST(BrowserLayers, EveryIncludeRunsDownward) {
  fs::path src = fs::path(Q7_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src / "browser" / "engine")) << src;
  for (const auto& violation : floor_violations(src)) ADD_FAILURE() << violation;
}

TEST(BrowserLayers, NamesTheFileAndIncludeThatRunUp) {
  fs::path src = q7::test::sandbox_dir() / "src";
  fs::path root = src / "browser";
  q7::test::write_text(root / "browser.h", "#include \"browser/engine/engine.h\"\n");
  q7::test::write_text(root / "engine" / "engine.h", "#include \"browser/data/state.h\"\n#include <string>\n");
  q7::test::write_text(root / "engine" / "engine_internal.h", "#include \"browser/engine/engine.h\"\n");
  q7::test::write_text(root / "data" / "state.h", "#include \"browser/address/url.h\"\n");
  q7::test::write_text(root / "data" / "state.cc",
                       "#include \"browser/data/state.h\"\n#include \"browser/agent/agent.h\"\n");
  q7::test::write_text(root / "address" / "url.h", "#include \"util/json.h\"\n");
  q7::test::write_text(root / "agent" / "agent.h", "#include \"browser/browser.h\"\n");
  q7::test::write_text(root / "commands" / "tabs.cc",
                       "#include \"browser/browser.h\"\n#include \"browser/engine/engine_internal.h\"\n");
  q7::test::write_text(root / "attic" / "old.cc", "#include \"browser/data/state.h\"\n");
  // Includes the compiler finds beside the file: one back up written relative, one that stays in its room, and
  // one naming a file that is not beside it (found under src/ as written, outside the browser).
  q7::test::write_text(root / "data" / "profiles.cc",
                       "#include \"../agent/agent.h\"\n#include \"state.h\"\n#include \"util/json.h\"\n");
  EXPECT_EQ(floor_violations(src),
            (std::vector<std::string>{
                "src/browser/agent/agent.h:1: #include \"browser/browser.h\": agent may include only lower rooms, "
                "not .",
                "src/browser/attic/old.cc: its room attic stands on no floor of tests/browser/layers_test.cc",
                "src/browser/commands/tabs.cc:2: #include \"browser/engine/engine_internal.h\": the inside of engine, "
                "not of commands",
                "src/browser/data/profiles.cc:1: #include \"../agent/agent.h\": data may include only lower rooms, "
                "not agent",
                "src/browser/data/state.cc:2: #include \"browser/agent/agent.h\": data may include only lower rooms, "
                "not agent",
            }));
}

}  // namespace
