// GitHub's review submission and discard: the verdict with its summary through GraphQL, after looking for the
// review an uncertain earlier attempt may have made.
#include "forge/core/merge_records_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

// Submits or discards the user's review and reads back which commit the user reviewed last. A
// submission takes one of three ways: correct the text of a review that an uncertain earlier
// attempt left behind, submit the pending review, or add a new one. These and the discard all run
// through run_review_mutation. The verdict is mapped twice, to the event that GitHub takes as
// input and to the state that it reports afterwards, which the search for an earlier review
// compares.
constexpr std::string_view kReviewSelection = "pullRequestReview { id }";
constexpr std::string_view kRecentReviewsQuery =
    "query($owner: String!, $name: String!, $number: Int!) {\n"
    "  repository(owner: $owner, name: $name) { pullRequest(number: $number) {\n"
    "    reviews(last: 20) { nodes { id author { login } state body submittedAt commit { oid } } } } } }";

// Keeps only success or failure and drops the payload. GraphQL demands a selection on an object
// result, hence kReviewSelection; github_review_mutation_documents uses the same one, so the two
// belong together.
ForgeResult<void> run_review_mutation(const GithubView& view, std::string_view name, std::string_view type,
                                      Json input) {
  auto done = github_run_mutation(view, name, type, std::move(input), kReviewSelection);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The review an uncertain earlier attempt may have made, looked for only when one may exist.
ForgeResult<std::optional<Json>> github_earlier_review(const GithubView& view, const PrKey& key,
                                                       const LoadedPull& loaded, std::string_view login,
                                                       std::string_view state_text, std::string_view summary,
                                                       const SummaryAttempt& attempt) {
  // The query also requires $number, so these variables must carry it besides owner and name.
  auto vars = github_owner_and_name(key);
  if (!vars) return std::unexpected(vars.error());
  auto data = github_graphql(view, kRecentReviewsQuery, std::move(*vars));
  if (!data) return std::unexpected(data.error());
  // Points into `data`, which therefore has to outlive the search. It is null when the path is
  // missing and is passed on that way.
  const Json* nodes = json_find(*data, "/repository/pullRequest/reviews/nodes");
  // The caller must have checked that notBefore is set, as it is dereferenced here. Bodies of
  // earlier attempts are searched along with the current summary, because the user may have edited
  // the text between two tries.
  ReviewSearch search{.nodes = nodes,
                      .viewer = std::string(login),
                      .state = std::string(state_text),
                      .commit = loaded.headSha,
                      .earliest_ms = *attempt.notBefore,
                      .body = normalize_comment_text(summary),
                      .earlier_bodies = attempt.attemptedBodies};
  return github_find_posted_review(search);
}

}  // namespace

// The order matters: when the answer to an earlier attempt was lost, the review may exist already,
// and sending again first would create a second one. `attempt` is only read here, so keeping it up
// to date is left to the caller.
ForgeResult<void> github_submit_review(ForgeState& state, const PrTarget& target, const LoadedPull& loaded,
                                       const std::optional<std::string>& pending_id, std::string_view summary,
                                       ReviewVerdict verdict, SummaryAttempt& attempt) {
  auto event = github_review_event(verdict);
  auto state_text = github_review_state_of(verdict);
  // Both values are dereferenced further down, so a verdict that either mapping lacks is refused
  // before a request is made.
  if (!event || !state_text) return std::unexpected(ForgeError::bad("this verdict is only available on Azure DevOps"));
  auto view = github_view(state, target);
  if (!pending_id && attempt.uncertain && attempt.notBefore) {
    auto found = github_earlier_review(view, target.key, loaded, target.account.login, *state_text, summary, attempt);
    // A failed search ends the submission instead of falling through, since it leaves open whether
    // the review exists.
    if (!found) return std::unexpected(found.error());
    // Two layers: the outer one tells whether the search worked, the inner one whether it found a
    // review. When nothing was found, control goes on to the normal ways below.
    if (*found) {
      // The verdict already stands; at most its text is behind the summary.
      if (normalize_comment_text(json_str(**found, "/body")) == normalize_comment_text(summary)) return {};
      std::string id = json_str(**found, "/id");
      if (!is_valid_opaque_id(id)) return std::unexpected(ForgeError::bad("invalid id"));
      // Only the text is sent, as the search already matched the verdict's state. If "Looks fine"
      // was posted and the summary now reads "Looks fine, thanks", the existing review gets the
      // new text.
      return run_review_mutation(view, "updatePullRequestReview", "UpdatePullRequestReviewInput",
                                 {{"pullRequestReviewId", id}, {"body", summary}});
    }
  }
  // The pending review already belongs to a pull request, so its own id is enough and the loaded
  // node id is not needed.
  if (pending_id) {
    if (!is_valid_opaque_id(*pending_id)) return std::unexpected(ForgeError::bad("invalid id"));
    return run_review_mutation(view, "submitPullRequestReview", "SubmitPullRequestReviewInput",
                               {{"pullRequestReviewId", *pending_id}, {"event", *event}, {"body", summary}});
  }
  // Only a new review needs the pull request's node id. The commit is sent along so that the
  // verdict applies to the head the user had loaded, even if someone has pushed since.
  if (!loaded.nodeId) return std::unexpected(ForgeError::notfound("pull request not loaded"));
  return run_review_mutation(
      view, "addPullRequestReview", "AddPullRequestReviewInput",
      {{"pullRequestId", *loaded.nodeId}, {"commitOID", loaded.headSha}, {"event", *event}, {"body", summary}});
}

