// GitLab merge requests: whether one can be merged now (from the merge request and its project's merge
// settings) and the one merge request that merges it.
#include <fmt/format.h>

#include "core/clock.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {
namespace {

// Strict test: a missing member, null, the text "true" or the number 1 all read as false.
bool gitlab_flag(const Json& object, const char* pointer) {
  const Json* value = json_find(object, pointer);
  return value != nullptr && *value == Json(true);
}

// The state and its one reason from the merge request's own state and its detailed merge status.
void gitlab_merge_state(const Json& merge_request, MergeReadiness& info) {
  // The overall state decides first, so a stale detailed status cannot make a finished merge
  // request look ready. These early returns add no reason. A locked one becomes closed here, while
  // gitlab_merge_readiness also marks it as mergeOngoing.
  std::string state = json_str(merge_request, "/state");
  if (state == "merged") {
    info.state = "merged";
    return;
  }
  if (state == "closed" || state == "locked") {
    info.state = "closed";
    return;
  }
  struct Rule {
    std::string_view status;
    std::string_view state;
    std::string_view code;
    std::string_view message;
  };
  // Rows match on the exact status text, and a row with an empty code adds no reason. The row with
  // the empty status catches a merge request without a detailed status, which then reads as
  // checking instead of falling through to blocked. Example: "need_rebase" gives the state behind
  // and one reason with the code behind.
  static constexpr Rule kRules[] = {
      {"mergeable", "ready", "", ""},
      {"not_open", "closed", "", ""},
      {"checking", "checking", "checking", "Checking mergeability\u2026"},
      {"unchecked", "checking", "checking", "Checking mergeability\u2026"},
      {"preparing", "checking", "checking", "Checking mergeability\u2026"},
      {"approvals_syncing", "checking", "checking", "Checking mergeability\u2026"},
      {"", "checking", "checking", "Checking mergeability\u2026"},
      {"conflict", "conflicts", "conflicts", "This branch has conflicts"},
      {"broken_status", "conflicts", "conflicts", "The branch cannot be merged"},
      {"need_rebase", "behind", "behind", "The branch must be rebased onto the target branch"},
      {"draft_status", "draft", "draft", "This merge request is still a draft"},
      {"not_approved", "blocked", "reviewRequired", "Approvals required"},
      {"requested_changes", "blocked", "changesRequested", "Changes requested"},
      {"ci_must_pass", "blocked", "checksFailing", "The pipeline must succeed"},
      {"ci_still_running", "blocked", "checksPending", "The pipeline is still running"},
      {"discussions_not_resolved", "blocked", "threads", "Unresolved threads must be resolved"},
      {"blocked_status", "blocked", "protected", "Blocked by another merge request"},
      {"merge_request_blocked", "blocked", "protected", "Blocked by another merge request"},
  };
  std::string detailed = json_str(merge_request, "/detailed_merge_status");
  for (const auto& rule : kRules) {
    if (rule.status != detailed) continue;
    info.state = rule.state;
    if (!rule.code.empty()) info.reasons.push_back(new_merge_reason(rule.code, rule.message));
    return;
  }
  // A status without a row is treated as blocked, so a value this table does not know can never
  // read as ready. Its own words become the reason: "some_new_check" gives "Blocked: some new
  // check".
  std::string spaced = detailed;
  std::ranges::replace(spaced, '_', ' ');
  info.state = "blocked";
  info.reasons.push_back(new_merge_reason("protected", "Blocked: " + spaced));
}

// Methods from the project's merge method and squash option; an unreadable project reads as the defaults.
void gitlab_merge_methods(const Json& project, MergeReadiness& info) {
  // Only "ff" is told apart; any other merge method, or none, is offered as merge.
  std::string main = json_str(project, "/merge_method") == "ff" ? "ff" : "merge";
  // Every branch puts the default method first in the list. "default_off", a missing option and
  // unknown values share the last branch: with merge method "ff" and no squash option the methods
  // are ff, squash and the default is ff.
  std::string squash = json_opt_str(project, "/squash_option").value_or("default_off");
  if (squash == "never") {
    info.methods = {main};
    info.defaultMethod = main;
  } else if (squash == "default_on") {
    info.methods = {"squash", main};
    info.defaultMethod = "squash";
  } else if (squash == "always") {
    info.methods = {"squash"};
    info.defaultMethod = "squash";
  } else {
    info.methods = {main, "squash"};
    info.defaultMethod = main;
  }
}

// Gives the text that explains why auto-merge is not offered, or nothing when it is. The first
// matching test wins, so their order decides which text the user sees. It reads state,
// mergeOngoing and viewerCanMerge from `info`, which must be filled in before the call.
std::optional<std::string> gitlab_auto_merge_refusal(const Json& merge_request, const Json& project,
                                                     const MergeReadiness& info) {
  // A missing merge train setting is not taken as off: without a readable boolean auto-merge is
  // refused, which also covers a project that is null.
  const Json* trains = project.is_object() ? json_find(project, "/merge_trains_enabled") : nullptr;
  if (trains == nullptr || !trains->is_boolean()) {
    return "The repository's merge settings could not be read \u2014 use the code host";
  }
  if (trains->get<bool>()) return "This repository uses a merge queue \u2014 use the code host";
  // Must stand before the test for closed: a locked merge request has the state closed and
  // mergeOngoing set, and should be reported as merging, not as not open.
  if (info.mergeOngoing) return "The code host is merging this merge request";
  if (info.state == "draft") return "This merge request is still a draft";
  // A ready merge request whose viewer may not merge passes this line and gets the permission text
  // further down.
  if (info.state == "ready" && info.viewerCanMerge) return "Nothing to wait for \u2014 merge now";
  if (info.state == "merged" || info.state == "closed") return "This merge request is not open";
  if (!info.viewerCanMerge) return "You don't have permission to merge";
  // The only way to a yes. This status maps to blocked in the rule table, so none of the state
  // tests above catches it.
  if (json_str(merge_request, "/detailed_merge_status") == "ci_still_running") return std::nullopt;
  return "Available while the pipeline is running";
}

}  // namespace

