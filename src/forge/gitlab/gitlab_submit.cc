// GitLab review submission: the summary as one more draft note (a plain note on servers without draft notes),
// every pending draft note published in one request, then the approval. Where the summary went is kept in the
// attempt (`refId`, and the draft floor set before the first summary draft), so a later run edits or finds it
// instead of writing a second one.
#include <fmt/format.h>

#include "forge/core/fallbacks_internal.h"
#include "forge/core/field_checks_internal.h"
#include "forge/core/merge_records_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {
namespace {

// State shared by the steps of one submission. Its references point at the caller's objects, so it
// must not outlive the call. Whatever a step writes to attempt reaches the caller even when a
// later step fails, which is what lets a retry pick up from there.
struct SubmitRun {
  ForgeState& state;
  const PrTarget& target;
  const std::string& mr;
  std::string_view summary;
  SummaryAttempt& attempt;
  size_t pending = 0;
  bool drafts_supported = true;
  std::vector<Json> drafts;
  std::vector<std::string> tried;
};

// Looks for a summary whose write may have gone through without its answer being seen. It runs
// only when there is no reference, the attempt is marked uncertain and some texts were tried.
// Drafts are searched before published notes; with no match refId stays empty and place_summary
// writes a new one.
ForgeResult<void> find_earlier_summary(SubmitRun& run) {
  if (run.attempt.refId || !run.attempt.uncertain || run.attempt.attemptedBodies.empty()) return {};
  if (auto draft = gitlab_find_draft_note_by_body(run.drafts, run.attempt.draftFloor, run.attempt.attemptedBodies)) {
    // A matching draft without a usable id can't be referred to, so the search goes on among the
    // published notes.
    if (auto id = json_id_u64(&*draft)) {
      run.attempt.refId = fmt::format("draft:{}", *id);
      return {};
    }
  }
  auto note = gitlab_find_recent_note(run.state, run.target, run.attempt.notBefore, run.attempt.attemptedBodies);
  if (!note) return std::unexpected(note.error());
  if (*note) run.attempt.refId = fmt::format("note:{}", (*note)->id);
  return {};
}

// Writes nothing to the server: it looks up the summary as an already published note and records
// the outcome in the attempt.
ForgeResult<void> set_posted(SubmitRun& run, std::optional<uint64_t> note_id) {
  auto outcome = gitlab_find_posted_note(run.state, run.target, note_id, run.attempt.notBefore, run.tried,
                                         std::string(run.summary));
  if (!outcome) return std::unexpected(outcome.error());
  run.attempt.alreadyPublished = *outcome;
  return {};
}

ForgeResult<void> write_new_summary(SubmitRun& run, bool summary_was_draft) {
  Json note = {{"note", run.summary}};
  // A plain note is visible at once, so pending is not raised and this summary needs no bulk
  // publish.
  if (!run.drafts_supported) {
    auto sent = gitlab_send_write(run.state, run.target, "POST", run.mr + "/notes", Json{{"body", run.summary}});
    if (!sent) return std::unexpected(sent.error());
    auto id = json_id_u64(&*sent);
    // Even without an id in the answer a reference is formed, so that a later run does not take
    // the summary for unsent.
    run.attempt.refId = ref_id_or_posted(id ? std::optional(fmt::format("note:{}", *id)) : std::nullopt);
    return {};
  }
  // The floor is the highest draft id before the summary is written: with drafts 7 and 12 it is
  // 12, with none it is 0. It must be stored before the POST, because if the answer gets lost it
  // is what separates the new draft from older ones with the same text.
  if (!run.attempt.draftFloor) {
    std::vector<Json> before = run.drafts;
    // The caller listed the drafts only if the summary could have been one; otherwise run.drafts
    // is empty and would give a floor of 0.
    if (!summary_was_draft) {
      auto listed = gitlab_list_draft_notes(run.state, run.target);
      if (!listed) return std::unexpected(listed.error());
      before = std::move(*listed);
    }
    run.attempt.draftFloor = max_json_id(before).value_or(0);
  }
  auto sent = gitlab_send_write(run.state, run.target, "POST", run.mr + "/draft_notes", std::move(note));
  if (!sent) return std::unexpected(sent.error());
  if (auto id = json_id_u64(&*sent)) run.attempt.refId = fmt::format("draft:{}", *id);
  // The count was taken before this draft existed. Without the increment a review made of a
  // summary alone would never be published.
  run.pending += 1;
  return {};
}

// Acts on where the summary stands: no reference writes a new one, a draft still listed is edited
// or deleted, and anything else is looked up as a published note.
ForgeResult<void> place_summary(SubmitRun& run, bool has_summary, bool summary_was_draft) {
  const auto& ref = run.attempt.refId;
  if (!ref) return has_summary ? write_new_summary(run, summary_was_draft) : ForgeResult<void>{};
  if (ref->size() > 5 && ref->starts_with("draft:")) {
    auto id = parse_comment_id(*ref);
    if (!id) return std::unexpected(id.error());
    // A draft gone from the list may have been published by an earlier run. It is looked up
    // without an id, since the draft's id is not that of a note.
    if (!json_list_has_id(run.drafts, id->second)) return set_posted(run, std::nullopt);
    std::string url = fmt::format("{}/draft_notes/{}", run.mr, id->second);
    if (has_summary) {
      auto sent = gitlab_send_write(run.state, run.target, "PUT", url, Json{{"note", run.summary}});
      if (!sent) return std::unexpected(sent.error());
      return {};
    }
    // The summary was emptied since the last run, so its draft must go before the bulk publish
    // would make it visible.
    auto sent = gitlab_send_write(run.state, run.target, "DELETE", url, std::nullopt);
    if (!sent) return std::unexpected(sent.error());
    // The count is unsigned, so the check keeps it from wrapping around at zero. If this was the
    // only draft, nothing is left to publish.
    if (run.pending > 0) run.pending -= 1;
    run.attempt.refId.reset();
    return {};
  }
  if (ref->starts_with("note:")) {
    auto id = ok_or_bad(parse_u64_text(strip_note_prefix(*ref)), "invalid summary id");
    if (!id) return std::unexpected(id.error());
    return set_posted(run, *id);
  }
  return set_posted(run, std::nullopt);
}

// Asks first whether the user has approved already, so repeating a submission whose approval went
// through succeeds without a second request.
ForgeResult<void> approve(SubmitRun& run, const std::string& head) {
  auto approvals = forge_get_json(*run.state.http, run.mr + "/approvals", run.target.auth);
  if (!approvals) return std::unexpected(approvals.error());
  if (const Json* done = json_find(*approvals, "/user_has_approved"); done != nullptr && *done == Json(true)) return {};
  // The sha binds the approval to the commit the user looked at; GitLab answers 409 if the head
  // has moved, which is reported as stale below.
  auto answer = forge_execute(
      *run.state.http,
      {.body = Json{{"sha", head}}, .method = "POST", .url = run.mr + "/approve", .auth = &run.target.auth});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 409)
    return std::unexpected(ForgeError::stale("the merge request changed; reload and approve again"));
  auto checked = forge_check_status_redacted(std::move(*answer), run.target.auth);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace

// The order matters: the earlier summary is traced first, then written, edited or removed, then
// all drafts are published, and only then comes the approval. A failure in one step returns at
// once, so no approval is given over unpublished comments. Requesting changes is refused before
// any request is sent.
ForgeResult<void> gitlab_submit_review(ForgeState& state, const PrTarget& target, const std::string& head_sha,
                                       std::string_view summary, ReviewVerdict verdict, SummaryAttempt& attempt) {
  if (verdict == ReviewVerdict::kRequestChanges) {
    return std::unexpected(ForgeError::bad("request changes is not available on this code host"));
  }
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  SubmitRun run{state, target, *mr, summary, attempt};
  // Two levels of result: the outer one is a failed request, while an empty inner value means the
  // server has no draft notes.
  auto pending = gitlab_pending_draft_notes(state, target);
  if (!pending) return std::unexpected(pending.error());
  run.drafts_supported = pending->has_value();
  run.pending = pending->value_or(0);
  // The normalized text decides whether there is a summary and serves for comparing; what gets
  // sent is the text as given.
  std::string normalized = normalize_comment_text(summary);
  bool has_summary = !normalized.empty();
  run.tried = attempt.attemptedBodies;
  if (has_summary && std::ranges::find(run.tried, normalized) == run.tried.end()) run.tried.push_back(normalized);
  // Without a reference, an uncertain attempt is treated as a possible draft, so that the drafts
  // get listed for the search below.
  bool summary_was_draft =
      attempt.refId ? attempt.refId->size() > 5 && attempt.refId->starts_with("draft:") : attempt.uncertain;
  if (run.drafts_supported && summary_was_draft) {
    auto drafts = gitlab_list_draft_notes(state, target);
    if (!drafts) return std::unexpected(drafts.error());
    run.drafts = std::move(*drafts);
  }
  if (auto found = find_earlier_summary(run); !found) return found;
  // Read after the search, so a summary found there counts, and before place_summary, which may
  // set or clear the reference.
  bool had_ref = attempt.refId.has_value();
  if (auto placed = place_summary(run, has_summary, summary_was_draft); !placed) return placed;
  bool published = false;
  if (run.pending > 0) {
    auto sent = gitlab_send_write(state, target, "POST", *mr + "/draft_notes/bulk_publish", std::nullopt);
    if (!sent) return std::unexpected(sent.error());
    published = true;
  }
  if (verdict == ReviewVerdict::kApprove) return approve(run, head_sha);
  // An empty submission is an error only if nothing was published and no earlier summary was
  // involved; removing an old draft summary thus succeeds. A bare approval has already returned
  // above.
  if (!published && !has_summary && !had_ref)
    return std::unexpected(ForgeError::bad("write a summary or add comments"));
  return {};
}

// Finds a summary draft by its text. Only ids above the floor count: with floor 12, draft 12 is
// passed over and 13 is considered. Drafts with a discussion or a position are replies or line
// comments and are skipped even when their text matches. Without a floor there is no match.
std::optional<Json> gitlab_find_draft_note_by_body(const std::vector<Json>& notes, std::optional<uint64_t> floor,
                                                   const std::vector<std::string>& attempted) {
  if (!floor) return std::nullopt;
  for (const auto& note : notes) {
    const Json* raw_id = member_of(note, "id");
    auto id = raw_id ? json_numeric_id(*raw_id) : std::nullopt;
    if (!id || *id <= *floor) continue;
    if (!absent_or_null(note, "discussion_id") || !absent_or_null(note, "position")) continue;
    std::string text = normalize_comment_text(json_str(note, "/note"));
    if (std::ranges::find(attempted, text) != attempted.end()) return note;
  }
  return std::nullopt;
}

}  // namespace q7::forge
