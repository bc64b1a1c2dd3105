/*
 * Derives an account's request view and its capabilities from a pull-request target by handing on
 * its account and auth.
 */
#include "forge/core/account_views_internal.h"
#include "forge/core/hostinfo_internal.h"

namespace q7::forge {

AccountApiRef account_api_ref(const PrTarget& target) { return new_account_api_ref(target.account, target.auth); }

PrCapabilities account_capabilities(const PrTarget& target) { return capabilities_for_host(target.account); }

}  // namespace q7::forge
