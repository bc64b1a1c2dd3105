// GitLab search of a project's issues and merge requests for linking: by number (iid) or by title.
#include <fmt/format.h>

#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {

// Rewrites "opened" to "open" and passes other states on, so a merge request can still come back
// as "merged". An item that is no object or has no iid gives nothing, and the search leaves it
// out.
std::optional<IssueRef> gitlab_read_issue_item(const Json& item, bool is_pr) {
  if (!item.is_object()) return std::nullopt;
  auto iid = json_u64_at(item, "/iid");
  if (!iid) return std::nullopt;
  std::string state = json_str(item, "/state");
  return IssueRef{
      .number = *iid, .title = json_str(item, "/title"), .state = state == "opened" ? "open" : state, .isPr = is_pr};
}

ForgeResult<std::vector<IssueRef>> gitlab_search_items(ForgeState& state, const PrTarget& target,
                                                       std::string_view query) {
  auto project = gitlab_project_url(target.account.host, target.key.project);
  if (!project) return std::unexpected(project.error());
  // Leading '#' signs are dropped for the number test only. "#42" asks for iids[]=42, while "#fix"
  // or "42abc" becomes a title search with the query as typed, '#' included.
  std::string_view rest = query;
  while (rest.starts_with('#')) rest.remove_prefix(1);
  bool number = !rest.empty() && std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; });
  std::string pairs =
      number ? form_encode("iids[]") + "=" + form_encode(rest) : "search=" + form_encode(query) + "&in=title";
  std::vector<IssueRef> hits;
  // Issues come first, then merge requests, with up to six asked for from each. GitLab numbers the
  // two separately, so "42" can give two hits that only isPr tells apart. An error on the second
  // request also drops the issues already found.
  for (auto [list, is_pr] : {std::pair{"issues", false}, std::pair{"merge_requests", true}}) {
    auto answer = forge_get_json(
        *state.http, fmt::format("{}/{}?{}&per_page=6&order_by=updated_at", *project, list, pairs), target.auth);
    if (!answer) return std::unexpected(answer.error());
    // An answer that is not a list counts as no hits, and the other kind is still searched.
    if (!answer->is_array()) continue;
    for (const auto& item : *answer) {
      if (auto hit = gitlab_read_issue_item(item, is_pr)) hits.push_back(std::move(*hit));
    }
  }
  return hits;
}

}  // namespace q7::forge

namespace q7::forge {

// Turns GitLab's user objects into objects with login and, when present, avatar_url, and keeps the
// server's order.
ForgeResult<Json> gitlab_people_candidates(ForgeState& state, const PrTarget& target, std::string_view query) {
  auto project = gitlab_project_url(target.account.host, target.key.project);
  if (!project) return std::unexpected(project.error());
  auto answer = forge_get_json(*state.http, fmt::format("{}/users?per_page=20&search={}", *project, form_encode(query)),
                               target.auth);
  if (!answer) return std::unexpected(answer.error());
  Json out = Json::array();
  for (const Json& item : json_array_or_empty(*answer)) {
    // An element that is not an object is passed on as it is, for the search to leave out and count.
    if (!item.is_object()) {
      out.push_back(item);
      continue;
    }
    // Through this parser, a user object without a username appears as "ghost" and is not dropped.
    Person person = gitlab_parse_person(item);
    Json user = {{"login", person.login}};
    if (person.avatarUrl) user["avatar_url"] = *person.avatarUrl;
    out.push_back(std::move(user));
  }
  return out;
}

}  // namespace q7::forge