// The words GitHub accepts as input, which differ from those it reports: APPROVE goes in, APPROVED
// comes back. A verdict without a GitHub counterpart gives no value.
std::optional<std::string_view> github_review_event(ReviewVerdict verdict) {
  switch (verdict) {
    case ReviewVerdict::kComment:
      return "COMMENT";
    case ReviewVerdict::kApprove:
      return "APPROVE";
    case ReviewVerdict::kRequestChanges:
      return "REQUEST_CHANGES";
    default:
      return std::nullopt;
  }
}

// Must cover the same verdicts as github_review_event, because a submission needs both values.
std::optional<std::string_view> github_review_state_of(ReviewVerdict verdict) {
  switch (verdict) {
    case ReviewVerdict::kComment:
      return "COMMENTED";
    case ReviewVerdict::kApprove:
      return "APPROVED";
    case ReviewVerdict::kRequestChanges:
      return "CHANGES_REQUESTED";
    default:
      return std::nullopt;
  }
}

std::string github_recent_reviews_document() { return std::string(kRecentReviewsQuery); }

// Lists the recent reviews query and the mutations used by submit and discard. A review mutation
// added there has to be added here by hand.
std::vector<std::string> github_review_mutation_documents() {
  return {
      github_recent_reviews_document(),
      github_mutation_document("submitPullRequestReview", "SubmitPullRequestReviewInput", kReviewSelection),
      github_mutation_document("addPullRequestReview", "AddPullRequestReviewInput", kReviewSelection),
      github_mutation_document("updatePullRequestReview", "UpdatePullRequestReviewInput", kReviewSelection),
      github_mutation_document("deletePullRequestReview", "DeletePullRequestReviewInput", kReviewSelection),
  };
}

ForgeResult<void> github_discard_review(ForgeState& state, const PrTarget& target,
                                        const std::optional<std::string>& pending_id) {
  // Without a pending review there is nothing to delete, and that counts as success.
  if (!pending_id) return {};
  if (!is_valid_opaque_id(*pending_id)) return std::unexpected(ForgeError::bad("invalid id"));
  return run_review_mutation(github_view(state, target), "deletePullRequestReview", "DeletePullRequestReviewInput",
                             {{"pullRequestReviewId", *pending_id}});
}

// The result has two layers: no outer value means that the last reviewed commit could not be
// determined, an outer value without an inner one means that a submitted review was found but has
// no commit, and otherwise it is the commit id.
std::optional<std::optional<std::string>> github_last_reviewed_head(ForgeState& state, const PrTarget& target) {
  static constexpr std::string_view kReviewsQuery =
      "query($owner: String!, $name: String!, $number: Int!, $login: String!) {\n"
      "  repository(owner: $owner, name: $name) { pullRequest(number: $number) {\n"
      "    reviews(author: $login, last: 20) { nodes { state submittedAt commit { oid } } } } } }";
  auto vars = github_owner_and_name(target.key);
  if (!vars) return std::nullopt;
  (*vars)["login"] = target.account.login;
  auto data = github_graphql(github_view(state, target), kReviewsQuery, std::move(*vars));
  // Runs before the early return so that the account's health is updated after good and bad
  // answers alike; a null pointer stands for no error.
  update_account_health(state, target, data ? nullptr : &data.error());
  if (!data) return std::nullopt;
  auto nodes = data->value(Json::json_pointer("/repository/pullRequest/reviews/nodes"), Json());
  if (!nodes.is_array()) return std::nullopt;
  // GitHub returns `last: 20` with the oldest first, so walking backwards meets the newest first.
  // Pending reviews are skipped as not yet submitted: with reviews at commits A and B and then a
  // pending one, the answer is B.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (!it->is_object() || it->value("state", Json()) == "PENDING") continue;
    auto oid = it->value(Json::json_pointer("/commit/oid"), Json());
    if (oid.is_null()) return std::optional<std::string>();
    if (oid.is_string() && is_commit_id(oid.get_ref<const std::string&>())) return oid.get<std::string>();
    // A malformed id ends the walk, as going on would present an older review's commit as the
    // latest.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace q7::forge
