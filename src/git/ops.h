// The operations that change a repository: one `GitOp` in, a short message (or an error text) out.
//
// Every value an operation carries is checked before its first git command runs; paths follow "--". Local
// operations run in write mode (120 s) and answer git's trimmed standard output or, when that is empty, its
// messages; operations that contact a remote run in network mode (600 s) and answer git's messages followed by
// its trimmed standard output. Force pushes are always "--force-with-lease".
//
// Threads: blocks while git runs; keeps no state and takes no lock. Two operations on one repository at once are
// left to git's own lock files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/records.h"
#include "git/runner.h"

namespace q7::git {

/// Runs `op` in the repository folder `repo` (already resolved). "abort", "continue" and "skip" run only when
/// their `state` names the operation in progress; otherwise they fail with "cannot abort <state>: a <operation> is
/// in progress" or "cannot abort <state>: no operation is in progress" (the others alike) and run nothing. Each
/// runs that operation's own command ("am --skip"; a bisect's abort is "bisect reset"); a state the operation does
/// not take ("continue" of "bisect", "skip" of anything but "am") fails with "cannot <op> <state>".
GitResult<std::string> apply_git_op(const std::filesystem::path& repo, const GitOp& op);

/// The commit id a revision names (through "^{commit}"), or none.
std::optional<std::string> resolve_commit(const std::filesystem::path& repo, std::string_view revision);

/// The short name of the checked-out branch, or none on a detached HEAD.
std::optional<std::string> current_branch(const std::filesystem::path& repo);

}  // namespace q7::git
