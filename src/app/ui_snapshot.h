// Pictures of application windows for the interface (`window_snapshot`) and for agents (headless screenshots).
//
// Threads: `take_ui_snapshot` blocks its caller until the page has rendered; never call it on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace q7 {

struct UiPicture {
  std::string png;
  uint32_t width = 0;
  uint32_t height = 0;
};

/// The text when the page renders nothing in time.
inline constexpr std::string_view kSnapshotTimeoutError = "the page did not render a snapshot in 15 s";

/// Takes a picture of `label`'s page on the main thread and waits for it at most `limit`. `area` picks a part
/// of the page and the width of the picture. Failure: the no-window text, the shell's text, or the time-out
/// text above. The shell must outlive the wait.
std::expected<UiPicture, std::string> take_ui_snapshot(Shell& shell, std::string label, SnapshotArea area = {},
                                                       std::chrono::milliseconds limit = std::chrono::seconds(15));

/// The pixel size a PNG file declares in its header; none when `png` is not a PNG file.
std::optional<std::pair<uint32_t, uint32_t>> png_size(std::string_view png);

}  // namespace q7
