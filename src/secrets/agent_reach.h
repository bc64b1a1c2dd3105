// What an agent may never name, whatever project root it comes through: q7's own folders (data, settings, cache
// and the agent control folder, whose files decide what agents may do), the secret stores of secret_paths.h, and
// the places that let programs in (the SSH keys allowed to log in, the desktop's autostart folder). And what an
// agent may read but never change: the places whose contents the user's own programs run later (shell start-up
// files, git's and SSH's configuration, user services, the PATH folders of the home; `program_start_places`).
// A write there is a run the user never asked for, so it is refused in every mode.
//
// The window's one gate asks this rule (through `fs_agent_reach`) for every file or folder an agent's call names,
// before the call's body runs, so a new action is held by it without its author remembering.
//
// Threads: no state, no locks; any thread. It reads the file system (resolving links), so run it on the
// blocking pool. It never fails: what cannot be resolved is judged by its text.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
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
  bool change_only = false;      // true: reading stays allowed, only a change is refused
};

/// One place whose contents programs of the user run later, below the home or the XDG configuration home.
struct ProgramStartPlace {
  enum class Base { kHome, kConfigHome };
  Base base = Base::kHome;
  std::string_view below;  // "~/.bashrc" is {kHome, ".bashrc"}
  std::string_view what;   // "a shell start-up file"
  bool folder = false;     // a folder: everything below it too
};

/// The declaration of those places, in one table: the gate reads it through `off_limits_places`.
std::span<const ProgramStartPlace> program_start_places();

/// The places of this run: q7's data, settings and cache folders, the control folder ($Q7_CONTROL_DIR when set),
/// ~/.ssh/authorized_keys and authorized_keys2, the autostart folder of the XDG configuration home, then `extra`
/// and the places of `program_start_places` (change only).
std::vector<OffLimitsPlace> off_limits_places(std::span<const ProgramStartPlace> extra = {});

/// Why an agent may not name `path` (absolute) in a call that reads (`change` false) or may change it, or none:
/// "<path> is in q7's settings folder — ...", or a secret store's message (`find_secret_stores`). The path and
/// its canonical form are both judged, so a link or ".." that leads into a protected place is refused as that
/// place.
std::optional<std::string> agent_reach_refusal(const std::filesystem::path& path,
                                               const std::vector<OffLimitsPlace>& places, bool change = true);

}  // namespace q7
