// Gitea and Forgejo search of a repository's issues and pull requests for linking.
#include <fmt/format.h>

#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {

// Yields nothing for an item that is not an object or has no readable number, since a link needs
// the number. Gitea lists pull requests among issues, so the pull_request field tells them apart:
// absent or null means a plain issue.
std::optional<IssueRef> gitea_read_issue_item(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto number = json_u64_at(item, "/number");
  if (!number) return std::nullopt;
  auto pull = item.find("pull_request");
  return IssueRef{.number = *number,
                  .title = json_str(item, "/title"),
                  .state = json_str(item, "/state"),
                  .isPr = pull != item.end() && !pull->is_null()};
}

// Drops leading '#' characters first, so "#42" is searched as "42". Text is encoded before it
// enters the query string, and state=all keeps closed items in the answer, capped at 10.
ForgeResult<std::vector<IssueRef>> gitea_search_items(ForgeState& state, const PrTarget& target,
                                                      std::string_view query) {
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  while (query.starts_with('#')) query.remove_prefix(1);
  auto answer = forge_get_json(
      *state.http, fmt::format("{}/issues?q={}&type=all&state=all&limit=10", *repo, form_encode(query)), target.auth);
  if (!answer) return std::unexpected(answer.error());
  std::vector<IssueRef> hits;
  // An answer that is not an array counts as no hits, not as an error.
  if (!answer->is_array()) return hits;
  for (const auto& item : *answer) {
    if (auto hit = gitea_read_issue_item(item)) hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace q7::forge

namespace q7::forge {

// Hands back the server's list as raw JSON, from the reviewers or the assignees endpoint. The
// caller gets an array on success, empty when the answer has another shape.
ForgeResult<Json> gitea_people_candidates(ForgeState& state, const PrTarget& target, bool reviewers) {
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto answer = forge_get_json(*state.http, *repo + (reviewers ? "/reviewers" : "/assignees"), target.auth);
  if (!answer) return std::unexpected(answer.error());
  return answer->is_array() ? std::move(*answer) : Json::array();
}

}  // namespace q7::forge
