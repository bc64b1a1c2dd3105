// GitLab's inbox road: the open merge requests that ask for the user's review and the user's own, placed into
// the five sections (each placed item counts one towards its section's total).
#include <fmt/format.h>

#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {
namespace {

// The draft flag outranks the merge status, so a draft with requested changes still lands in
// drafts. Every status not named here gives approved, for example "mergeable" but also
// "ci_must_pass" or "conflict". The returned views point at string literals and stay valid after
// the call.
std::string_view gitlab_own_section(const PrSummary& summary, const Json& merge_request) {
  if (summary.draft) return "drafts";
  std::string status = json_str(merge_request, "/detailed_merge_status");
  if (status == "requested_changes") return "returned";
  if (status == "not_approved" || status == "approvals_syncing") return "waiting";
  return "approved";
}

}  // namespace

ForgeResult<std::vector<InboxSection>> gitlab_load_inbox(ForgeState& state, const PrTarget& account,
                                                         const std::optional<std::vector<std::string>>& projects) {
  auto base = api_base_for_host(ForgeKind::kGitlab, account.account.host);
  if (!base) return std::unexpected(base.error());
  // Both lists ask for one page of 50, newest update first, and the project filter runs
  // afterwards, so a narrow filter can leave few items even when older ones would match. The login
  // is encoded because a reserved character in it would otherwise change the query.
  auto review = forge_get_json_cached(
      *state.http,
      fmt::format("{}/merge_requests?state=opened&scope=all&reviewer_username={}&per_page=50&order_by=updated_at",
                  *base, form_encode(account.account.login)),
      account.auth);
  if (!review) return std::unexpected(review.error());
  auto own = forge_get_json_cached(
      *state.http, *base + "/merge_requests?state=opened&scope=created_by_me&per_page=50&order_by=updated_at",
      account.auth);
  // Either list failing fails the whole inbox; sections filled from only one of them are never
  // returned.
  if (!own) return std::unexpected(own.error());
  auto sections = empty_inbox_sections();
  for (const auto& entry : json_array_or_empty(*review)) {
    auto summary = gitlab_parse_pr_summary(entry, account.account.host, account.account.id);
    if (summary && inbox_wants(projects, *summary)) place_in_section(sections, "needsReview", std::move(*summary));
  }
  for (const auto& entry : json_array_or_empty(*own)) {
    auto summary = gitlab_parse_pr_summary(entry, account.account.host, account.account.id);
    if (!summary || !inbox_wants(projects, *summary)) continue;
    // The section has to be chosen before the next line moves the summary away.
    std::string_view section = gitlab_own_section(*summary, entry);
    place_in_section(sections, section, std::move(*summary));
  }
  // Refused records are noted once per list: those of the review list under needsReview, those of
  // the own list all under waiting, although its readable items spread over several sections.
  note_refused_inbox_results(sections, "needsReview", account.account.host,
                             refused_records(json_array_or_empty(*review)));
  note_refused_inbox_results(sections, "waiting", account.account.host, refused_records(json_array_or_empty(*own)));
  return sections;
}

}  // namespace q7::forge
