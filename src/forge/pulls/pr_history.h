// The history and CI commands of a pull request: `pr_commits`, `pr_timeline` and `pr_checks`. Each reads the
// pull request's host, brings the account's sign-in health up to date from the outcome and answers JSON or the
// error's text ("kind:message").
// Threads: the commands run on the async runtime; their requests block the task that runs them.
#pragma once

#include "core/command.h"
#include "forge/forge.h"

namespace q7::forge {

CommandTable pr_history_commands(ForgeState& state);

}  // namespace q7::forge