MergeReadiness gitlab_merge_readiness(const Json& merge_request, const Json& project) {
  MergeReadiness info;
  gitlab_merge_state(merge_request, info);
  gitlab_merge_methods(project, info);
  // The head of the diff refs is preferred; the plain "sha" stands in when the diff refs lack it.
  auto head = json_opt_str(merge_request, "/diff_refs/head_sha");
  info.headSha = head ? *head : json_str(merge_request, "/sha");
  info.baseRef = json_str(merge_request, "/target_branch");
  info.headRef = json_str(merge_request, "/source_branch");
  info.viewerCanMerge = gitlab_flag(merge_request, "/user/can_merge");
  info.mergeOngoing = gitlab_flag(merge_request, "/merge_ongoing") || json_str(merge_request, "/state") == "locked" ||
                      json_str(merge_request, "/merge_status") == "checking" ||
                      json_str(merge_request, "/detailed_merge_status") == "checking";
  // Comes after the state, permission and ongoing fields are set, because the refusal is worked
  // out from them.
  info.autoMergeReason = gitlab_auto_merge_refusal(merge_request, project, info);
  if (!info.autoMergeReason) {
    info.canAutoMerge = true;
    info.autoMergeMethods = info.methods;
  }
  return info;
}

ForgeResult<MergeReadiness> gitlab_load_merge_readiness(ForgeState& state, const PrTarget& target) {
  auto mr_url = gitlab_merge_request_url(target.account.host, target.key.project, target.key.number);
  if (!mr_url) return std::unexpected(mr_url.error());
  auto merge_request = forge_get_json_cached(*state.http, *mr_url, target.auth);
  if (!merge_request) return std::unexpected(merge_request.error());
  // Stays null when the project's address or its read fails. The readiness is still answered, with
  // merge and squash as methods, merge as the default, and auto-merge refused because the merge
  // train setting is unknown.
  Json project = nullptr;
  if (auto project_url = gitlab_project_url(target.account.host, target.key.project)) {
    if (auto read = forge_get_json_cached(*state.http, *project_url, target.auth)) project = std::move(*read);
  }
  return gitlab_merge_readiness(*merge_request, project);
}

ForgeResult<MergeCall> gitlab_merge_call(const PrTarget& target, const MergeInput& input) {
  auto url = gitlab_merge_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return std::unexpected(url.error());
  bool squash = input.method == "squash";
  // GitLab merges only if "sha" is still the head of the source branch, so commits pushed after
  // the user looked are not merged unseen. Any method other than "squash" sends squash as false.
  Json body = {{"sha", input.headSha}, {"squash", squash}};
  if (auto message = join_commit_message(input.title, input.message)) {
    // The message goes under the key that belongs to the chosen method; without a title or message
    // to join, neither key is sent.
    body[squash ? "squash_commit_message" : "merge_commit_message"] = *message;
  }
  return MergeCall{.method = "PUT", .url = *url + "/merge", .body = std::move(body)};
}

