#include "forge/core/fallbacks_internal.h"

namespace q7::forge {
namespace {

std::string fallback(std::optional<std::string> text, std::string_view own) {
  return text ? std::move(*text) : std::string(own);
}

}  // namespace

std::string or_unapproved(std::optional<std::string> text) { return fallback(std::move(text), "UNAPPROVED"); }
std::string ref_id_or_posted(std::optional<std::string> text) { return fallback(std::move(text), "posted"); }
std::string or_viewed(std::optional<std::string> text) { return fallback(std::move(text), "viewed"); }
std::string or_policy(std::optional<std::string> text) { return fallback(std::move(text), "Policy"); }
std::string or_auto_merge_unavailable_text(std::optional<std::string> text) {
  return fallback(std::move(text), "Auto-merge is not available for this pull request");
}

std::optional<std::string> or_last_merge_target_commit(std::optional<std::string> candidate, const Json& pull) {
  if (candidate) return candidate;
  return json_opt_str(pull, "/lastMergeTargetCommit/commitId");
}

}  // namespace q7::forge
