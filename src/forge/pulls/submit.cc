#include <fmt/format.h>

#include <algorithm>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/core/merge_records_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/keyed_read.h"
#include "forge/pulls/reviewed_internal.h"
#include "forge/pulls/submit_internal.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

uint64_t now_ms() { return static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0)); }

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

ForgeError read_only_refusal() { return ForgeError::scope("this sign-in is read-only; reconnect with write access"); }

}  // namespace

namespace {

// Step of the submission that deals with an approval mark a Bitbucket Data Center submission left behind.
// Answers whether the run goes on without a summary entry (the entry was removed), or the stale refusal when an
// approval was withdrawn.
ForgeResult<bool> clear_compensation_mark(ForgeState& state, const PrTarget& target, const fs::path& drafts,
                                          const std::string& key, OutboxEntry entry) {
  bool withdrawn = false;
  if (auto withdraw = host_ops(target.account.kind).withdraw_unreviewed_approval) {
    auto done = withdraw(state, target, *entry.compensate);
    if (!done) return std::unexpected(done.error());
    withdrawn = *done;
  }
  entry.compensate.reset();
  bool keep = !is_blank(entry.body) || entry.refId || entry.uncertain;
  if (keep) {
    (void)outbox_add_comment(target.config_dir, drafts, key, entry, target.account.id);
  } else {
    (void)remove_outbox_entry(drafts, target.account.id, key, kReviewSummaryId);
  }
  if (withdrawn) {
    return std::unexpected(ForgeError::stale(
        "your approval landed on commits you didn't review and was withdrawn; review the new changes"));
  }
  return !keep;
}

// Before an approval is sent on a host whose approval names no commit, the summary entry records the status that
// withdraws it again, so that a run whose outcome is lost can be undone by the next one.
ForgeResult<std::string> write_approval_mark(ForgeState& state, const PrTarget& target, const fs::path& drafts,
                                             const std::string& key, const SummaryState& summary,
                                             const SummaryAttempt& attempt) {
  auto status = host_ops(target.account.kind).status_before_approval(state, target);
  if (!status) return std::unexpected(status.error());
  std::string mark = *status + ":" + summary.headSha;
  OutboxEntry saved = new_review_summary_outbox_entry(summary, "", attempt.uncertain, attempt, mark, now_ms());
  saved.error.reset();
  saved.state = OutboxState::kSending;
  saved.attempts = summary.previous ? summary.previous->attempts : 0;
  auto added = outbox_add_comment(target.config_dir, drafts, key, saved, target.account.id);
  if (!added) return std::unexpected(added.error());
  if (!*added) return std::unexpected(ForgeError::auth("the account was disconnected"));
  return mark;
}

CommandResult display(const ForgeError& error) { return std::unexpected(forge_error_display(error)); }

CommandResult pr_review_get(ForgeState& state, const Json& args) {
  return run_keyed_read(state, "pr_review_get", args, load_review_state,
                        [](const PrTarget&, const ReviewState& review) {
                          OrderedJson out = OrderedJson::object();
                          out["pendingId"] = review.pendingId ? OrderedJson(*review.pendingId) : OrderedJson(nullptr);
                          out["pendingCount"] = review.pendingCount;
                          out["batching"] = review.batching;
                          return ordered_answer(std::move(out));
                        });
}

CommandResult pr_review_discard(ForgeState& state, const Json& args) {
  ArgReader reader("pr_review_discard", args);
  auto key = reader.required<std::string>("key");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return display(target.error());
  auto done = discard_pending_review(state, *target);
  if (!done) return display(done.error());
  return nullptr;
}

CommandResult pr_review_submit(ForgeState& state, const Json& args) {
  ArgReader reader("pr_review_submit", args);
  auto key = reader.required<std::string>("key");
  auto event_text = reader.required<std::string>("event");
  auto body = reader.required<std::string>("body");
  auto reviewed_head = reader.optional<std::string>("reviewedHead");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto verdict = parse_review_event(event_text);
  if (!verdict) return std::unexpected("invalid args `event` for command `pr_review_submit`: " + verdict.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return display(target.error());
  auto data = app_data_dir();
  if (!data) return std::unexpected("cannot resolve data dir: " + data.error());
  auto done = run_review_submit(state, *target, *data, *verdict, body, reviewed_head);
  if (!done) return display(done.error());
  return nullptr;
}

}  // namespace

uint64_t summary_not_before(uint64_t first_attempt) {
  return first_attempt > kSummaryLookBackMs ? first_attempt - kSummaryLookBackMs : 0;
}

OutboxEntry new_review_summary_outbox_entry(const SummaryState& summary, std::string error, bool uncertain,
                                            const SummaryAttempt& attempt, std::optional<std::string> compensate,
                                            uint64_t now) {
  return OutboxEntry{
      .clientId = std::string(kReviewSummaryId),
      .body = summary.body,
      .mode = CommentMode::kSummary,
      .headSha = summary.headSha,
      .createdAt = summary.previous ? summary.previous->createdAt : now,
      .updatedAt = now,
      .state = OutboxState::kFailed,
      .attempts = summary.previous ? summary.previous->attempts + 1 : 1,
      .error = std::move(error),
      .firstAttemptAt = summary.firstAttemptAt,
      .uncertain = uncertain,
      .attemptMode = CommentMode::kSummary,
      .refId = attempt.refId,
      .attemptedBodies = summary.attemptedBodies,
      .draftFloor = attempt.draftFloor,
      .compensate = std::move(compensate),
  };
}

ForgeResult<void> submit_review(ForgeState& state, const PrTarget& target, const LoadedPull& loaded,
                                const std::optional<std::string>& pending_id, std::string_view summary,
                                ReviewVerdict verdict, SummaryAttempt& attempt) {
  bool azure_only = verdict == ReviewVerdict::kApproveWithSuggestions || verdict == ReviewVerdict::kReject;
  if (azure_only && !host_ops(target.account.kind).suggestion_verdicts) {
    return std::unexpected(ForgeError::bad("this verdict is only available on Azure DevOps"));
  }
  return run_host_op(&HostOps::submit_review, "review submission", state, target, loaded, pending_id, summary, verdict,
                     attempt);
}

ForgeResult<void> run_review_submit(ForgeState& state, const PrTarget& target, const fs::path& data,
                                    ReviewVerdict verdict, std::string_view body,
                                    const std::optional<std::string>& reviewed_head) {
  if (target.account.readOnly) return std::unexpected(read_only_refusal());
  if (body.size() > kMaxCommentBytes) return std::unexpected(ForgeError::bad("the summary is too long (64 KB max)"));
  auto permit = lock_pr_review_action(state, target.key);
  if (!permit) return std::unexpected(permit.error());

  auto detail = cached_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  const fs::path drafts = data / "pr-review";
  const std::string key = target.key.canonical();
  auto found = find_outbox_entry(drafts, target.account.id, key, kReviewSummaryId);
  if (!found) return std::unexpected(found.error());
  std::optional<OutboxEntry> previous = *found;
  if (previous && previous->compensate) {
    auto removed = clear_compensation_mark(state, target, drafts, key, *previous);
    if (!removed) return std::unexpected(removed.error());
    if (*removed) {
      previous.reset();
    } else {
      previous->compensate.reset();
    }
  }
  if (verdict != ReviewVerdict::kComment && reviewed_head && *reviewed_head != detail->headSha) {
    return std::unexpected(
        ForgeError::stale("the pull request has new commits since you reviewed it; show the new changes first"));
  }

  const uint64_t base_time = previous && previous->firstAttemptAt ? *previous->firstAttemptAt : now_ms();
  SummaryAttempt attempt{.notBefore = summary_not_before(base_time),
                         .draftFloor = previous ? previous->draftFloor : std::nullopt,
                         .attemptedBodies = previous ? previous->attemptedBodies : std::vector<std::string>{},
                         .refId = previous ? previous->refId : std::nullopt,
                         .uncertain = previous && previous->uncertain};
  std::vector<std::string> bodies = attempt.attemptedBodies;

  auto review = load_review_state(state, target);
  if (!review) return std::unexpected(review.error());
  bool may_be_empty = verdict == ReviewVerdict::kApprove || verdict == ReviewVerdict::kApproveWithSuggestions;
  if (review->pendingCount == 0 && is_blank(body) && !may_be_empty && !attempt.refId && !attempt.uncertain) {
    return std::unexpected(ForgeError::bad("write a summary or add comments first"));
  }
  if (!is_blank(body)) drop_attempted_body(bodies, body);
  std::optional<std::string> mark;
  if (host_ops(target.account.kind).withdraw_unreviewed_approval && verdict == ReviewVerdict::kApprove) {
    SummaryState pending{.body = std::string(body),
                         .headSha = detail->headSha,
                         .previous = previous,
                         .firstAttemptAt = base_time,
                         .attemptedBodies = bodies};
    auto written = write_approval_mark(state, target, drafts, key, pending, attempt);
    if (!written) return std::unexpected(written.error());
    mark = *written;
  }

  LoadedPull loaded{detail->headSha, detail->nodeId};
  auto submitted = submit_review(state, target, loaded, review->pendingId, body, verdict, attempt);
  update_account_health(state, target, submitted ? nullptr : &submitted.error());

  ForgeError failure;
  if (submitted) {
    record_reviewed_head(data, target.account.id, key, reviewed_head.value_or(detail->headSha),
                         static_cast<int64_t>(now_ms()));
    if (!attempt.alreadyPublished) {
      (void)remove_outbox_entry(drafts, target.account.id, key, kReviewSummaryId);
      return {};
    }
    failure = ForgeError::bad(
        "the review was submitted, but the summary had already been published before your last edit; the edited "
        "text is kept here");
  } else {
    failure = submitted.error();
  }
  bool network = failure.kind == ForgeErrorKind::kNetwork;
  // An approval that may stand on unreviewed commits keeps its mark, so that the next run withdraws it.
  if (!is_blank(body) || attempt.refId || network || attempt.compensate) {
    SummaryState summary{.body = std::string(body),
                         .headSha = detail->headSha,
                         .previous = previous,
                         .firstAttemptAt = base_time,
                         .attemptedBodies = bodies};
    auto entry = new_review_summary_outbox_entry(summary, forge_error_display(failure), network, attempt,
                                                 attempt.compensate, now_ms());
    (void)outbox_add_comment(target.config_dir, drafts, key, entry, target.account.id);
  } else if (mark) {
    (void)remove_outbox_entry(drafts, target.account.id, key, kReviewSummaryId);
  }
  return std::unexpected(std::move(failure));
}

ForgeResult<void> discard_pending_review(ForgeState& state, const PrTarget& target) {
  if (target.account.readOnly) return std::unexpected(read_only_refusal());
  auto permit = lock_pr_review_action(state, target.key);
  if (!permit) return std::unexpected(permit.error());
  auto review = load_review_state(state, target);
  if (!review) return std::unexpected(review.error());
  return run_host_op(&HostOps::discard_review, "discarding reviews", state, target, review->pendingId);
}

void add_review_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_review_get", pr_review_get));
  table.push_back(state_command(state, "pr_review_discard", pr_review_discard));
  table.push_back(state_command(state, "pr_review_submit", pr_review_submit));
}

}  // namespace q7::forge
