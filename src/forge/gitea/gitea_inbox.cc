// The inbox road of Gitea and Forgejo: the open pull requests that ask for the user's review and the user's own,
// placed into the five sections (each placed item counts one towards its section's total).
#include <fmt/format.h>

#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

// Branch names and head commits of the placed items, from the open pull requests of their first ten projects.
void fill_gitea_heads(ForgeState& state, const PrTarget& account, std::vector<InboxSection>& sections) {
  std::vector<std::string> projects;
  for (const auto& section : sections) {
    for (const auto& item : section.items) {
      // Each project is kept once, in order of first appearance, so the cut to ten below favours
      // the sections that come first.
      if (std::ranges::find(projects, item.project) == projects.end()) projects.push_back(item.project);
    }
  }
  if (projects.size() > 10) projects.resize(10);
  std::map<std::string, PrSummary> heads;
  for (const auto& project : projects) {
    // The project text is checked by building a whole pull-request key around it; the number 1
    // only completes the form, and just key->project is used afterwards.
    auto key = parse_pr_key(fmt::format("{}/{}#1", account.account.host, project));
    if (!key) continue;
    auto repo = gitea_repo_url(account.account.host, key->project);
    if (!repo) continue;
    auto answer = forge_get_json_cached(*state.http, *repo + "/pulls?state=open&limit=50", account.auth);
    // A failed read skips this project alone. Its items stay in the inbox without the added branch
    // details.
    if (!answer) continue;
    for (const auto& pull : json_array_or_empty(*answer)) {
      if (auto summary = gitea_parse_pr_summary(pull, account.account.host, account.account.id)) {
        heads.insert_or_assign(summary->key, std::move(*summary));
      }
    }
  }
  // Items are matched by key. One that is not in the map, for example because it lies beyond its
  // project's first 50 open pull requests, keeps the fields it had.
  for (auto& section : sections) {
    for (auto& item : section.items) {
      auto found = heads.find(item.key);
      if (found == heads.end()) continue;
      item.headRef = found->second.headRef;
      item.baseRef = found->second.baseRef;
      item.headSha = found->second.headSha;
    }
  }
}

}  // namespace

// Runs two searches across repositories and places their results, then adds the head details. Both
// searches must succeed, since a failure of either ends the call with an error; the later reads
// for heads may fail without harm.
ForgeResult<std::vector<InboxSection>> gitea_load_inbox(ForgeState& state, const PrTarget& account,
                                                        const std::optional<std::vector<std::string>>& projects) {
  auto base = api_base_for_host(ForgeKind::kGitea, account.account.host);
  if (!base) return std::unexpected(base.error());
  auto review = forge_get_json_cached(
      *state.http, *base + "/repos/issues/search?type=pulls&state=open&review_requested=true&limit=50", account.auth);
  if (!review) return std::unexpected(review.error());
  auto own = forge_get_json_cached(
      *state.http, *base + "/repos/issues/search?type=pulls&state=open&created=true&limit=50", account.auth);
  if (!own) return std::unexpected(own.error());
  auto sections = empty_inbox_sections();
  for (const auto& entry : json_array_or_empty(*review)) {
    auto summary = gitea_parse_issue_pr_summary(entry, account.account.host, account.account.id);
    // The project filter runs before placing, so unwanted pull requests neither count towards a
    // total nor take one of the ten project places.
    if (summary && inbox_wants(projects, *summary)) place_in_section(sections, "needsReview", std::move(*summary));
  }
  for (const auto& entry : json_array_or_empty(*own)) {
    auto summary = gitea_parse_issue_pr_summary(entry, account.account.host, account.account.id);
    if (!summary || !inbox_wants(projects, *summary)) continue;
    // Read before the call below, which moves the summary away in the same expression that chooses
    // the section.
    bool draft = summary->draft;
    place_in_section(sections, draft ? "drafts" : "waiting", std::move(*summary));
  }
  note_refused_inbox_results(sections, "needsReview", account.account.host,
                             refused_records(json_array_or_empty(*review)));
  // Entries that were refused in the user's own search are noted under "waiting" as a whole, while
  // readable ones are divided between "drafts" and "waiting".
  note_refused_inbox_results(sections, "waiting", account.account.host, refused_records(json_array_or_empty(*own)));
  // Has to come after both placements, because it takes its projects and items from the filled
  // sections.
  fill_gitea_heads(state, account, sections);
  return sections;
}

}  // namespace q7::forge
