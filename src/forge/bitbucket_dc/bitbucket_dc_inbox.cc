// The Bitbucket Data Center inbox: the first page of the server's dashboard for the pull requests the user
// reviews, then for those the user wrote.
#include <fmt/format.h>

#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

bool bbdc_inbox_passes(const std::optional<std::vector<std::string>>& projects, const PrSummary& summary) {
  // No filter lets every pull request pass, while an empty list lets none pass. Otherwise
  // "KEY/repo" and "key/Repo" count as the same project.
  if (!projects) return true;
  std::string wanted = ascii_lower(summary.project);
  return std::ranges::any_of(*projects, [&](const std::string& p) { return ascii_lower(p) == wanted; });
}

// The reviewer pass keeps only the pull requests the user has not yet given a verdict on.
std::optional<std::string_view> bbdc_inbox_section(std::string_view role, const Json& pull, const PrSummary& summary,
                                                   std::string_view login) {
  if (role == "REVIEWER") {
    if (const Json* reviewers = json_find(pull, "/reviewers"); reviewers != nullptr && reviewers->is_array()) {
      for (const auto& entry : *reviewers) {
        const Json* user = json_find(entry, "/user");
        if (user == nullptr || !bbdc_user_is(*user, login)) continue;
        // Any status other than "UNAPPROVED", such as "NEEDS_WORK", counts as a verdict and drops
        // the pull request. If the user is not among the reviewers, it stays in "needsReview",
        // since the server already chose it for this role.
        if (json_str(entry, "/status") != "UNAPPROVED") return std::nullopt;
        break;
      }
    }
    return "needsReview";
  }
  // Drafts are tested first, so an approved draft is listed under "drafts".
  if (summary.draft) return "drafts";
  if (summary.reviewDecision == "approved") return "approved";
  if (summary.reviewDecision == "changesRequested") return "returned";
  return "waiting";
}

}  // namespace

ForgeResult<std::vector<InboxSection>> bbdc_load_inbox(ForgeState& state, const PrTarget& account,
                                                       const std::optional<std::vector<std::string>>& projects) {
  auto base = bbdc_api_base(account.account.host, account.account.basePath);
  if (!base) return std::unexpected(base.error());
  auto sections = empty_inbox_sections();
  std::vector<std::string> seen;
  // The reviewer role must come first: a pull request returned for both roles then stays in
  // "needsReview", and `seen` keeps it out of the author pass.
  for (std::string_view role : {"REVIEWER", "AUTHOR"}) {
    auto pages = bbdc_get_all_pages(
        state, account.auth, fmt::format("{}/dashboard/pull-requests?role={}&state=OPEN&limit=50", *base, role), 1);
    if (!pages) return std::unexpected(pages.error());
    note_refused_inbox_results(sections, role == "REVIEWER" ? "needsReview" : "waiting", account.account.host,
                               pages->refused);
    for (const auto& pull : pages->items) {
      auto summary = bbdc_parse_pr_summary(pull, account.account.host, account.account.id);
      if (!summary || !bbdc_inbox_passes(projects, *summary)) continue;
      if (std::ranges::find(seen, summary->key) != seen.end()) continue;
      auto section_id = bbdc_inbox_section(role, pull, *summary, account.account.login);
      if (!section_id) continue;
      // The key is recorded only once a section is found, so a pull request dropped in the
      // reviewer pass can still be placed in the author pass. It must be copied before the summary
      // is moved below.
      seen.push_back(summary->key);
      // The iterator is used without an end check, so each id bbdc_inbox_section returns must
      // exist in empty_inbox_sections.
      auto section = std::ranges::find(sections, *section_id, &InboxSection::id);
      section->items.push_back(std::move(*summary));
      section->total += 1;
      // Only sections that received an item from a cut-short page are marked.
      if (pages->truncated) section->truncated = true;
    }
  }
  return sections;
}

}  // namespace q7::forge
