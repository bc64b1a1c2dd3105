// The commands that read one thing of a pull request from its host: the "key" argument, the pull request it
// names, then one host read whose outcome also sets the account's health, written as the answer.
// Threads: blocks on the host read (run it as a spawned command).
#pragma once

#include "core/command.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

/// `load(state, target)` gives a `ForgeResult<T>`; `write(target, value)` the answer. Failures in the
/// interface's words.
template <class Load, class Write>
CommandResult run_keyed_read(ForgeState& state, const char* name, const Json& args, Load load, Write write) {
  ArgReader reader(name, args);
  auto key = reader.required<std::string>("key");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  auto outcome = command_outcome(state, *target, load(state, *target));
  if (!outcome) return std::unexpected(outcome.error());
  return write(*target, *outcome);
}

}  // namespace q7::forge
