// Small decisions shared by the code-host operations: missing pieces turned into errors, the words shown when a
// host leaves a field empty, checks of commit ids, refs and titles, texts built from host answers, the request
// view of an account, the merge helpers (merge setting, pending merges, stale details, check links, one file's
// part of a diff), the label and milestone readers, the list helpers (author filter, people and check order)
// and the quoting of a Bitbucket query string.
//
// Pure functions, but `check_merge_pending` and `drop_stale_pr_cache` (which take one lock of ForgeState for
// one step) and `merging_allowed_setting` (which reads the settings file). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/core/accounts_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"
#include "util/unicode_case.h"

namespace q7::forge {

// Missing pieces.
template <class T>
ForgeResult<T> ok_or_bad(std::optional<T> value, const char* message) {
  if (!value) return std::unexpected(ForgeError::bad(message));
  return std::move(*value);
}
template <class T>
ForgeResult<T> ok_or_no_branch(std::optional<T> v) {
  return ok_or_bad(std::move(v), "no branch");
}
template <class T>
ForgeResult<T> ok_or_invalid_project(std::optional<T> v) {
  return ok_or_bad(std::move(v), "invalid project");
}
template <class T>
ForgeResult<T> ok_or_invalid_id(std::optional<T> v) {
  return ok_or_bad(std::move(v), "invalid id");
}
template <class T>
ForgeResult<T> ok_or_invalid_milestone(std::optional<T> v) {
  return ok_or_bad(std::move(v), "invalid milestone");
}
template <class T>
ForgeResult<T> ok_or_invalid_summary_id(std::optional<T> v) {
  return ok_or_bad(std::move(v), "invalid summary id");
}
ForgeResult<ForgeAccount> or_no_account_error(std::optional<ForgeAccount> account, std::string_view host);

// Words for fields a host left empty.
std::string or_unapproved(std::optional<std::string> text);
std::string or_posted(std::optional<std::string> text);
std::string or_viewed(std::optional<std::string> text);
std::string or_cannot_merge_text(std::optional<std::string> text);
std::string or_policy(std::optional<std::string> text);
std::string or_auto_merge_unavailable_text(std::optional<std::string> text);
/// The candidate, else "/lastMergeTargetCommit/commitId" of an Azure DevOps pull request.
std::optional<std::string> or_last_merge_target_commit(std::optional<std::string> candidate, const Json& pull);

// Checks.
/// 7 to 64 bytes, every one a hexadecimal digit.
std::optional<std::string> keep_commit_sha(std::optional<std::string> text);
std::optional<std::string> keep_branch_ref(std::optional<std::string> ref);
bool contains_lt_or_newline(std::string_view text);
/// 257 characters or more, or a line feed.
bool is_long_or_multiline(const std::optional<std::string>& text);
bool lacks_r_i_prefix(const std::optional<std::string>& text);
std::optional<std::string> keep_if_differs(std::optional<std::string> text, std::string_view other);
std::optional<uint64_t> json_id_u64(const Json* value);

// Texts from host answers.
/// The auto-merge an Azure DevOps pull request carries, none when nobody set it.
std::optional<AutoMerge> azure_merge_strategy(const Json& pull, const Json* set_by);
/// A host's error list joined with "; "; none unless an array.
std::optional<std::string> forge_error_text(const Json* errors);
std::string diff_a_path(const std::optional<std::string>& old_path, std::string_view fallback);
std::string diff_b_path(const std::optional<std::string>& new_path, std::string_view fallback);

// Account views.
AccountApiRef account_api_ref(const PrTarget& target);
PrCapabilities account_capabilities(const PrTarget& target);
/// An auth error of a renewal first marks the account for a new sign-in; everything passes through unchanged.
template <class T>
ForgeResult<T> mark_reauth_on_auth_error(ForgeResult<T> outcome, const std::filesystem::path& folder,
                                         const std::string& account_id) {
  if (!outcome && outcome.error().kind == ForgeErrorKind::kAuth) mark_account_reauth(folder, account_id);
  return outcome;
}

// Merge helpers and check links.
struct MergeReason {
  std::string code;
  std::string message;
  bool operator==(const MergeReason&) const = default;
};
MergeReason new_merge_reason(std::string_view code, std::string_view message);
/// "success", "failure", "pending" or "none" for GitHub's combined check state.
std::string github_rollup_state(const std::optional<std::string>& state);
/// Merging from q7 is on only when settings.json holds "pullsAllowMerge": true.
bool merging_allowed_setting(const std::filesystem::path& folder);
inline constexpr uint64_t kMergeWindowMs = 30000;
/// Until when (Unix ms) the last merge attempt of `key` counts as pending; `clear` forgets it.
std::optional<uint64_t> check_merge_pending(ForgeState& state, const std::string& key, bool clear, uint64_t now_ms);
/// Drops the cached detail of a pull request whose head moved away from `head` (an empty head changes nothing).
void drop_stale_pr_cache(ForgeState& state, const PrRef& ref, std::string_view head);
struct CheckLink {
  std::optional<std::string> url;       // a link on the code host itself
  std::optional<std::string> external;  // the host name of a link elsewhere
  bool operator==(const CheckLink&) const = default;
};
CheckLink classify_check_link(std::string_view host, const std::optional<std::string>& link);
/// The sections of a multi-file unified diff whose "diff --git" header names `path`; the whole text without one.
std::string extract_file_diff(std::string_view diff, const std::optional<std::string>& path);

// Labels and milestones.
struct LabelOption {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> description;
  bool operator==(const LabelOption&) const = default;
};
struct MilestoneOption {
  std::string id;
  std::string title;
  bool operator==(const MilestoneOption&) const = default;
};
LabelOption read_label_record(const Json& label);
std::vector<MilestoneOption> read_milestone_list(const Json& answer, const char* id_key);
std::optional<MilestoneOption> read_current_milestone(const Json& answer, const char* id_key);
bool is_valid_label_text(std::string_view text, size_t max_characters);
/// The id of the host label named `name` exactly; bad "unknown label <name>" otherwise.
ForgeResult<uint64_t> next_label_id(const Json& labels, std::string_view name);

// List helpers.
/// The `author` argument: none when absent or null; an object tagged by "kind" or the array form.
std::expected<std::optional<Author>, std::string> read_author_arg(const Json& args, std::string_view command);
/// Logins that start with `prefix` (lower-cased) first, then by lower-cased login.
bool people_candidate_less(std::string_view prefix, std::string_view a, std::string_view b);
/// One CI check of a pull request's head commit.
struct CheckRun {
  std::string name;
  /// "success", "failure", "pending", "cancelled", "neutral" or "skipped".
  std::string state;
  std::optional<std::string> url;
  std::optional<std::string> external;
  /// Unique within one answer: "run:", "status:", "job:" or "policy:" and the host's id.
  std::string id;
  std::optional<std::string> group;
  /// Whether merging waits for it; none when the host does not say.
  std::optional<bool> required;
  std::optional<std::string> startedAt;
  std::optional<std::string> completedAt;
  std::optional<uint64_t> durationSec;
  bool operator==(const CheckRun&) const = default;
};
/// Full Unicode lower-casing in the root locale.
inline std::string unicode_lower(std::string_view text) { return unicode_lowercase(text); }
/// Failures first, then pending, cancelled, neutral, skipped and the rest; each group by lower-cased name.
bool check_run_less(const CheckRun& a, const CheckRun& b);
/// A string literal of Bitbucket's query language.
std::string quote_query_string(std::string_view text);

}  // namespace q7::forge
