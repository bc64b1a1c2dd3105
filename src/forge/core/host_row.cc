#include "forge/core/host_row.h"

#include <fmt/format.h>

#include "forge/core/hostinfo_internal.h"
#include "forge/core/http_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {

// The posted comment shows among the conversations of the head.
ForgeResult<std::vector<PrThread>> posted_in_conversations(ForgeState& state, const PrTarget& target,
                                                           const std::optional<std::string>& head, uint64_t) {
  return load_pr_threads(state, target, head);
}

// Hosts whose people q7 does not edit say so themselves.
ForgeError people_not_editable() { return ForgeError::bad("not-supported: people editing is not available here"); }

ForgeResult<Json> people_not_searchable(ForgeState&, const PrTarget&, PeopleRole, std::string_view) {
  return std::unexpected(people_not_editable());
}

PeopleOutcomes people_not_changed(ForgeState&, const PrTarget&, PeopleRole, const std::vector<std::string>&,
                                  const std::vector<std::string>&, const std::vector<Person>&,
                                  const std::vector<PrReviewer>&) {
  return {people_not_editable(), people_not_editable()};
}

ForgeResult<TextEditRoad> text_edited_on_the_web(const PrTarget&) {
  return std::unexpected(ForgeError::bad("not-supported: edit the description on the web here"));
}

// Hosts that keep no pending review: none to read, none to discard.
ForgeResult<ReviewState> no_pending_review(ForgeState&, const PrTarget&) { return ReviewState{}; }

ForgeResult<void> nothing_to_discard(ForgeState&, const PrTarget&, const std::optional<std::string>&) { return {}; }

// Changes seen by a conditional read of the pull request.
bool changed_at_head_sha(const SinceArg& since, const Json& pull) {
  return pr_changed_since(since, pull, "/updated_at", "/head/sha");
}

MergeReadiness merge_blocked_by_host(std::string_view message) {
  MergeReadiness info;
  info.state = "blocked";
  info.reasons.push_back(new_merge_reason("host", message));
  return info;
}

std::optional<std::string> merge_host_message(std::string_view body, std::span<const std::string> secrets) {
  auto reason = forge_error_reason(body);
  if (!reason) return std::nullopt;
  return remove_secrets_then_cut(std::move(*reason), secrets, kHostMessageCut);
}

std::optional<ForgeError> parse_merge_failure(bool unauthorized_is_scope, uint16_t status, std::string_view body,
                                              std::span<const std::string> secrets) {
  if (status >= 500) return std::nullopt;
  auto message = merge_host_message(body, secrets);
  auto or_text = [&](std::string_view fallback) { return message ? *message : std::string(fallback); };
  switch (status) {
    case 400:
    case 422:
      return ForgeError::bad(or_text("The code host refused to merge"));
    case 401:
      if (unauthorized_is_scope) return ForgeError::scope(or_text("You don't have permission to merge"));
      return ForgeError::auth(or_text("The sign-in expired"));
    case 403:
      return ForgeError::scope(or_text("You don't have permission to merge"));
    case 404:
      return ForgeError::notfound(or_text("Pull request not found"));
    case 405:
      return ForgeError::bad("not-mergeable: " + or_text("The code host refused to merge"));
    case 406:
      return ForgeError::bad("conflicts: " + or_text("The branch cannot be merged"));
    case 409:
      return ForgeError::stale("head-moved: " + or_text("The pull request changed since you reviewed it"));
    default:
      return ForgeError::bad(fmt::format("HTTP {}: {}", status, or_text("unexpected answer")));
  }
}

ForgeResult<bool> pull_changed_at(ForgeState& state, const PrTarget& target, const ForgeResult<std::string>& url,
                                  const std::optional<SinceArg>& since, bool (*changed)(const SinceArg&, const Json&)) {
  if (!url) return std::unexpected(url.error());
  auto answer = forge_get_cached(*state.http, *url, target.auth);
  if (!answer) return std::unexpected(answer.error());
  if (!since) return std::holds_alternative<ForgeResponse>(*answer);
  auto json = parse_cached_answer_json(*answer);
  if (!json) return std::unexpected(json.error());
  return changed(*since, *json);
}

ForgeResult<NumberAndPage> read_created_number(const Json& answer, const char* number_key, const char* link_key) {
  const Json number = answer.is_object() ? answer.value(number_key, Json()) : Json();
  if (!number.is_number_unsigned() && !(number.is_number_integer() && number.get<int64_t>() >= 0)) {
    return std::unexpected(ForgeError::network("unexpected response: no number"));
  }
  const Json link = answer.value(link_key, Json());
  return std::pair{number.get<uint64_t>(), link.is_string() ? link.get<std::string>() : std::string()};
}

ForgeResult<std::optional<NumberAndPage>> created_in_first_list_page(ForgeState& state, const PrTarget& target,
                                                                     const NewPull& pull) {
  auto page = list_pull_requests(state, target, {.project = target.key.project});
  if (!page) return std::nullopt;
  for (const PrSummary& listed : page->items) {
    if (listed.headRef == pull.head_branch) return NumberAndPage{listed.number, listed.url};
  }
  return std::nullopt;
}

}  // namespace q7::forge
