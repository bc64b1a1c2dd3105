// Bitbucket Data Center changes: the decline and reopen with the pull request's version (asked again once when
// another change got in between), and reviewers (added and removed one at a time, looked up by name).
#include <fmt/format.h>

#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// The user search asks for every page; this keeps a runaway server from being read forever.
constexpr uint32_t kBbdcPeoplePages = 20;

struct BbdcVersioned {
  std::string head;
  uint64_t version = 0;
};

ForgeResult<BbdcVersioned> bbdc_read_version(ForgeState& state, const PrTarget& target, const std::string& pr) {
  auto pull = forge_get_json(*state.http, pr, target.auth);
  if (!pull) return std::unexpected(pull.error());
  return BbdcVersioned{.head = json_str(*pull, "/fromRef/latestCommit"),
                       .version = json_u64_at(*pull, "/version").value_or(0)};
}

}  // namespace

WriteOutcome bbdc_set_state(ForgeState& state, const PrTarget& target, StateChange change) {
  if (change != StateChange::kClose && change != StateChange::kReopen) {
    return ForgeError::bad("not-supported: This code host does not support that here");
  }
  const char* action = change == StateChange::kClose ? "decline" : "reopen";
  auto pr = bbdc_pr_url(target);
  if (!pr) return pr.error();
  auto first = bbdc_read_version(state, target, *pr);
  if (!first) return first.error();
  uint64_t version = first->version;
  for (int attempt = 1;; ++attempt) {
    auto answer = forge_execute(*state.http, {.body = Json::object(),
                                              .method = "POST",
                                              .url = fmt::format("{}/{}?version={}", *pr, action, version),
                                              .auth = &target.auth});
    if (!answer) {
      if (answer.error().kind == ForgeErrorKind::kNetwork) return WriteUnknown{answer.error().message};
      return answer.error();
    }
    uint16_t status = answer->status;
    if (status == 409 && attempt == 1) {
      auto again = bbdc_read_version(state, target, *pr);
      if (!again) return again.error();
      if (again->head != first->head) return ForgeError::stale("the pull request has new commits; reload first");
      version = again->version;
      continue;
    }
    if (status == 409 || status == 400) {
      ForgeError error = forge_error_from_response(status, answer->headers, answer->body, target.auth.secrets());
      return ForgeError::bad(error_message_without_kind(error));
    }
    if (status >= 500) return WriteUnknown{fmt::format("HTTP {}", status)};
    auto checked = forge_check_status_redacted(std::move(*answer), target.auth);
    if (!checked) return checked.error();
    return WriteConfirmed{};
  }
}

PeopleOutcomes bbdc_set_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                               const std::vector<std::string>& add, const std::vector<std::string>& remove,
                               const std::vector<PrReviewer>& reviewers) {
  if (role == PeopleRole::kAssignees) {
    ForgeError refused = ForgeError::bad("not-supported: assignees are not available here");
    return {refused, refused};
  }
  auto pr = bbdc_pr_url(target);
  if (!pr) return {pr.error(), pr.error()};
  PeopleOutcomes outcomes;
  for (const auto& name : add) {
    auto user = bbdc_get_user(state, target, name);
    if (!user) {
      outcomes.added = user.error();
      break;
    }
    outcomes.added = forge_send_write(*state.http, {.body = Json{{"user", {{"name", *user}}}, {"role", "REVIEWER"}},
                                                    .method = "POST",
                                                    .url = *pr + "/participants",
                                                    .auth = &target.auth});
    if (!std::holds_alternative<WriteConfirmed>(outcomes.added)) break;
  }
  for (const auto& name : remove) {
    bool pending = std::ranges::any_of(reviewers, [&](const PrReviewer& r) {
      return r.state == "pending" && ascii_lower(r.user.login) == ascii_lower(name);
    });
    if (!pending) {
      outcomes.removed = ForgeError::bad(name + " has already reviewed; only pending reviewers can be removed");
      break;
    }
    outcomes.removed = forge_send_write(
        *state.http,
        {.method = "DELETE", .url = *pr + "/participants/" + encode_url_segment(name), .auth = &target.auth});
    if (!std::holds_alternative<WriteConfirmed>(outcomes.removed)) break;
  }
  return outcomes;
}

ForgeResult<Json> bbdc_people_candidates(ForgeState& state, const PrTarget& target, PeopleRole role,
                                         std::string_view query) {
  if (role == PeopleRole::kAssignees)
    return std::unexpected(ForgeError::bad("not-supported: assignees are not available here"));
  auto base = bbdc_api_base(target.account.host, target.account.basePath);
  if (!base) return std::unexpected(base.error());
  auto url = fmt::format("{}/users?filter={}&limit=25", *base, encode_url_segment(trim_unicode_space(query)));
  auto pages = bbdc_get_all_pages(state, target.auth, url, kBbdcPeoplePages);
  if (!pages) return std::unexpected(pages.error());
  log_refused_elements(target.account.host, target, pages->refused, "person", "people");
  Json people = Json::array();
  for (const auto& user : pages->items) {
    if (json_str(user, "/type") == "SERVICE") continue;
    people.push_back({{"login", bbdc_parse_person(user).login}});
  }
  return people;
}

}  // namespace q7::forge
