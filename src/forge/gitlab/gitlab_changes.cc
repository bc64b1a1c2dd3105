// GitLab changes of a merge request's state and people: REST for close and reopen, GraphQL mutations (matched
// by operation name) for draft, ready, assignees and reviewers.
#include <fmt/format.h>

#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {
namespace {

// Changes a merge request's state, people, labels and milestone, and tells where its text is
// edited. Draft state and people go through gitlab_graphql_mutation, whose result
// gitlab_mutation_outcome turns into confirmed, unknown or refused. Close, reopen, labels and
// milestone are REST writes to the merge request's own address. Draft and ready share one mutation
// with a boolean.
constexpr std::string_view kSetDraftMutation =
    "mutation($p: ID!, $i: String!, $d: Boolean!) { mergeRequestSetDraft(input: {projectPath: $p, iid: $i, draft: "
    "$d}) { errors mergeRequest { draft } } }";

// A transient GraphQL error or a lost answer leaves the outcome open; every other error is final.
WriteOutcome gitlab_mutation_outcome(const ForgeResult<Json>& payload) {
  if (payload) return WriteConfirmed{};
  ForgeError error = graphql_error_to_refusal(payload.error());
  // After a network error the change may or may not have reached GitLab, so it must not be
  // reported as refused.
  if (error.kind == ForgeErrorKind::kNetwork) return WriteUnknown{error.message};
  return error;
}

}  // namespace

// GitLab can refuse at two levels, in the answer's top-level errors or in the errors of the
// operation's payload; both are turned into an error here. `operation` must be the name of the
// mutation's field, since the payload is looked up under it.
ForgeResult<Json> gitlab_graphql_mutation(ForgeState& state, const PrTarget& target, std::string_view mutation,
                                          Json variables, std::string_view operation) {
  Json body = {{"query", mutation}, {"variables", std::move(variables)}};
  auto answer =
      forge_post_json(*state.http, host_origin(target.account.host) + "/api/graphql", target.auth, std::move(body));
  if (!answer) return std::unexpected(answer.error());
  auto refusal = [&](const Json* errors) -> std::optional<ForgeError> {
    auto text = forge_error_text(errors);
    // An errors list without text is no refusal: GitLab sends an empty one in the payload of a
    // mutation that worked.
    if (!text || text->empty()) return std::nullopt;
    return ForgeError::bad(remove_secrets_then_cut(std::move(*text), target.auth.secrets()));
  };
  // Checked before the payload, which may be missing when the whole query was rejected.
  if (auto refused = refusal(json_find(*answer, "/errors"))) return std::unexpected(std::move(*refused));
  const Json* payload = json_find(*answer, fmt::format("/data/{}", operation));
  if (payload == nullptr) return Json(nullptr);
  if (auto refused = refusal(json_find(*payload, "/errors"))) return std::unexpected(std::move(*refused));
  return *payload;
}

WriteOutcome gitlab_set_state(ForgeState& state, const PrTarget& target, StateChange change) {
  if (change == StateChange::kDraft || change == StateChange::kReady) {
    // The mutation declares the merge request number as String!, so it is sent as text, 7 as "7".
    Json variables = {
        {"p", target.key.project}, {"i", std::to_string(target.key.number)}, {"d", change == StateChange::kDraft}};
    return gitlab_mutation_outcome(
        gitlab_graphql_mutation(state, target, kSetDraftMutation, std::move(variables), "mergeRequestSetDraft"));
  }
  auto url = gitlab_merge_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return url.error();
  // Draft and ready have returned above, so whatever is not a close is sent as a reopen.
  Json body = {{"state_event", change == StateChange::kClose ? "close" : "reopen"}};
  return forge_send_write(*state.http,
                          ForgeRequest{.body = std::move(body), .method = "PUT", .url = *url, .auth = &target.auth});
}

