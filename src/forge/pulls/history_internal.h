// A pull request's history and CI state from its code host: the commits it brings, its timeline of events
// (pushes, force pushes, reviews, review requests, draft changes, closing, reopening, merging), and the checks
// of its head commit with their overall verdict. The readers turn host answers into the common records and
// never fail; the loaders send the requests of the pull request's host (GitHub here; the kinds whose roads have
// not come yet answer "bad:not-supported: …").
//
// Threads: the readers and writers are pure; the loaders block on requests (call them off the main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

/// Compact array; every member always written, `author` as null when unknown.
std::string pr_commits_to_json(const std::vector<PrCommit>& commits);

/// Compact array: `id`, `kind`, `actor` (null when unknown) and `at` always, the rest only when present.
std::string timeline_to_json(const std::vector<TimelineItem>& items);

OrderedJson serialize_pr_checks(const PrChecks& checks);

ForgeResult<std::vector<PrCommit>> load_pr_commits(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<TimelineItem>> load_pr_timeline(ForgeState& state, const PrTarget& target);
ForgeResult<PrChecks> load_pr_checks(ForgeState& state, const PrTarget& target);

}  // namespace q7::forge
