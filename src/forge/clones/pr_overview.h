// The project-wide commands of the pull-request views: `pr_inbox` (the open pull requests that wait for the
// user, from every connected account at once), `pr_projects_status` (what the repositories of open projects
// are connected to, with the pull request of each current branch), and `pr_create_info` and `pr_create`
// (opening a pull request from a project repository's checked-out branch).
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

/// `pr_inbox`, `pr_projects_status`, `pr_create_info` and `pr_create`. `ssh` is shared with the other git-backed
/// commands.
CommandTable pr_overview_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh);

}  // namespace q7::forge
