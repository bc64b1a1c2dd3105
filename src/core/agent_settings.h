// The agent settings file `config.json` in the control folder: whether agent control is on, whether agents
// outside q7 may connect, and how agent actions are confirmed. Read once at start-up for the control area's
// record; the control area writes it.
//
// Threads: any; no lock (the file is read once, before the control area runs).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace q7 {

enum class ConfirmMode { kNone, kExternal, kChanges };

struct AgentSettings {
  bool enabled = true;
  /// "Allow agents outside q7".
  bool external = false;
  ConfirmMode confirm = ConfirmMode::kNone;
};

struct AgentSettingsRead {
  AgentSettings settings;
  /// Why the defaults apply, for the user; none when the file was read or did not exist.
  std::optional<std::string> notice;
};

/// "none", "external", "changes".
std::string_view confirm_mode_name(ConfirmMode mode);
/// Also accepts "never" and "destructive" (both mean none); none for anything else.
std::optional<ConfirmMode> parse_confirm_mode(std::string_view text);

/// Reads "<control_dir>/config.json". Absent: the defaults, silently. Unreadable: the defaults, a line
/// "q7: cannot read <path>: <error>" and a notice. Not a valid settings object (an empty file, a key given twice,
/// a value of the wrong type, an unknown confirm mode): the file is moved aside to
/// "config.corrupt-<ms>.json", a line "q7: <path> is corrupt (<why>); kept as <new path>; using the default
/// agent settings" is written, and the notice names the kept file. Unknown keys are ignored.
AgentSettingsRead read_agent_settings(const std::filesystem::path& control_dir);

}  // namespace q7
