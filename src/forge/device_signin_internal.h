// The device-code sign-in commands and the cancelling of running sign-ins.
// Threads: any; nothing here blocks beyond one lock of `ForgeState::running_sign_ins`.
#pragma once

#include "core/command.h"
#include "forge/forge.h"

namespace q7::forge {

/// `pr_device_hosts`, `pr_account_device_start`, `pr_account_device_cancel` and `pr_account_oauth_cancel`.
void add_device_sign_in_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
