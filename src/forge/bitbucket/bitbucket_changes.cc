// Bitbucket Cloud changes: the decline (Cloud has no reopen).
#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"

namespace q7::forge {

// Declines a pull request by a POST to its decline address; a change other than kClose, or an
// unusable project path, is refused before a request is sent.
WriteOutcome bitbucket_set_state(ForgeState& state, const PrTarget& target, StateChange change) {
  if (change != StateChange::kClose) return ForgeError::bad("not-supported: This code host does not support that here");
  auto pr = bitbucket_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return pr.error();
  return forge_send_write(*state.http, ForgeRequest{.method = "POST", .url = *pr + "/decline", .auth = &target.auth});
}

}  // namespace q7::forge
