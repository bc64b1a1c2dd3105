// Bitbucket Data Center review submission: the summary comment, then the participant status. An approval is
// refused while auto-merge is pending, and read back afterwards: one that does not stand on the reviewed head
// is withdrawn, and when even that fails the attempt records what a later run must undo.
#include <fmt/format.h>

#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/core/fallbacks_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Sends a review verdict to the server and makes sure an approval counts only for the commit that
// was reviewed. bbdc_submit_review does every check that can refuse before it posts anything, then
// writes the summary, sets the status and reads the pull request again. If an approval may be left
// in the wrong place, it stores a mark of the form "status:commit" in the attempt.
// bbdc_withdraw_unreviewed_approval accepts such a mark and undoes the approval if it still needs
// undoing. The server's participant entry, not local memory, decides in each step.
constexpr std::string_view kNothingApproved = "could not check for a pending auto-merge, so nothing was approved";

// An approval can be the last condition a waiting auto-merge needs, so it must not be given
// blindly. A failed request, an unexpected status or an unreadable body all refuse it. A 404, an
// empty body or a body without the flag set to true lets it go on.
ForgeResult<void> bbdc_auto_merge_guard(ForgeState& state, const std::string& pr, const PrTarget& target) {
  auto answer = forge_execute(*state.http, {.url = pr + "/auto-merge", .auth = &target.auth});
  if (!answer) {
    return std::unexpected(
        ForgeError::bad(fmt::format("{} ({})", kNothingApproved, forge_error_display(answer.error()))));
  }
  if (answer->status == 404) return {};
  if (answer->status < 200 || answer->status > 299) {
    auto checked = forge_check_status_redacted(std::move(*answer), target.auth);
    // The range test above is stricter than the shared check may be. Should that check accept the
    // status, there is no error to show, and a general one takes its place.
    ForgeError error = checked ? ForgeError::network("unexpected status") : checked.error();
    return std::unexpected(ForgeError::bad(fmt::format("{} ({})", kNothingApproved, forge_error_display(error))));
  }
  // A successful answer may have no body, as with 204. Empty text is not valid JSON, so without
  // this test it would be reported as unreadable.
  if (trim_unicode_space(answer->body).empty()) return {};
  auto body = parse_json(answer->body);
  if (!body) return std::unexpected(ForgeError::bad("could not read the auto-merge state, so nothing was approved"));
  if (const Json* enabled = json_find(*body, "/autoMergeEnabled"); enabled != nullptr && *enabled == Json(true)) {
    return std::unexpected(ForgeError::bad("Auto-merge is pending on this pull request — approve on the code host"));
  }
  return {};
}

std::string bbdc_status_before(const Json& pull, std::string_view login) {
  const Json* entry = bbdc_find_participant(pull, login);
  return or_unapproved(entry == nullptr ? std::nullopt : json_opt_str(*entry, "/status"));
}

// Prefers the commit in the freshly read pull request to the one in the answer to setting the
// status, as the former is later. `pull` is null when reading again failed; then only the answer
// is left.
std::optional<std::string> bbdc_last_reviewed(const Json* pull, const Json& set_answer, std::string_view login) {
  if (pull != nullptr) {
    if (const Json* entry = bbdc_find_participant(*pull, login)) {
      if (auto commit = json_opt_str(*entry, "/lastReviewedCommit")) return commit;
    }
  }
  return json_opt_str(set_answer, "/lastReviewedCommit");
}

}  // namespace

