// Headless mode: the process-wide flag, the prepared home folder and the marker file `headless.json`.
//
// Threads: `is_headless` and `headless_home` may be read from any thread. `prepare_headless_home` runs once on
// the main thread before any other thread exists, since it changes the process environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace q7 {

/// On when Q7_HEADLESS holds valid UTF-8 other than "" and "0". Read once, then fixed.
bool is_headless();

/// Prepares the headless home: Q7_HEADLESS_HOME when set (created with its parents, a failure ignored), else
/// "<temp>/q7-headless-<pid>", which must end up a real folder of ours with mode 0700 (an error otherwise: a
/// predictable name in a shared folder must never be someone else's). Then keeps the real home in
/// Q7_REAL_HOME (only when HOME is set and Q7_REAL_HOME is not), sets HOME, CFFIXED_USER_HOME and
/// Q7_SECRETS_BACKEND=file, sets Q7_CONTROL_DIR to "<home>/control" unless it is set, points each of
/// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_STATE_HOME that does not hold an absolute path at
/// "<home>/.config", ".local/share", ".cache" and ".local/state" (so the application's folders live under the
/// headless home), records the home for `headless_home` and writes "q7 headless: home <path>" to standard error.
Result<std::filesystem::path> prepare_headless_home();

/// The home set by `prepare_headless_home`, or none.
std::optional<std::filesystem::path> headless_home();

/// Writes headless.json in the headless home (compact: controlDir, home, pid, windows; mode 0600) through a
/// temporary file and a rename. Does nothing unless headless with a home; failures are silent.
void write_headless_marker(const std::vector<std::string>& window_labels);

/// Writes "q7 headless: not doing <what>" to standard error.
void log_headless_skip(std::string_view what);

/// The UI screenshot of an application window; this platform refuses it.
inline constexpr std::string_view kHeadlessSnapshotError = "q7 UI screenshots are not available in this version of q7";

}  // namespace q7
