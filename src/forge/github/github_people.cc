// GitHub's REST roads of a pull request's labels, milestone and people, of asking a reviewer again and of
// editing the title and description.
#include <fmt/format.h>

#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {

// Reads and writes a pull request's people, labels and milestone over REST, and builds the
// addresses for review requests and text edits. Each function builds its address from the target
// first and returns that error before it sends a request. GitHub treats a pull request as an issue
// for labels, milestone and assignees, so those writes go to an /issues/ address, while reviewers
// stay under /pulls/. The list of candidates ignores the role: the repository's assignable users
// serve for both.
ForgeResult<Json> github_people_candidates(ForgeState& state, const PrTarget& target, PeopleRole, std::string_view) {
  auto repo = github_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto pages = forge_get_all_pages(*state.http, target.auth, *repo + "/assignees?per_page=100");
  if (!pages) return std::unexpected(pages.error());
  log_refused_elements(target.account.host, target, pages->refused, "person", "people");
  Json people = Json::array();
  for (auto& item : pages->items) people.push_back(std::move(item));
  return people;
}

PeopleOutcomes github_set_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                                 const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                 const std::vector<Person>&, const std::vector<PrReviewer>&) {
  // Without an address neither request can be sent, so both halves get the error, even a half
  // whose list is empty.
  auto pull = github_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pull) return {pull.error(), pull.error()};
  std::string url = *pull;
  const char* body_key = "reviewers";
  if (role == PeopleRole::kAssignees) {
    // Searches from the end so that an owner or repository called "pulls" is left alone; 7 is the
    // length of "/pulls/". An address ending in /pulls/5 becomes /issues/5 and then
    // /issues/5/assignees. The part must be there, as replace throws when rfind finds nothing.
    url.replace(url.rfind("/pulls/"), 7, "/issues/");
    url += "/assignees";
    body_key = "assignees";
  } else {
    url += "/requested_reviewers";
  }
  auto send = [&](const char* method, const std::vector<std::string>& names) {
    return forge_send_write(*state.http,
                            {.body = Json{{body_key, names}}, .method = method, .url = url, .auth = &target.auth});
  };
  PeopleOutcomes outcomes;
  // The two requests are independent: a failed addition does not stop the removal, and each result
  // is reported on its own. An empty list sends nothing and leaves its outcome at the default.
  if (!add.empty()) outcomes.added = send("POST", add);
  if (!remove.empty()) outcomes.removed = send("DELETE", remove);
  return outcomes;
}

// The PUT replaces the whole label list, so `labels` must hold the full wanted set and not only
// the new ones. Without a value the labels are not touched.
WriteOutcome github_set_labels(ForgeState& state, const PrTarget& target,
                               const std::optional<std::vector<std::string>>& labels, const MilestoneEdit& milestone) {
  auto base = github_repo_url(target.account.host, target.key.project);
  if (!base) return base.error();
  std::string issue = fmt::format("{}/issues/{}", *base, target.key.number);
  if (labels) {
    WriteOutcome outcome = forge_send_write(
        *state.http,
        {.body = Json{{"labels", *labels}}, .method = "PUT", .url = issue + "/labels", .auth = &target.auth});
    // The milestone waits for labels the host did not confirm.
    if (!std::holds_alternative<WriteConfirmed>(outcome)) return outcome;
  }
  // Reached only when the labels were confirmed or not asked for, so with no milestone change
  // there is nothing left to send.
  if (!milestone.change) return WriteConfirmed{};
  // A null milestone clears it on GitHub. Otherwise the id text is turned into a JSON number, "12"
  // into 12.
  Json value = nullptr;
  if (milestone.id) {
    auto number = parse_u64_text(*milestone.id);
    if (!number) return ForgeError::bad("invalid milestone");
    value = *number;
  }
  return forge_send_write(*state.http,
                          {.body = Json{{"milestone", value}}, .method = "PATCH", .url = issue, .auth = &target.auth});
}

ForgeResult<LabelOptions> github_label_options(ForgeState& state, const PrTarget& target) {
  auto base = github_repo_url(target.account.host, target.key.project);
  if (!base) return std::unexpected(base.error());
  return read_paged_label_options(state, target, *base, "open", fmt::format("{}/issues/{}", *base, target.key.number),
                                  "number");
}

ForgeResult<std::string> github_review_requests_at(const PrTarget& target) {
  auto repo = github_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  return fmt::format("{}/pulls/{}", *repo, target.key.number);
}

// Sets the address alone, so the method and body key keep the defaults of TextEditRoad; GitLab's
// version overrides both.
ForgeResult<TextEditRoad> github_text_edit(const PrTarget& target) {
  auto url = github_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return std::unexpected(url.error());
  return TextEditRoad{.url = std::move(*url)};
}

}  // namespace q7::forge