ForgeResult<void> bbdc_submit_review(ForgeState& state, const PrTarget& target, const std::string& head_sha,
                                     std::string_view summary, ReviewVerdict verdict, SummaryAttempt& attempt) {
  if (verdict == ReviewVerdict::kComment) {
    // An empty summary is accepted only when the attempt already carries a refId; otherwise there
    // would be nothing to send.
    if (normalize_comment_text(summary).empty() && !attempt.refId) {
      return std::unexpected(ForgeError::bad("write a summary or add comments"));
    }
    return bbdc_post_review_summary(state, target, summary, attempt);
  }
  if (verdict != ReviewVerdict::kApprove && verdict != ReviewVerdict::kRequestChanges) {
    return std::unexpected(ForgeError::bad("this verdict is only available on Azure DevOps"));
  }
  // Tested before the first request and before the summary is posted, so a verdict that cannot be
  // given leaves no stray comment behind.
  if (std::ranges::find(target.account.features, "service-account") != target.account.features.end()) {
    return std::unexpected(ForgeError::bad("Verdicts need a personal access token; this token acts as a service user"));
  }
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto pull = forge_get_json(*state.http, *pr, target.auth);
  if (!pull) return std::unexpected(pull.error());
  // The head must match before anything is written. It can still move afterwards, which is why an
  // approval is checked again below.
  if (json_str(*pull, "/fromRef/latestCommit") != head_sha) {
    return std::unexpected(ForgeError::stale("the pull request has new commits; reload and review again"));
  }
  const std::string& login = target.account.login;
  // Only NEEDS_WORK is worth restoring. An earlier APPROVED also becomes UNAPPROVED, because a
  // withdrawal that put an approval back would undo nothing.
  const std::string restore = bbdc_status_before(*pull, login) == "NEEDS_WORK" ? "NEEDS_WORK" : "UNAPPROVED";
  const bool approve = verdict == ReviewVerdict::kApprove;
  if (approve) {
    if (auto guard = bbdc_auto_merge_guard(state, *pr, target); !guard) return guard;
  }
  // The summary goes first: if it fails, no status has changed and the error can simply be
  // returned.
  if (auto posted = bbdc_post_review_summary(state, target, summary, attempt); !posted) return posted;

  auto set = bbdc_set_participant_status(state, target, login, approve ? "APPROVED" : "NEEDS_WORK");
  std::optional<ForgeError> uncertain;
  if (!set) {
    // After a network error the server may or may not have recorded the approval, so the code goes
    // on to read the state back. Any other error, or a failed request for changes, ends here.
    if (!approve || set.error().kind != ForgeErrorKind::kNetwork) return std::unexpected(set.error());
    uncertain = set.error();
  }
  const Json set_answer = set ? *set : Json(nullptr);
  auto fresh = forge_get_json(*state.http, *pr, target.auth);
  // Failing to read again is no error yet. The null pointer leads the steps below to the answer
  // from setting the status, if there is one.
  const Json* fresh_pull = fresh ? &*fresh : nullptr;
  const std::string compensate = restore + ":" + head_sha;
  if (uncertain) {
    const Json* entry = fresh_pull != nullptr ? bbdc_find_participant(*fresh_pull, login) : nullptr;
    // Only a visible APPROVED proves that the lost answer was a success. Otherwise the first error
    // is returned, and the mark is stored because the approval may still have reached the server.
    if (entry == nullptr || json_str(*entry, "/status") != "APPROVED") {
      attempt.compensate = compensate;
      return std::unexpected(*uncertain);
    }
  }
  if (!approve) return {};
  auto last_reviewed = bbdc_last_reviewed(fresh_pull, set_answer, login);
  std::string head_now = fresh_pull != nullptr ? json_str(*fresh_pull, "/fromRef/latestCommit") : "";
  bool unconfirmed = !last_reviewed && head_now.empty();
  // The commit recorded with the approval decides; the present head is used only when there is
  // none. For a reviewed head A, a recorded A stands even if the head is now B, and a recorded B
  // does not. With no record, a head of A stands. With neither known, the approval is treated as
  // unconfirmed and withdrawn.
  bool stands = last_reviewed ? *last_reviewed == head_sha : !head_now.empty() && head_now == head_sha;
  if (stands) return {};
  auto withdrawn = bbdc_set_participant_status(state, target, login, restore);
  if (!withdrawn) {
    // The approval is still in place, so the mark, such as "UNAPPROVED:0a1b2c3", keeps both the
    // status to restore and the commit that was reviewed.
    attempt.compensate = compensate;
    return std::unexpected(ForgeError::bad(fmt::format(
        "Your approval is on a head you didn't review — Withdraw it (submit again or on the code host). ({})",
        forge_error_display(withdrawn.error()))));
  }
  if (unconfirmed) {
    return std::unexpected(
        ForgeError::stale("q7 could not confirm which commit your approval is on, so it was withdrawn; approve again"));
  }
  return std::unexpected(
      ForgeError::stale("new commits arrived while approving; your approval was withdrawn — review the new changes"));
}

// Gives true only when it has changed the status. False means there was nothing to undo: the
// account has no approval now, or its approval is on the marked commit.
ForgeResult<bool> bbdc_withdraw_unreviewed_approval(ForgeState& state, const PrTarget& target, std::string_view mark) {
  auto [status, commit] = split_name_and_commit(mark);
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto pull = forge_get_json(*state.http, *pr, target.auth);
  if (!pull) return std::unexpected(pull.error());
  const Json* entry = bbdc_find_participant(*pull, target.account.login);
  if (entry == nullptr || json_str(*entry, "/status") != "APPROVED") return false;
  auto reviewed = json_opt_str(*entry, "/lastReviewedCommit");
  auto head = json_opt_str(*pull, "/fromRef/latestCommit");
  if (head && head->empty()) head.reset();
  // Missing knowledge leans towards withdrawing. For the mark "UNAPPROVED:0a1b2c3", an approval
  // recorded on 0a1b2c3 stays and one on another commit goes. With no recorded commit it stays
  // only if the head is 0a1b2c3. A mark without a commit withdraws whatever approval is found.
  bool withdraw = !commit || (reviewed ? *reviewed != *commit : !(head && *head == *commit));
  if (!withdraw) return false;
  auto set = bbdc_set_participant_status(state, target, target.account.login, status);
  if (!set) {
    return std::unexpected(ForgeError::bad(fmt::format(
        "Your approval is on a head you didn't review — Withdraw it (submit again or on the code host). ({})",
        forge_error_display(set.error()))));
  }
  return true;
}

// Reduces the present status to the two values that can be restored later, by the same rule as in
// bbdc_submit_review: an existing approval or an account not listed gives "UNAPPROVED".
ForgeResult<std::string> bbdc_status_before_approval(ForgeState& state, const PrTarget& target) {
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto pull = forge_get_json(*state.http, *pr, target.auth);
  if (!pull) return std::unexpected(pull.error());
  const Json* entry = bbdc_find_participant(*pull, target.account.login);
  return entry != nullptr && json_str(*entry, "/status") == "NEEDS_WORK" ? "NEEDS_WORK" : "UNAPPROVED";
}

}  // namespace q7::forge