// Doubled braces are fmt's escape for a single one; only the two {} are filled, with the
// mutation's name and its list argument. For reviewers that gives mergeRequestSetReviewers with
// reviewerUsernames: $u.
std::string gitlab_people_mutation(PeopleRole role) {
  bool reviewers = role == PeopleRole::kReviewers;
  return fmt::format(
      "mutation($p: ID!, $i: String!, $u: [String!]!, $m: MutationOperationMode) {{ {}(input: {{projectPath: $p, "
      "iid: $i, {}: $u, operationMode: $m}}) {{ errors }} }}",
      reviewers ? "mergeRequestSetReviewers" : "mergeRequestSetAssignees",
      reviewers ? "reviewerUsernames" : "assigneeUsernames");
}

PeopleOutcomes gitlab_set_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                                 const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  std::string mutation = gitlab_people_mutation(role);
  // Has to match the name that gitlab_people_mutation puts into the text for the same role, or the
  // payload is not found.
  std::string operation = role == PeopleRole::kReviewers ? "mergeRequestSetReviewers" : "mergeRequestSetAssignees";
  auto send = [&](const std::vector<std::string>& names, const char* mode) {
    Json variables = {{"p", target.key.project}, {"i", std::to_string(target.key.number)}, {"u", names}, {"m", mode}};
    return gitlab_mutation_outcome(gitlab_graphql_mutation(state, target, mutation, std::move(variables), operation));
  };
  PeopleOutcomes outcomes;
  // APPEND and REMOVE touch only the names given, so people whom someone else added meanwhile
  // stay. Each is a request of its own with its own outcome, and an empty list sends none.
  if (!add.empty()) outcomes.added = send(add, "APPEND");
  if (!remove.empty()) outcomes.removed = send(remove, "REMOVE");
  return outcomes;
}

}  // namespace q7::forge

namespace q7::forge {

// Adds to `refused` without resetting it, so the caller must start it at a known value. From
// "bug", 3, "ui" it returns the two strings and counts one refusal; a missing or non-array list
// returns nothing and counts nothing.
std::vector<std::string> next_label_text(const Json& merge_request, size_t& refused) {
  std::vector<std::string> out;
  const Json* labels = json_find(merge_request, "/labels");
  if (labels == nullptr || !labels->is_array()) return out;
  for (const auto& label : *labels) {
    if (label.is_string()) {
      out.push_back(label.get<std::string>());
    } else {
      ++refused;
    }
  }
  return out;
}

ForgeResult<LabelOptions> gitlab_label_options(ForgeState& state, const PrTarget& target) {
  auto base = gitlab_project_url(target.account.host, target.key.project);
  if (!base) return std::unexpected(base.error());
  return read_paged_label_options(state, target, *base, "active", gitlab_mr_url(target), "id");
}

// Labels and milestone travel in one PUT, so they have a single outcome, unlike GitHub's two
// steps. A key that is left out keeps its present value on GitLab.
WriteOutcome gitlab_set_labels(ForgeState& state, const PrTarget& target,
                               const std::optional<std::vector<std::string>>& labels, const MilestoneEdit& milestone) {
  auto mr = gitlab_mr_url(target);
  if (!mr) return mr.error();
  Json body = Json::object();
  if (labels) {
    std::string joined;
    // GitLab takes the labels as one text separated by commas and replaces the whole set: "bug"
    // and "ui" become "bug,ui".
    for (size_t i = 0; i < labels->size(); ++i) joined += (i == 0 ? "" : ",") + (*labels)[i];
    body["labels"] = joined;
  }
  if (milestone.change) {
    // No id becomes 0, which GitLab understands as removing the milestone. An id that does not
    // parse returns before the request, so the labels are not changed either.
    auto id = parse_u64_text_or_zero(milestone.id);
    if (!id) return ForgeError::bad("invalid milestone");
    body["milestone_id"] = *id;
  }
  return forge_send_write(*state.http, {.body = std::move(body), .method = "PUT", .url = *mr, .auth = &target.auth});
}

ForgeResult<TextEditRoad> gitlab_text_edit(const PrTarget& target) {
  auto url = gitlab_merge_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return std::unexpected(url.error());
  // GitLab calls the text `description` and edits it with PUT, so both are set explicitly.
  return TextEditRoad{.url = std::move(*url), .method = "PUT", .bodyKey = "description"};
}

}  // namespace q7::forge