MergeDone gitlab_merge_done(std::string_view body) {
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing; it then reads as not merged and without a commit.
  Json parsed = Json::parse(body, nullptr, false);
  auto sha = json_opt_str(parsed, "/merge_commit_sha");
  if (!sha) sha = json_opt_str(parsed, "/squash_commit_sha");
  return MergeDone{.sha = std::move(sha), .merged = json_str(parsed, "/state") == "merged"};
}

ForgeResult<AutoMergeHostAnswer> gitlab_enable_auto_merge(ForgeState& state, const PrTarget& target,
                                                          const MergeInput& input) {
  auto call = gitlab_merge_call(target, input);
  if (!call) return std::unexpected(call.error());
  // Auto-merge is the ordinary merge call with two more members, so the head check, squash flag
  // and message keys stay the same for both.
  call->body["auto_merge"] = true;
  call->body["merge_when_pipeline_succeeds"] = true;
  auto answer = send_merge_call(state, target, std::move(*call));
  if (!answer) {
    // After a network error the host may already have acted on the request, so the result is
    // unconfirmed rather than failed.
    if (answer.error().kind == ForgeErrorKind::kNetwork) return AutoMergeHostAnswer::kUnconfirmed;
    return std::unexpected(answer.error());
  }
  uint16_t status = answer->status;
  if (status >= 200 && status <= 299) {
    Json parsed = Json::parse(answer->body, nullptr, false);
    // A 2xx alone does not prove that auto-merge is on. The host may have merged at once, which is
    // tested first; otherwise the flag in the answer must be exactly true, and an unreadable body
    // counts as not set.
    if (json_str(parsed, "/state") == "merged") return AutoMergeHostAnswer::kMerged;
    const Json* on = json_find(parsed, "/merge_when_pipeline_succeeds");
    return on != nullptr && *on == Json(true) ? AutoMergeHostAnswer::kOn : AutoMergeHostAnswer::kNotSet;
  }
  // A clock before the epoch is raised to 0 first, since a negative value would become a huge
  // number in the unsigned cast. The division turns milliseconds into seconds: 1500 gives 1.
  uint64_t now_s = static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0)) / 1000;
  // Rate limits are sorted out before the body is read as a merge refusal, so that a limit is
  // reported as such and not as a reason against merging.
  if (rate_limit_from_headers(status, answer->headers, now_s)) {
    return std::unexpected(forge_error_from_response(status, answer->headers, answer->body, target.auth.secrets()));
  }
  auto refusal = parse_merge_failure(true, status, answer->body, target.auth.secrets());
  if (!refusal) return AutoMergeHostAnswer::kUnconfirmed;
  return std::unexpected(std::move(*refusal));
}

ForgeResult<bool> gitlab_cancel_auto_merge(ForgeState& state, const PrTarget& target) {
  auto mr = gitlab_merge_request_url(target.account.host, target.key.project, target.key.number);
  if (!mr) return std::unexpected(mr.error());
  // The second address is tried only when the first answers 404. A 404 from the second is handled
  // as an ordinary error below.
  for (std::string_view action : {"cancel_auto_merge", "cancel_merge_when_pipeline_succeeds"}) {
    auto answer =
        forge_execute(*state.http, {.method = "POST", .url = fmt::format("{}/{}", *mr, action), .auth = &target.auth});
    if (!answer) {
      if (answer.error().kind == ForgeErrorKind::kNetwork) return false;
      return std::unexpected(answer.error());
    }
    uint16_t status = answer->status;
    // 406 and 409 are accepted like a 2xx and end the loop without trying the other address.
    if ((status >= 200 && status <= 299) || status == 406 || status == 409) return true;
    if (status == 404 && action == "cancel_auto_merge") continue;
    uint64_t now_s = static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0)) / 1000;
    if (rate_limit_from_headers(status, answer->headers, now_s)) {
      return std::unexpected(forge_error_from_response(status, answer->headers, answer->body, target.auth.secrets()));
    }
    // A server error leaves open whether the cancellation took effect, so it is unconfirmed, like
    // a network error.
    if (status >= 500) return false;
    auto checked = forge_check_status_redacted(std::move(*answer), target.auth);
    // The status is already known not to be a success here. If the shared check still lets it
    // pass, as it might a redirect, an error is built from the number so that the caller never
    // gets a false success.
    return std::unexpected(checked ? ForgeError::bad(fmt::format("HTTP {}", status)) : checked.error());
  }
  return false;
}

}  // namespace q7::forge
