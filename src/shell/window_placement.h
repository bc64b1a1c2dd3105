// The window state file ".window-state.json": for each window label, the size, position and maximized state
// it had when it last closed, restored when a window of that label opens again. Visibility, decorations and
// full screen are not kept. Headless instances use no such file.
//
// Format (pretty JSON, the most recently stored label last):
//   {"main": {"width": 1440, "height": 900, "x": 80, "y": 40, "maximized": false}, ...}
// Sizes and positions are logical pixels; "x" and "y" are absent when the position is not known.
//
// Threads: not thread-safe; the shell uses it on the main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace q7 {

struct WindowPlacement {
  double width = 0;
  double height = 0;
  std::optional<double> x;
  std::optional<double> y;
  bool maximized = false;

  bool operator==(const WindowPlacement&) const = default;
};

class WindowPlacementStore {
 public:
  /// At most this many labels are kept; storing one more forgets the one stored longest ago (generated
  /// labels of closed windows would otherwise pile up).
  static constexpr size_t kMaxWindows = 64;

  /// Reads `file`. Absent: empty. Not a JSON object: moved aside (".corrupt-<ms>") with a line on standard
  /// error, then empty. An entry that is not a placement (missing or non-positive size, a value of the wrong
  /// type) is skipped.
  explicit WindowPlacementStore(std::filesystem::path file);

  std::optional<WindowPlacement> find(std::string_view label) const;
  /// Remembers `placement` for `label`, as the most recent.
  void put(const std::string& label, const WindowPlacement& placement);
  /// Writes the file atomically. Failure: the file system's error; the old file stays whole.
  Result<void> save() const;

 private:
  std::filesystem::path file_;
  OrderedJson entries_ = OrderedJson::object();
};

}  // namespace q7
