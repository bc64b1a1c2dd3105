// The GitLab merge-request detail: the merge request and its approvals.
#include <fmt/format.h>

#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {
namespace {

// Translates GitLab's reviewer state. A missing or unlisted state, such as "unreviewed", counts as
// "pending".
std::string reviewer_state(const Json& reviewer) {
  auto state = json_opt_str(reviewer, "/state");
  if (state == "approved") return "approved";
  if (state == "reviewed") return "commented";
  if (state == "requested_changes") return "changesRequested";
  return "pending";
}

// Approvers first, then the reviewers not yet listed; elements of either list that are no objects are counted
// in `refused` instead.
std::vector<PrReviewer> merged_reviewers(const Json& merge_request, const Json& approvals, size_t& refused) {
  std::vector<PrReviewer> out;
  for (const Json* item : json_records(json_member(approvals, "approved_by"), refused)) {
    // A record without a "user" is skipped here and is not added to `refused`, which counts only
    // elements that are no objects.
    if (auto user = gitlab_next_approver(*item)) out.push_back({*user, "approved"});
  }
  for (const Json* item : json_records(json_member(merge_request, "reviewers"), refused)) {
    Person user = gitlab_parse_person(*item);
    // Logins are compared against everything gathered so far, so an approver keeps "approved"
    // whatever the reviewer list says, and a reviewer listed twice appears once. The test must run
    // before `user` is moved from.
    bool listed = std::ranges::any_of(out, [&](const PrReviewer& r) { return r.user.login == user.login; });
    if (!listed) out.push_back({std::move(user), reviewer_state(*item)});
  }
  return out;
}

// Folds GitLab's detailed status into four values. A status not named here, such as "not_approved"
// or "draft_status", ends as "blocked".
std::string mergeable_of(const Json& merge_request) {
  std::string status = json_str(merge_request, "/detailed_merge_status");
  // A missing status has to be caught first, or it would fall through to "blocked".
  if (status.empty()) return "unknown";
  if (status == "mergeable") return "clean";
  if (status == "conflict" || status == "need_rebase" || status == "broken_status") return "conflicts";
  if (status == "checking" || status == "unchecked" || status == "preparing") return "unknown";
  return "blocked";
}

// Keeps "absent or not a boolean" apart from false, so that callers can choose their own fallback.
std::optional<bool> bool_at(const Json& object, const char* pointer) {
  const Json* value = json_find(object, pointer);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A missing, fractional or negative id gives nullopt, which the caller treats as an unknown
// project.
std::optional<int64_t> project_id(const Json& object, const char* pointer) {
  const Json* value = json_find(object, pointer);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (!value->is_number_unsigned() && value->get<int64_t>() < 0) return std::nullopt;
  return value->get<int64_t>();
}

}  // namespace

// A null pointer or a value that is no array gives an empty list. Elements are passed to `read`
// unchecked, so `read` must cope with any JSON value.
std::vector<Person> collect_people(const Json* items, Person (*read)(const Json&)) {
  std::vector<Person> out;
  if (items == nullptr || !items->is_array()) return out;
  for (const auto& item : *items) out.push_back(read(item));
  return out;
}

// Each approval record wraps the person in a "user" object, which is unpacked here. A record of
// another shape gives nullopt.
std::optional<Person> gitlab_next_approver(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto user = item.find("user");
  if (user == item.end()) return std::nullopt;
  return gitlab_parse_person(*user);
}

// Builds the detail from two documents already read, without any request. `approvals` may be null
// JSON, in which case the fields that depend on it take their fallbacks. `refused` may be a null
// pointer; otherwise the count is added to it, so the caller must initialise it.
ForgeResult<PrDetail> gitlab_read_detail(const Json& merge_request, const Json& approvals, std::string_view host,
                                         std::string_view account_id, std::string_view viewer_login, size_t* refused) {
  auto summary = gitlab_parse_pr_summary(merge_request, host, account_id);
  // An unreadable summary is the only failure. Other missing fields leave empty or default values.
  if (!summary) return std::unexpected(ForgeError::network("unexpected merge request shape"));
  PrDetail d;
  d.summary = std::move(*summary);
  // The approval flag only fills a gap: a decision already found in the summary stays. An absent
  // flag compares unequal to true and changes nothing.
  if (bool_at(approvals, "/approved") == true && !d.summary.reviewDecision) d.summary.reviewDecision = "approved";
  size_t reviewers_out = 0;
  d.reviewers = merged_reviewers(merge_request, approvals, reviewers_out);
  d.mergeable = mergeable_of(merge_request);
  bool is_author = d.summary.author.login == viewer_login;
  d.body = json_str(merge_request, "/description");
  d.baseSha = json_str(merge_request, "/diff_refs/base_sha");
  d.headSha = json_str(merge_request, "/diff_refs/head_sha");
  d.startSha = json_opt_str(merge_request, "/diff_refs/start_sha");
  d.assignees = collect_people(json_find(merge_request, "/assignees"), gitlab_parse_person);
  size_t labels_out = 0;
  for (auto& name : next_label_text(merge_request, labels_out)) d.labels.push_back({std::move(name), std::nullopt});
  d.refused = {.reviewers = reviewers_out, .labels = labels_out};
  if (refused != nullptr) *refused += reviewers_out + labels_out;
  // Kept as an optional because it is used twice below, and an absent value must count as "no"
  // both times.
  auto can_merge = bool_at(merge_request, "/user/can_merge");
  // The host's own answer on approving wins. Without one, everybody but the author is assumed able
  // to approve. Updating is open to the author and to whoever can merge.
  d.viewer = {.canComment = true,
              .canApprove = bool_at(approvals, "/user_can_approve").value_or(!is_author),
              .canMerge = can_merge.value_or(false),
              .isAuthor = is_author,
              .canUpdate = is_author || can_merge == true};
  d.capabilities = host_capabilities(ForgeKind::kGitlab);
  d.autoMerge = gitlab_parse_auto_merge(merge_request);
  // GitLab puts a merge request in the "locked" state while the merge is running, so either sign
  // is enough.
  d.mergeOngoing = bool_at(merge_request, "/merge_ongoing") == true || json_str(merge_request, "/state") == "locked";
  auto source = project_id(merge_request, "/source_project_id");
  auto target = project_id(merge_request, "/target_project_id");
  // An unknown id on either side counts as cross-repository. Ids 7 and 7 give false, 7 and 9 give
  // true, and 7 with a missing id gives true.
  d.crossRepo = !source || !target || *source != *target;
  return d;
}

// Reads the merge request through the cache but the approvals directly. Only the first read is
// essential.
ForgeResult<PrDetail> load_gitlab_detail(ForgeState& state, const PrTarget& target) {
  auto url = gitlab_merge_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return std::unexpected(url.error());
  auto merge_request = forge_get_json_cached(*state.http, *url, target.auth);
  if (!merge_request) return std::unexpected(merge_request.error());
  auto approvals = forge_get_json(*state.http, *url + "/approvals", target.auth);
  size_t refused = 0;
  // A failed approvals read is replaced by null JSON, so the detail still loads, with no approvers
  // and with the fallback for `canApprove`.
  auto detail = gitlab_read_detail(*merge_request, approvals ? *approvals : Json(nullptr), target.account.host,
                                   target.account.id, target.account.login, &refused);
  // When the detail could not be built `refused` is still 0, because the reader returns before
  // adding to it.
  log_refused_elements(target.account.host, target, refused, "reviewer, approver or label",
                       "reviewers, approvers and labels");
  return detail;
}

}  // namespace q7::forge
