// The table entry of a forge command whose body needs only the forge's state and its arguments, as most do.
// Threads: the body runs as a spawned task on the runtime.
#pragma once

#include <string>
#include <utility>

#include "core/command.h"
#include "forge/forge.h"

namespace q7::forge {

using StateCommandBody = CommandResult (*)(ForgeState&, const Json& args);

/// The spawned command `name`, its body bound to `state` (which must outlive the table).
inline Command state_command(ForgeState& state, std::string name, StateCommandBody body) {
  return {std::move(name), CommandMode::kSpawned,
          [&state, body](const CallContext&, const Json& args) { return body(state, args); }};
}

}  // namespace q7::forge
