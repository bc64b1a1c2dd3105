// Where an include leads, as the compiler looks (the areas' floors of tests/app/include_layers_test.cc use it too),
// and the floors of an area's rooms: a quoted include is looked for beside the including file first and under src/
// after, so "../agent/agent.h" counts as much as "browser/agent/agent.h".
// A file includes headers of its own room and of rooms on lower floors, never of one above, and a room's
// *_internal.h stays in its room.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace q7::test {

struct AreaFloors {
  std::string area;                      // the folder under src/
  std::vector<std::string_view> floors;  // the rooms, lowest first
  // How a file directly in the area's folder counts: all of them one room "." (a face), or each a room of its
  // own named by its stem (a header and its source together).
  bool top_files_are_rooms = false;
};

/// Where `#include "name"` in `file` leads, relative to `src`: beside the including file first, as the compiler
/// looks, then under `src`; none for a header outside the tree (the system's, a library's, a generated one).
inline std::optional<std::filesystem::path> include_target(const std::filesystem::path& src,
                                                           const std::filesystem::path& file, const std::string& name) {
  namespace fs = std::filesystem;
  if (fs::exists(file.parent_path() / name)) return fs::relative(file.parent_path() / name, src).lexically_normal();
  if (fs::exists(src / name)) return fs::path(name).lexically_normal();
  return std::nullopt;
}

/// One quoted include of a file that leads into the tree.
struct TreeInclude {
  int line = 0;                  // its line number
  std::string name;              // as written
  std::filesystem::path target;  // where it leads, relative to `src`
};

/// The quoted includes of `file` that lead into the tree under `src` (include_target), in their order.
inline std::vector<TreeInclude> tree_includes(const std::filesystem::path& src, const std::filesystem::path& file) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<TreeInclude> includes;
  std::ifstream in(file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::smatch match;
    if (line.find("include") == std::string::npos || !std::regex_search(line, match, include_line)) continue;
    if (auto target = include_target(src, file, match[1].str())) includes.push_back({number, match[1].str(), *target});
  }
  return includes;
}

/// The room of `relative` (a path under src/<area>), or none for a path outside the area.
inline std::optional<std::string> room_in(const AreaFloors& floors, const std::filesystem::path& relative) {
  auto part = relative.begin();
  if (part == relative.end() || part->string() != floors.area) return std::nullopt;
  ++part;
  if (part == relative.end()) return std::nullopt;
  if (std::next(part) != relative.end()) return part->string();
  return floors.top_files_are_rooms ? relative.stem().string() : std::string(".");
}

/// Every include of a file under `src`/<area> that runs to a higher room or into another room's *_internal.h,
/// and every file of a room on no floor, as lines naming the file, the include as written and the rooms.
inline std::vector<std::string> floor_violations(const std::filesystem::path& src, const AreaFloors& floors,
                                                 std::string_view test_file) {
  namespace fs = std::filesystem;
  auto floor_of = [&](const std::string& room) -> std::optional<size_t> {
    auto found = std::ranges::find(floors.floors, room);
    if (found == floors.floors.end()) return std::nullopt;
    return static_cast<size_t>(found - floors.floors.begin());
  };
  std::vector<std::string> violations;
  for (const auto& entry : fs::recursive_directory_iterator(src / floors.area)) {
    auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cc")) continue;
    fs::path relative = entry.path().lexically_relative(src);
    std::string shown = "src/" + relative.generic_string();
    std::string from = *room_in(floors, relative);
    auto from_floor = floor_of(from);
    if (!from_floor) {
      violations.push_back(shown + ": its room " + from + " stands on no floor of " + std::string(test_file));
      continue;
    }
    for (const auto& include : tree_includes(src, entry.path())) {
      auto to = room_in(floors, include.target);
      if (!to || *to == from) continue;
      std::string where = shown + ":" + std::to_string(include.line) + ": #include \"" + include.name + "\": ";
      if (include.target.stem().string().ends_with("_internal")) {
        violations.push_back(where + "the inside of " + *to + ", not of " + from);
        continue;
      }
      auto to_floor = floor_of(*to);
      if (to_floor && *to_floor < *from_floor) continue;
      violations.push_back(where + from + " may include only lower rooms, not " + *to +
                           (to_floor ? "" : " (on no floor)"));
    }
  }
  std::ranges::sort(violations);
  return violations;
}

}  // namespace q7::test
