// The areas of src/ stand on floors: a file includes headers of its own area and of areas on lower floors, never
// of one on its floor or above, so no area can reach back up and no two areas can need each other. A new area
// goes on a floor here; an include that needs an area to move up moves it here, on purpose.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/room_floors.h"
#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

// Lowest first. Sub-folders named here ("shell/gtk") are areas of their own; any other folder belongs to the area
// of its first component.
const std::vector<std::vector<std::string_view>> kFloors = {
    {"util"},
    {"platform"},
    {"core", "project", "sniff"},
    {"agents", "config", "fs", "git", "secrets", "stores"},
    {"browser", "forge", "sheet", "thumbnail", "updates", "watcher", "workspaces"},
    {"shell", "voice", "webapps"},
    {"assets", "extref", "pty"},
    {"control", "openfile"},
    {"mcp"},
    {"cli", "shell/gtk"},
    {"app"},
};

struct Place {
  std::string area;
  size_t floor = 0;
};

// The area and floor of a path relative to src/; none for a file on no floor.
std::optional<Place> place_of(const fs::path& relative) {
  std::optional<Place> best;
  for (size_t floor = 0; floor < kFloors.size(); ++floor) {
    for (std::string_view area : kFloors[floor]) {
      fs::path folder(area);
      bool inside = std::mismatch(folder.begin(), folder.end(), relative.begin(), relative.end()).first == folder.end();
      if (inside && (!best || area.size() > best->area.size())) best = Place{std::string(area), floor};
    }
  }
  return best;
}

std::string area_of(const fs::path& relative) {
  auto place = place_of(relative);
  return place ? place->area : relative.begin()->string();
}

// Every include of a file under `root` that runs to its own floor or above, and every file on no floor, as lines
// naming the file, the include and the floors.
std::vector<std::string> layer_violations(const fs::path& root) {
  std::vector<std::string> violations;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cc")) continue;
    fs::path relative = fs::relative(entry.path(), root);
    if (relative.parent_path().empty()) continue;  // pch.cc: the libraries' precompiled header
    std::string shown = "src/" + relative.generic_string();
    auto from = place_of(relative);
    if (!from) {
      violations.push_back(shown + ": its area " + area_of(relative) +
                           " stands on no floor of tests/app/include_layers_test.cc");
      continue;
    }
    for (const auto& include : test::tree_includes(root, entry.path())) {
      auto to = place_of(include.target);
      if (to && (to->area == from->area || to->floor < from->floor)) continue;
      std::string where =
          to ? to->area + " (floor " + std::to_string(to->floor) + ")" : area_of(include.target) + " (no floor)";
      violations.push_back(shown + ":" + std::to_string(include.line) + ": #include \"" + include.name +
                           "\": " + from->area + " (floor " + std::to_string(from->floor) +
                           ") may include only lower floors, not " + where);
    }
  }
  std::sort(violations.begin(), violations.end());
  return violations;
}

TEST(IncludeLayers, EveryIncludeRunsDownward) {
  fs::path root = Q7_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root / "util")) << root;
  for (const auto& violation : layer_violations(root)) ADD_FAILURE() << violation;
}

TEST(IncludeLayers, NamesTheFileAndIncludeThatRunUp) {
  fs::path root = test::sandbox_dir() / "src";
  test::write_text(root / "app" / "areas.h", "#pragma once\n");
  test::write_text(root / "util" / "text.h", "#pragma once\n");
  test::write_text(root / "util" / "text.cc",
                   "#include \"util/text.h\"\n\n#include <string>\n#include \"app/areas.h\"\n");
  test::write_text(root / "shell" / "gtk" / "window.cc", "#include \"other.h\"\n#include \"shell/gtk/other.h\"\n");
  test::write_text(root / "shell" / "gtk" / "other.h", "#include \"util/text.h\"\n");
  test::write_text(root / "shell" / "page.h", "#include \"gtk/other.h\"\n");
  test::write_text(root / "attic" / "old.cc", "#include \"util/text.h\"\n");
  EXPECT_EQ(layer_violations(root),
            (std::vector<std::string>{
                "src/attic/old.cc: its area attic stands on no floor of tests/app/include_layers_test.cc",
                "src/shell/page.h:1: #include \"gtk/other.h\": shell (floor 5) may include only lower floors, not "
                "shell/gtk (floor 9)",
                "src/util/text.cc:4: #include \"app/areas.h\": util (floor 0) may include only lower floors, not app "
                "(floor 10)",
            }));
}

}  // namespace
}  // namespace q7
