// How agent actions are confirmed, as the agent settings (`config.json` in the control folder, which the control
// area reads and writes) and the agent set-up name it.
//
// Threads: any.
#pragma once

#include <optional>
#include <string_view>

namespace q7 {

enum class ConfirmMode { kNone, kExternal, kChanges };

/// "none", "external", "changes".
std::string_view confirm_mode_name(ConfirmMode mode);
/// Also accepts "never" and "destructive" (both mean none); none for anything else.
std::optional<ConfirmMode> parse_confirm_mode(std::string_view text);

}  // namespace q7
