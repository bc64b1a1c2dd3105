// Closing, reopening, drafting and readying a pull request on its code host (`pr_set_state`). The change runs
// under the pull request's change lock, is skipped when the host already shows it, and is confirmed by reading
// the pull request back: at once, then after 1, 2 and 4 s when the host's answer was unclear or slow to show.
// GitHub is served; other kinds answer "bad:not-supported: …" (or the host's own refusal of the change).
// Threads: any; blocks on its requests and waits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "forge/core/pulls_internal.h"
#include "forge/pulls/changes_internal.h"

namespace q7::forge {

struct StateAnswer {
  PrDetail detail;
  bool already = false;
  bool recovered = false;
};

/// The one request (or mutation) of a change; nothing is sent for a change the host does not offer.
WriteOutcome set_pr_state_on_host(ForgeState& state, const PrTarget& target, StateChange change,
                                  const std::optional<std::string>& host_id);
/// The whole change: refusals, lock, pre-read, host call and read-backs (no account upkeep).
ForgeResult<StateAnswer> set_pr_state(ForgeState& state, const PrTarget& target, StateChange change);

/// `pr_set_state`.
void add_state_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
