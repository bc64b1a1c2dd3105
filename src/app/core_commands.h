// The core's own interface commands: platform_caps, app_perf, path_home, drag_dropped_paths, notify_user,
// retract_notification. All run inline on the main thread and are short.
#pragma once

#include <string>

#include "app/state_registry.h"
#include "core/command.h"
#include "util/json.h"

namespace q7 {

class Shell;

/// What this build supports, keys in their fixed order.
OrderedJson platform_caps();
/// {"setupMs": number or null, "uptimeMs": number}.
OrderedJson app_perf();
/// The home folder as text. Failure: "the system reports no home folder".
std::expected<std::string, std::string> home_folder_text();

/// The table; `shell` and `states` must outlive it.
CommandTable core_commands(Shell& shell, const StateRegistry& states);

}  // namespace q7
