// Bitbucket Cloud review submission: the summary as an ordinary pull-request comment remembered as "c:<id>",
// so that a later run edits it rather than posting again, then the approval or change request.
#include <fmt/format.h>

#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/bitbucket_common/bitbucket_common.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

bool bb_absent_or_null(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() || found->is_null();
}

// The first plain comment of this user, of one of the attempted texts, made at or after the floor.
std::optional<uint64_t> bb_find_summary(const std::vector<Json>& comments, const BitbucketUser& user,
                                        const SummaryAttempt& attempt) {
  for (const auto& comment : comments) {
    if (!comment.is_object() || !bb_absent_or_null(comment, "inline") || !bb_absent_or_null(comment, "parent"))
      continue;
    if (const Json* deleted = json_find(comment, "/deleted"); deleted != nullptr && *deleted == Json(true)) continue;
    if (json_opt_str(comment, "/user/uuid") != user.uuid) continue;
    std::string body = normalize_comment_text(json_str(comment, "/content/raw"));
    if (std::ranges::find(attempt.attemptedBodies, body) == attempt.attemptedBodies.end()) continue;
    auto at = parse_timestamp_ms(json_str(comment, "/created_on"));
    if (!at || *at < *attempt.notBefore) continue;
    return json_u64_at(comment, "/id").value_or(0);
  }
  return std::nullopt;
}

ForgeResult<void> bb_publish_summary(ForgeState& state, const PrTarget& target, const std::string& pr,
                                     const BitbucketUser& user, std::string_view summary, ReviewVerdict verdict,
                                     SummaryAttempt& attempt) {
  std::string wanted = normalize_comment_text(summary);
  if (!attempt.refId && attempt.uncertain && !attempt.attemptedBodies.empty() && attempt.notBefore) {
    auto comments = forge_get_all_values(*state.http, target.auth, pr + "/comments?pagelen=100&sort=-created_on", 3);
    if (!comments) return std::unexpected(comments.error());
    if (auto found = bb_find_summary(comments->items, user, attempt)) attempt.refId = fmt::format("c:{}", *found);
  }
  if (!attempt.refId) {
    if (wanted.empty()) {
      if (verdict == ReviewVerdict::kComment)
        return std::unexpected(ForgeError::bad("write a summary or add comments"));
      return {};
    }
    auto posted = bitbucket_send_write(state, target.auth, "POST", pr + "/comments",
                                       Json{{"content", {{"raw", std::string(summary)}}}});
    if (!posted) return std::unexpected(posted.error());
    attempt.refId = fmt::format("c:{}", json_u64_at(*posted, "/id").value_or(0));
    return {};
  }
  return bitbucket_settle_summary(
      state, target, pr, wanted, "/content/raw", attempt, [&](uint64_t id) -> ForgeResult<void> {
        auto updated = bitbucket_update_comment(state, target, std::to_string(id), std::string(summary));
        if (!updated) return std::unexpected(updated.error());
        return {};
      });
}

}  // namespace

ForgeResult<void> bitbucket_submit_review(ForgeState& state, const PrTarget& target, const std::string& head_sha,
                                          std::string_view summary, ReviewVerdict verdict, SummaryAttempt& attempt) {
  auto pr = bitbucket_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  auto pull = forge_get_json(*state.http, *pr, target.auth);
  if (!pull) return std::unexpected(pull.error());
  auto user = bitbucket_read_user(state, target.auth, target.account.host);
  if (!user) return std::unexpected(user.error());
  if (verdict != ReviewVerdict::kComment) {
    std::string head = json_str(*pull, "/source/commit/hash");
    if (head.empty() || head.size() > head_sha.size() || !head_sha.starts_with(head)) {
      return std::unexpected(ForgeError::stale("the pull request has new commits; reload and review again"));
    }
  }
  if (auto published = bb_publish_summary(state, target, *pr, *user, summary, verdict, attempt); !published) {
    return published;
  }
  const Json* mine = nullptr;
  if (const Json* participants = json_find(*pull, "/participants");
      participants != nullptr && participants->is_array()) {
    for (const auto& entry : *participants) {
      if (json_opt_str(entry, "/user/uuid") == user->uuid) {
        mine = &entry;
        break;
      }
    }
  }
  if (verdict == ReviewVerdict::kApprove) {
    if (mine != nullptr && json_find(*mine, "/approved") != nullptr && *json_find(*mine, "/approved") == Json(true)) {
      return {};
    }
    return bitbucket_post_pr_action(state, target, "approve");
  }
  if (verdict == ReviewVerdict::kRequestChanges) {
    if (mine != nullptr && json_str(*mine, "/state") == "changes_requested") return {};
    return bitbucket_post_pr_action(state, target, "request-changes");
  }
  return {};
}

}  // namespace q7::forge
