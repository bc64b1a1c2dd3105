// Asking a reviewer again (`pr_rerequest_review`): read-only, capability and user-name checks before anything
// is sent, one write of unknown outcome never resent, then the pull request reloaded.
// Threads: any; blocks on its requests.
#pragma once

#include <string>

#include "core/command.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

/// Adds `pr_rerequest_review` to the area's table.
void add_rerequest_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
