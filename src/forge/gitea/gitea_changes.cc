// Gitea and Forgejo changes of a pull request's state and people: close and reopen, requested reviewers, and
// the assignees, which the host takes as one whole new list.
#include <fmt/format.h>

#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/label_readers_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {

WriteOutcome gitea_set_state(ForgeState& state, const PrTarget& target, StateChange change) {
  auto url = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return url.error();
  Json body = {{"state", change == StateChange::kClose ? "closed" : "open"}};
  return forge_send_write(*state.http,
                          ForgeRequest{.body = std::move(body), .method = "PATCH", .url = *url, .auth = &target.auth});
}

std::vector<std::string> gitea_new_assignees(const std::vector<Person>& current, const std::vector<std::string>& add,
                                             const std::vector<std::string>& remove) {
  auto same = [](std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); };
  auto among = [&](const std::vector<std::string>& names, std::string_view login) {
    return std::ranges::any_of(names, [&](const std::string& name) { return same(name, login); });
  };
  std::vector<std::string> out;
  for (const auto& person : current) {
    if (!among(remove, person.login)) out.push_back(person.login);
  }
  for (const auto& name : add) {
    if (!among(out, name)) out.push_back(name);
  }
  return out;
}

PeopleOutcomes gitea_set_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                                const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                const std::vector<Person>& assignees) {
  auto url = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return {url.error(), url.error()};
  if (role == PeopleRole::kAssignees) {
    WriteOutcome edited =
        forge_send_write(*state.http, {.body = Json{{"assignees", gitea_new_assignees(assignees, add, remove)}},
                                       .method = "PATCH",
                                       .url = *url,
                                       .auth = &target.auth});
    return {edited, edited};
  }
  auto send = [&](const char* method, const std::vector<std::string>& names) {
    return forge_send_write(*state.http, {.body = Json{{"reviewers", names}},
                                          .method = method,
                                          .url = *url + "/requested_reviewers",
                                          .auth = &target.auth});
  };
  PeopleOutcomes outcomes;
  if (!add.empty()) outcomes.added = send("POST", add);
  if (!remove.empty()) outcomes.removed = send("DELETE", remove);
  return outcomes;
}

}  // namespace q7::forge

namespace q7::forge {

namespace {

// The server caps each page at its own item limit whatever `limit` asks, so the rest come behind its next links.
ForgeResult<Json> gitea_every_page(ForgeState& state, const PrTarget& target, const std::string& first,
                                   std::string_view one, std::string_view many) {
  auto pages = forge_get_all_pages(*state.http, target.auth, first);
  if (!pages) return std::unexpected(pages.error());
  log_refused_elements(target.account.host, target, pages->refused, one, many);
  Json items = Json::array();
  for (auto& item : pages->items) items.push_back(std::move(item));
  return items;
}

}  // namespace

ForgeResult<LabelOptions> gitea_label_options(ForgeState& state, const PrTarget& target) {
  auto base = gitea_repo_url(target.account.host, target.key.project);
  if (!base) return std::unexpected(base.error());
  auto labels = gitea_every_page(state, target, *base + "/labels?limit=100", "label", "labels");
  if (!labels) return std::unexpected(labels.error());
  auto milestones =
      gitea_every_page(state, target, *base + "/milestones?state=open&limit=100", "milestone", "milestones");
  if (!milestones) return std::unexpected(milestones.error());
  LabelOptions options;
  options.labels = collect_labels(*labels);
  options.milestones = read_milestone_list(*milestones, "id");
  if (auto issue = forge_get_json(*state.http, fmt::format("{}/issues/{}", *base, target.key.number), target.auth)) {
    options.current = read_current_milestone(*issue, "id");
  }
  return options;
}

WriteOutcome gitea_set_labels(ForgeState& state, const PrTarget& target,
                              const std::optional<std::vector<std::string>>& labels, const MilestoneEdit& milestone) {
  auto base = gitea_repo_url(target.account.host, target.key.project);
  if (!base) return base.error();
  std::string issue = fmt::format("{}/issues/{}", *base, target.key.number);
  WriteOutcome outcome = WriteConfirmed{};
  if (labels) {
    auto known = gitea_every_page(state, target, *base + "/labels?limit=100", "label", "labels");
    if (!known) return known.error();
    Json ids = Json::array();
    for (const auto& name : *labels) {
      auto id = next_label_id(*known, name);
      if (!id) return id.error();
      ids.push_back(*id);
    }
    outcome = forge_send_write(
        *state.http,
        {.body = Json{{"labels", std::move(ids)}}, .method = "PUT", .url = issue + "/labels", .auth = &target.auth});
    if (!std::holds_alternative<WriteConfirmed>(outcome)) return outcome;
  }
  if (milestone.change) {
    auto id = parse_u64_text_or_zero(milestone.id);
    if (!id) return ForgeError::bad("invalid milestone");
    outcome = forge_send_write(
        *state.http, {.body = Json{{"milestone", *id}}, .method = "PATCH", .url = issue, .auth = &target.auth});
  }
  return outcome;
}

}  // namespace q7::forge

namespace q7::forge {

std::optional<std::string> gitea_last_review_commit(const std::vector<Json>& reviews, std::string_view login) {
  std::optional<std::pair<uint64_t, std::string>> chosen;
  for (const auto& review : reviews) {
    if (ascii_lower(json_str(review, "/user/login")) != ascii_lower(login)) continue;
    if (json_str(review, "/state") == "PENDING") continue;
    auto at = json_opt_str(review, "/submitted_at");
    auto when = at ? parse_timestamp_ms(*at) : std::nullopt;
    if (!when) continue;
    if (!chosen || *when > chosen->first) chosen = std::pair{*when, json_str(review, "/commit_id")};
  }
  if (!chosen) return std::nullopt;
  return chosen->second;
}

ForgeResult<TextEditRoad> gitea_text_edit(const PrTarget& target) {
  auto url = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return std::unexpected(url.error());
  return TextEditRoad{.url = std::move(*url)};
}

ForgeResult<std::string> gitea_review_requests_at(const PrTarget& target) {
  return gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
}

}  // namespace q7::forge
