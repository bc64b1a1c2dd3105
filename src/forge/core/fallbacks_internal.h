// What stands in for a piece a host answer or an argument lacks: the refusal when a piece is missing, and the
// words shown when a host leaves a field empty. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "forge/core/accounts_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {

// Missing pieces, refused as bad.
template <class T>
ForgeResult<T> ok_or_bad(std::optional<T> value, const char* message) {
  if (!value) return std::unexpected(ForgeError::bad(message));
  return std::move(*value);
}

// Words for fields a host left empty.
std::string or_unapproved(std::optional<std::string> text);
/// The id a posted note is known by, or "posted" when the host gave none.
std::string ref_id_or_posted(std::optional<std::string> text);
std::string or_viewed(std::optional<std::string> text);
std::string or_policy(std::optional<std::string> text);
std::string or_auto_merge_unavailable_text(std::optional<std::string> text);
/// The candidate, else "/lastMergeTargetCommit/commitId" of an Azure DevOps pull request.
std::optional<std::string> or_last_merge_target_commit(std::optional<std::string> candidate, const Json& pull);

}  // namespace q7::forge
