// The account commands beside token sign-in: `pr_account_use_gh_cli` (a GitHub account on the token `gh`
// holds; the token is kept in memory only), `pr_account_check` (renew, ask the host whom the token belongs to,
// store the outcome in the account) and `pr_auth_diagnostics` (the stored sign-ins' health, no host request).
// Threads: the commands block on the secret store, child processes and requests; they run on the runtime.
#pragma once

#include "forge/core/signin_internal.h"

namespace q7::forge {

/// The check's outcome put into the account: identity and health "ok", "reauth" after an auth refusal (the
/// in-memory `gh` token dropped), "unknown" after any other failure.
void apply_account_check(ForgeState& state, ForgeAccount& account, const ForgeResult<TokenOwner>& outcome);

/// Adds the three commands to the area's table.
void add_account_check_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
