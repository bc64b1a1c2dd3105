// Gitea and Forgejo review submission: one request with the verdict's event, the summary and the commit (the
// user's pending review submitted, or a new review on the loaded head), after the head check and the search for
// the review an uncertain earlier attempt may have created.
#include <fmt/format.h>

#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

// The returned word serves twice: it is sent as the event of a submission and compared with the
// state of reviews read back. An empty result marks a verdict Gitea has no event for, which
// gitea_submit_review turns into an error.
std::string_view event_of(ReviewVerdict verdict) {
  switch (verdict) {
    case ReviewVerdict::kComment:
      return "COMMENT";
    case ReviewVerdict::kApprove:
      return "APPROVED";
    case ReviewVerdict::kRequestChanges:
      return "REQUEST_CHANGES";
    default:
      return "";
  }
}

// A match needs the same author, the same verdict, a readable submission time no earlier than
// not_before (an equal time counts) and a body found in bodies. The review's body is normalized
// here, so the entries of bodies must be normalized already.
bool is_earlier_review(const Json& review, std::string_view login, std::string_view event, uint64_t not_before,
                       const std::vector<std::string>& bodies) {
  auto user = json_opt_str(review, "/user/login");
  if (!user || *user != login || json_str(review, "/state") != event) return false;
  auto at = parse_timestamp_ms(json_str(review, "/submitted_at"));
  if (!at || *at < not_before) return false;
  return std::ranges::find(bodies, normalize_comment_text(json_str(review, "/body"))) != bodies.end();
}

}  // namespace

// Fails instead of returning a partial list: a caller working from a cut-off list could miss the
// pending review, or an earlier submission, and then post a duplicate. Elements refused while
// reading are logged and do not fail the call.
ForgeResult<std::vector<Json>> gitea_all_reviews(ForgeState& state, const PrTarget& target) {
  auto pr = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  auto pages = forge_get_all_pages(*state.http, target.auth, *pr + "/reviews?limit=50");
  if (!pages) return std::unexpected(pages.error());
  if (pages->truncated) {
    return std::unexpected(ForgeError::network("this pull request has too many reviews to read completely"));
  }
  log_refused_elements(target.account.host, target, pages->refused, "review", "reviews");
  return std::move(pages->items);
}

// Reports the account's first pending review in list order and stops there. Without one, the
// result has batching set and no pending id.
ForgeResult<ReviewState> gitea_review_state(ForgeState& state, const PrTarget& target) {
  auto reviews = gitea_all_reviews(state, target);
  if (!reviews) return std::unexpected(reviews.error());
  ReviewState out{.batching = true};
  for (const auto& review : *reviews) {
    // A review without a login compares unequal to the account's login, so it is skipped too.
    if (json_str(review, "/state") != "PENDING" || json_opt_str(review, "/user/login") != target.account.login)
      continue;
    const Json* id = json_find(review, "/id");
    // The sign is tested before the unsigned read, because a negative number read as uint64_t
    // would wrap to a huge id.
    bool numeric = id != nullptr && id->is_number_integer() && (id->is_number_unsigned() || id->get<int64_t>() >= 0);
    out.pendingId = std::to_string(numeric ? id->get<uint64_t>() : 0);
    const Json* count = json_find(review, "/comments_count");
    if (count != nullptr && count->is_number_integer() && (count->is_number_unsigned() || count->get<int64_t>() >= 0)) {
      out.pendingCount = count->get<uint64_t>();
    }
    if (auto commit = json_opt_str(review, "/commit_id"); commit && !commit->empty()) out.commit = commit;
    break;
  }
  return out;
}

// Checks run from local to remote: verdict and summary first, then the head, then the search for
// an earlier attempt, and the POST last. Success therefore means either that the review was sent
// now or that a matching one was already on the server.
ForgeResult<void> gitea_submit_review(ForgeState& state, const PrTarget& target, const std::string& head_sha,
                                      const std::optional<std::string>& pending_id, std::string_view summary,
                                      ReviewVerdict verdict, SummaryAttempt& attempt) {
  std::string_view event = event_of(verdict);
  if (event.empty()) return std::unexpected(ForgeError::bad("this verdict is only available on Azure DevOps"));
  std::string normalized = normalize_comment_text(summary);
  if (verdict == ReviewVerdict::kRequestChanges && trim_unicode_space(summary).empty()) {
    return std::unexpected(ForgeError::bad("Request changes needs a summary"));
  }
  auto pr = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  // Approving or requesting changes judges a specific commit, so the head is fetched again and
  // must equal the one the user loaded. A plain comment skips this request.
  if (verdict != ReviewVerdict::kComment) {
    auto pull = forge_get_json(*state.http, *pr, target.auth);
    if (!pull) return std::unexpected(pull.error());
    if (json_str(*pull, "/head/sha") != head_sha) {
      return std::unexpected(ForgeError::stale("the pull request has new commits; reload and review again"));
    }
  }
  // After an attempt with an unknown outcome, a second POST could create the review twice, so the
  // server's reviews are searched first. Bodies of earlier attempts count as well as the current
  // one, because the summary may have been edited in between.
  if (attempt.uncertain && attempt.notBefore) {
    auto reviews = gitea_all_reviews(state, target);
    if (!reviews) return std::unexpected(reviews.error());
    std::vector<std::string> bodies = attempt.attemptedBodies;
    bodies.push_back(normalized);
    for (const auto& review : *reviews) {
      if (!is_earlier_review(review, target.account.login, event, *attempt.notBefore, bodies)) continue;
      // The review found may carry an older text. If "Looks good" got through and the user now
      // sends "Looks good to me", nothing is posted and alreadyPublished tells the caller that the
      // earlier wording is what stands.
      if (normalize_comment_text(json_str(review, "/body")) != normalized) attempt.alreadyPublished = true;
      return {};
    }
  }
  std::string url;
  Json body = {{"event", event}, {"body", summary}};
  // With a pending id the POST goes to that review and submits it. Otherwise a new review is
  // created, and it must name the commit it applies to.
  if (pending_id) {
    auto id = parse_u64_text(*pending_id);
    if (!id) return std::unexpected(ForgeError::bad("invalid id"));
    url = fmt::format("{}/reviews/{}", *pr, *id);
  } else {
    // An empty comment is refused only for a new review; a pending one can be submitted without a
    // summary.
    if (verdict == ReviewVerdict::kComment && normalized.empty()) {
      return std::unexpected(ForgeError::bad("write a summary or add comments"));
    }
    url = *pr + "/reviews";
    body["commit_id"] = head_sha;
  }
  auto sent = forge_send_json(*state.http, "POST", url, target.auth, std::move(body));
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// The two optional layers mean different things. An empty outer value means the answer is unknown:
// the reviews could not be read, no commit was derived from them, or it is not a valid commit id.
// A set outer value with an empty inner one means the derived commit was an empty string.
std::optional<std::optional<std::string>> gitea_last_reviewed_head(ForgeState& state, const PrTarget& target) {
  auto reviews = gitea_all_reviews(state, target);
  // Runs on success as well as failure, with a null error for success, so the account's health
  // follows the latest read.
  update_account_health(state, target, reviews ? nullptr : &reviews.error());
  if (!reviews) return std::nullopt;
  auto commit = gitea_last_review_commit(*reviews, target.account.login);
  if (!commit) return std::nullopt;
  if (commit->empty()) return std::optional<std::string>();
  if (is_commit_id(*commit)) return std::optional<std::string>(commit);
  return std::nullopt;
}

}  // namespace q7::forge
