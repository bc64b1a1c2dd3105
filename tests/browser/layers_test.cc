// The rooms of the browser stand on floors: a file includes headers of its own room and of rooms on lower floors,
// never of one above, and a room's *_internal.h stays in its room. The face (browser.h) stands above the rooms
// it gathers, and the command tables (commands/) stand on top of it. A new room goes on a floor here; an include
// that needs a room to move up moves it here, on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Lowest first; "." is a file directly in src/browser (the face).
const std::vector<std::string_view> kFloors = {"address",  "data",  "page", "devtools", "engine",
                                               "blocking", "agent", ".",    "commands"};

std::string room_of(const fs::path& relative) {
  return relative.has_parent_path() ? relative.begin()->string() : std::string(".");
}

std::optional<size_t> floor_of(const std::string& room) {
  auto found = std::ranges::find(kFloors, room);
  if (found == kFloors.end()) return std::nullopt;
  return static_cast<size_t>(found - kFloors.begin());
}

// Every include below `root` (a src/browser) that runs to a higher room or into another room's *_internal.h,
// and every file of a room on no floor, as lines naming the file, the include and the rooms.
std::vector<std::string> floor_violations(const fs::path& root) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"browser/([^"]+)")re");
  std::vector<std::string> violations;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cc")) continue;
    fs::path relative = fs::relative(entry.path(), root);
    std::string shown = "src/browser/" + relative.generic_string();
    std::string from = room_of(relative);
    auto from_floor = floor_of(from);
    if (!from_floor) {
      violations.push_back(shown + ": its room " + from + " stands on no floor of tests/browser/layers_test.cc");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (line.find("include") == std::string::npos || !std::regex_search(line, match, include_line)) continue;
      fs::path included(match[1].str());
      std::string to = room_of(included);
      std::string where = shown + ":" + std::to_string(number) + ": #include \"browser/" + match[1].str() + "\": ";
      if (to == from) continue;
      if (included.stem().string().ends_with("_internal")) {
        violations.push_back(where + "the inside of " + to + ", not of " + from);
        continue;
      }
      auto to_floor = floor_of(to);
      if (to_floor && *to_floor < *from_floor) continue;
      violations.push_back(where + from + " may include only lower rooms, not " + to +
                           (to_floor ? "" : " (on no floor)"));
    }
  }
  std::ranges::sort(violations);
  return violations;
}

TEST(BrowserLayers, EveryIncludeRunsDownward) {
  fs::path root = fs::path(Q7_SOURCE_DIR) / "src" / "browser";
  ASSERT_TRUE(fs::is_directory(root / "engine")) << root;
  for (const auto& violation : floor_violations(root)) ADD_FAILURE() << violation;
}

TEST(BrowserLayers, NamesTheFileAndIncludeThatRunUp) {
  fs::path root = q7::test::sandbox_dir() / "src" / "browser";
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
  EXPECT_EQ(floor_violations(root),
            (std::vector<std::string>{
                "src/browser/agent/agent.h:1: #include \"browser/browser.h\": agent may include only lower rooms, "
                "not .",
                "src/browser/attic/old.cc: its room attic stands on no floor of tests/browser/layers_test.cc",
                "src/browser/commands/tabs.cc:2: #include \"browser/engine/engine_internal.h\": the inside of engine, "
                "not of commands",
                "src/browser/data/state.cc:2: #include \"browser/agent/agent.h\": data may include only lower rooms, "
                "not agent",
            }));
}

}  // namespace
