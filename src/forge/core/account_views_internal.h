// The account behind a pull-request target as the requests and commands see it: its request view, its
// capabilities, and the mark a refused renewal leaves. Pure but `mark_reauth_on_auth_error` (which stores the
// mark); any thread.
#pragma once

#include <filesystem>
#include <string>

#include "forge/core/pulls_internal.h"
#include "forge/core/signin_internal.h"

namespace q7::forge {

AccountApiRef account_api_ref(const PrTarget& target);
PrCapabilities account_capabilities(const PrTarget& target);
/// An auth error of a renewal first marks the account for a new sign-in; everything passes through unchanged.
template <class T>
ForgeResult<T> mark_reauth_on_auth_error(ForgeResult<T> outcome, const std::filesystem::path& folder,
                                         const std::string& account_id) {
  if (!outcome && outcome.error().kind == ForgeErrorKind::kAuth) mark_account_reauth(folder, account_id);
  return outcome;
}

}  // namespace q7::forge
