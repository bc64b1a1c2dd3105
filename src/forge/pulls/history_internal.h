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

#include "forge/core/decisions_internal.h"
#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

/// One element of GitHub's pull-request commit list (REST).
PrCommit read_github_commit(const Json& commit);
/// Compact array; every member always written, `author` as null when unknown.
std::string pr_commits_to_json(const std::vector<PrCommit>& commits);

/// GitHub's timeline nodes in answer order; a run of commits not interrupted by another event is one item.
std::vector<TimelineItem> read_github_timeline(const Json& nodes);
/// Compact array: `id`, `kind`, `actor` (null when unknown) and `at` always, the rest only when present.
std::string timeline_to_json(const std::vector<TimelineItem>& items);

/// The pull-request node of GitHub's checks query. `host` places the checks' links on or off the code host.
PrChecks github_parse_checks(std::string_view host, const Json& pull);
OrderedJson serialize_pr_checks(const PrChecks& checks);

/// The checks query, or the reduced one for servers that lack required-ness or workflows.
std::string github_checks_document(bool reduced);
std::string github_timeline_document();

ForgeResult<std::vector<PrCommit>> load_pr_commits(ForgeState& state, const PrTarget& target);
ForgeResult<std::vector<TimelineItem>> load_pr_timeline(ForgeState& state, const PrTarget& target);
ForgeResult<PrChecks> load_pr_checks(ForgeState& state, const PrTarget& target);

}  // namespace q7::forge
