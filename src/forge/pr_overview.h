// The project-wide commands of the pull-request views: `pr_inbox` (the open pull requests that wait for the
// user, from every connected account at once) and `pr_projects_status` (what the repositories of open projects
// are connected to, with the pull request of each current branch).
// Threads: the commands run on the async runtime; requests and git work go to the blocking pool.
#pragma once

#include <memory>

#include "core/command.h"
#include "forge/forge.h"

namespace q7 {
class AppState;
}

namespace q7::forge {

class SshConfigCache;

/// `pr_inbox` and `pr_projects_status`. `ssh` is shared with the other git-backed commands.
CommandTable pr_overview_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh);

}  // namespace q7::forge
