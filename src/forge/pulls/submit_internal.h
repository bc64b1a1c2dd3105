// The end of a review: the user's pending review read and discarded (`pr_review_get`, `pr_review_discard`), and
// the verdict with its summary submitted (`pr_review_submit`).
//
// A submission can reach the host and still fail for the caller (the answer is lost). The summary is therefore
// kept in the review outbox as the entry "review-summary" while it is unconfirmed, with the texts tried and the
// time of the first try; the next run looks on the host for what that attempt made before it sends anything.
// Submission and discard of one pull request hold its review-action lock and refuse at once when it is taken.
// Each host's submission is its row of the host table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "forge/core/host_records.h"
#include "forge/core/outbox_internal.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

inline constexpr uint64_t kSummaryLookBackMs = 120000;
/// `first_attempt` less two minutes, but not below 0.
uint64_t summary_not_before(uint64_t first_attempt);

/// The stored summary entry that a failed submission leaves.
struct SummaryState {
  std::string body;
  std::string headSha;
  std::optional<OutboxEntry> previous;
  uint64_t firstAttemptAt = 0;
  std::vector<std::string> attemptedBodies;
};
/// A failed "review-summary" entry: attempts one more than before, `createdAt` kept, `updatedAt` = `now`.
OutboxEntry new_review_summary_outbox_entry(const SummaryState& summary, std::string error, bool uncertain,
                                            const SummaryAttempt& attempt, std::optional<std::string> compensate,
                                            uint64_t now);

/// Sends the verdict with the summary once, after looking for an earlier uncertain attempt's review.
ForgeResult<void> submit_review(ForgeState& state, const PrTarget& target, const LoadedPull& loaded,
                                const std::optional<std::string>& pending_id, std::string_view summary,
                                ReviewVerdict verdict, SummaryAttempt& attempt);

/// The whole submission: refusals, the review-action lock, the summary entry, the host, the reviewed head.
ForgeResult<void> run_review_submit(ForgeState& state, const PrTarget& target, const std::filesystem::path& data,
                                    ReviewVerdict verdict, std::string_view body,
                                    const std::optional<std::string>& reviewed_head);

/// Throws the user's pending review away on the host (under the review-action lock).
ForgeResult<void> discard_pending_review(ForgeState& state, const PrTarget& target);

/// `pr_review_get`, `pr_review_discard` and `pr_review_submit`.
void add_review_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
