// Gitea and Forgejo changes to existing comments: editing, deleting (a review comment only with the review it
// alone makes up) and resolving code conversations.
#include <fmt/format.h>

#include <ctime>

#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

constexpr size_t kDeleteReviewsExamined = 50;

ForgeResult<void> gitea_write(ForgeState& state, const PrTarget& target, const std::string& method,
                              const std::string& url, std::optional<Json> body) {
  auto sent = forge_send_json(*state.http, method, url, target.auth, std::move(body));
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// The newest single-comment review (at most the 50 newest examined) that holds the comment `number`.
ForgeResult<std::optional<uint64_t>> gitea_review_made_of(ForgeState& state, const PrTarget& target, uint64_t number) {
  auto reviews = gitea_all_reviews(state, target);
  if (!reviews) return std::unexpected(reviews.error());
  std::vector<uint64_t> ids;
  for (const auto& review : *reviews) {
    if (gitea_review_is_single_comment(review)) ids.push_back(json_u64_at(review, "/id").value_or(0));
  }
  std::ranges::sort(ids, std::greater<>());
  if (ids.size() > kDeleteReviewsExamined) ids.resize(kDeleteReviewsExamined);
  for (uint64_t id : ids) {
    auto held = gitea_review_comments(state, target, {id});
    if (!held) return std::unexpected(held.error());
    for (const auto& [review, comments] : *held) {
      for (const auto& comment : comments) {
        if (json_u64_at(comment, "/id").value_or(0) == number) return std::optional<uint64_t>(review);
      }
    }
  }
  return std::optional<uint64_t>();
}

}  // namespace

ForgeResult<void> gitea_edit_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id,
                                     std::string_view body) {
  auto number = parse_gitea_comment_id(comment_id);
  if (!number) return std::unexpected(number.error());
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  return gitea_write(state, target, "PATCH", fmt::format("{}/issues/comments/{}", *repo, *number),
                     Json{{"body", body}});
}

ForgeResult<void> gitea_delete_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id) {
  auto number = parse_gitea_comment_id(comment_id);
  if (!number) return std::unexpected(number.error());
  if (comment_id.starts_with('i')) {
    auto repo = gitea_repo_url(target.account.host, target.key.project);
    if (!repo) return std::unexpected(repo.error());
    return gitea_write(state, target, "DELETE", fmt::format("{}/issues/comments/{}", *repo, *number), std::nullopt);
  }
  auto review = gitea_review_made_of(state, target, *number);
  if (!review) return std::unexpected(review.error());
  if (!*review) {
    return std::unexpected(ForgeError::bad(
        "not-supported: this code host deletes a review comment only with its review; delete it on the code host"));
  }
  auto pr = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  return gitea_write(state, target, "DELETE", fmt::format("{}/reviews/{}", *pr, **review), std::nullopt);
}

ForgeResult<void> gitea_resolve_thread(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                       bool resolved) {
  if (std::ranges::find(target.account.features, "resolve") == target.account.features.end()) {
    return std::unexpected(ForgeError::bad("Resolving conversations isn't available on this server"));
  }
  if (thread_id.starts_with('i') || thread_id.starts_with('r')) {
    return std::unexpected(ForgeError::bad("only code conversations can be resolved"));
  }
  auto number = parse_gitea_comment_id(thread_id);
  if (!number) return std::unexpected(number.error());
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto done = gitea_write(state, target, "POST",
                          fmt::format("{}/pulls/comments/{}/{}", *repo, *number, resolved ? "resolve" : "unresolve"),
                          std::nullopt);
  if (!done) return std::unexpected(refresh_gitea_features(state, target, done.error(), "resolve"));
  return {};
}

}  // namespace q7::forge

namespace q7::forge {

ForgeResult<void> gitea_discard_review(ForgeState& state, const PrTarget& target,
                                       const std::optional<std::string>& pending_id) {
  if (!pending_id) return {};
  auto id = parse_u64_text(*pending_id);
  if (!id) return std::unexpected(ForgeError::bad("invalid id"));
  auto pr = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  return gitea_write(state, target, "DELETE", fmt::format("{}/reviews/{}", *pr, *id), std::nullopt);
}

}  // namespace q7::forge

namespace q7::forge {

bool gitea_recent_own_review(const Json& review, std::string_view login, uint64_t window_start_ms) {
  if (json_opt_str(review, "/user/login") != login) return false;
  if (json_str(review, "/state") == "PENDING") return true;
  for (const char* field : {"/submitted_at", "/updated_at"}) {
    auto at = parse_timestamp_ms(json_str(review, field));
    if (at && *at >= window_start_ms) return true;
  }
  return false;
}

std::string gitea_window_text(uint64_t window_start_ms) {
  std::time_t seconds = static_cast<std::time_t>(window_start_ms / 1000);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

ForgeResult<std::vector<PrThread>> gitea_find_posted(ForgeState& state, const PrTarget& target,
                                                     uint64_t window_start_ms) {
  auto reviews = gitea_all_reviews(state, target);
  if (!reviews) return std::unexpected(reviews.error());
  std::vector<uint64_t> ids;
  for (const auto& review : *reviews) {
    if (gitea_recent_own_review(review, target.account.login, window_start_ms)) {
      ids.push_back(json_u64_at(review, "/id").value_or(0));
    }
  }
  if (ids.size() > 10) {
    return std::unexpected(
        ForgeError::network("could not check whether the comment was already posted (too many reviews)"));
  }
  auto by_review = gitea_review_comments(state, target, ids);
  if (!by_review) return std::unexpected(by_review.error());
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  // The paging's own limit may cut this list; what was read is still worth matching against.
  auto comments = forge_get_all_pages(*state.http, target.auth,
                                      fmt::format("{}/issues/{}/comments?limit=50&since={}", *repo, target.key.number,
                                                  encode_url_segment(gitea_window_text(window_start_ms))));
  if (!comments) return std::unexpected(comments.error());
  return gitea_parse_review_threads(*reviews, *by_review, comments->items, std::nullopt, target.account.login);
}

}  // namespace q7::forge
