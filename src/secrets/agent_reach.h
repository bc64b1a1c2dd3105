// What an agent may never name, whatever project root it comes through: q7's own folders (data, settings, cache
// and the agent control folder, whose files decide what agents may do), the secret stores of secret_paths.h, and
// the places that start programs for the user (the SSH keys allowed to log in, the desktop's autostart folder).
//
// The window's one gate asks this rule (through `fs_agent_reach`) for every file or folder an agent's call names,
// before the call's body runs, so a new action is held by it without its author remembering.
//
// Threads: no state, no locks; any thread. It reads the file system (resolving links), so run it on the
// blocking pool. It never fails: what cannot be resolved is judged by its text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

/// One place agents may not touch, with what it is and what the user can do instead.
struct OffLimitsPlace {
  std::filesystem::path folder;  // canonical where it exists
  std::string what;              // "q7's settings folder"
  std::string instead;           // " — agents may not read or change it; ..."
  bool folder_itself = true;     // false: only the path itself (a file), nothing below it
};

/// The places of this run: q7's data, settings and cache folders, the control folder ($Q7_CONTROL_DIR when set),
/// ~/.ssh/authorized_keys and authorized_keys2, and the autostart folder of the XDG configuration home.
std::vector<OffLimitsPlace> off_limits_places();

/// Why an agent may not name `path` (absolute), or none: "<path> is in q7's settings folder — ...", or a secret
/// store's message (`find_secret_stores`). The path and its canonical form are both judged, so a link or ".."
/// that leads into a protected place is refused as that place.
std::optional<std::string> agent_reach_refusal(const std::filesystem::path& path,
                                               const std::vector<OffLimitsPlace>& places);

}  // namespace q7
