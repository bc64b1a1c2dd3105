// Azure DevOps history and checks: the pull request's commits, its pushes and final status as timeline items, the
// pull request's own statuses with the policy evaluations as checks, and the inbox's pause read from answer headers.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "forge/azure/azure_internal.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/check_runs_internal.h"
#include "forge/core/fallbacks_internal.h"
#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// One minute, the shortest pause kept for an account, whatever smaller value the headers suggest.
constexpr uint64_t kAzureMinimumPauseMs = 60'000;

// A state not listed here, including an empty one, counts as "pending" and not as a success, so a
// new word from the host cannot turn the rollup green.
std::string azure_check_state(std::string_view state) {
  if (state == "succeeded") return "success";
  if (state == "failed" || state == "error") return "failure";
  if (state == "notApplicable") return "skipped";
  return "pending";
}

// Policies use other words than statuses, but both end in the same four results, which lets them
// be sorted and rolled up together.
std::string azure_policy_state(std::string_view status) {
  if (status == "approved") return "success";
  if (status == "rejected" || status == "broken") return "failure";
  if (status == "notApplicable") return "skipped";
  return "pending";
}

// A missing member or one that is not a boolean matches neither true nor false. A policy without
// the enabled flag is therefore not taken for a disabled one.
bool azure_history_flag(const Json& value, const char* pointer, bool wanted) {
  const Json* member = json_find(value, pointer);
  return member != nullptr && member->is_boolean() && member->get<bool>() == wanted;
}

// A header value made of visible ASCII and tabs, trimmed.
std::optional<std::string> azure_header_text(const http::HeaderMap& headers, std::string_view name) {
  auto value = http::header_value(headers, name);
  if (!value) return std::nullopt;
  // One byte outside the range discards the whole value; nothing is stripped and read anyway. The
  // unsigned type matters, since bytes above 127 may be negative as plain char.
  if (!std::ranges::all_of(*value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); })) {
    return std::nullopt;
  }
  return std::string(trim_unicode_space(*value));
}

std::optional<double> azure_header_number(const http::HeaderMap& headers, std::string_view name) {
  auto text = azure_header_text(headers, name);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text->c_str(), &end);
  // The number must fill the whole text: "120" is accepted and "120s" is not. Infinity and NaN,
  // which strtod also reads, are refused because they cannot become a pause.
  if (end != text->c_str() + text->size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

uint64_t azure_seconds_to_ms(double seconds) {
  double ms = seconds * 1000.0;
  // Converting a double that does not fit the integer type is undefined, so values near the top of
  // the 64-bit range (about 1.84e19) saturate first. Negative input is not handled here; the
  // callers rule it out.
  if (ms >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

std::optional<uint64_t> azure_http_date_ms(std::string_view text) {
  std::tm tm{};
  std::string copy(text);
  // The copy provides the terminating zero that strptime needs. Text left over after "GMT" makes
  // the date invalid.
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // Reads the fields as UTC, where mktime would apply the machine's time zone and shift the
  // deadline. For example, one minute past midnight on 1 January 1970 gives 60000.
  time_t at = timegm(&tm);
  if (at < 0) return std::nullopt;
  return static_cast<uint64_t>(at) * 1000;
}

}  // namespace

// Takes the first usable hint in this order: a retry time in seconds, the same header as a date, a
// delay, then a nearly used-up allowance. Headers with none of these leave the stored pause as it
// is.
void azure_rate_limit_pause(const std::string& account_id, const http::HeaderMap& headers, uint64_t now_ms) {
  std::optional<uint64_t> pause;
  if (auto seconds = azure_header_number(headers, "retry-after"); seconds && *seconds > 0) {
    pause = std::max(azure_seconds_to_ms(*seconds), kAzureMinimumPauseMs);
  } else if (auto text = azure_header_text(headers, "retry-after"); text && azure_http_date_ms(*text)) {
    uint64_t at = *azure_http_date_ms(*text);
    // A date already past would wrap around in unsigned subtraction, so it counts as 0 and is then
    // raised to the minimum.
    pause = std::max(at > now_ms ? at - now_ms : 0, kAzureMinimumPauseMs);
  } else if (auto delay = azure_header_number(headers, "x-ratelimit-delay"); delay && *delay > 0) {
    pause = std::max(azure_seconds_to_ms(*delay), kAzureMinimumPauseMs);
  } else {
    auto remaining = azure_header_number(headers, "x-ratelimit-remaining");
    auto limit = azure_header_number(headers, "x-ratelimit-limit");
    // Pauses when less than a tenth of the allowance is left: with a limit of 200, 20 remaining
    // returns here and 19 goes on to pause. Without both numbers nothing can be judged, so nothing
    // is stored.
    if (!remaining || *remaining < 0 || !limit || *limit <= 0 || *limit <= *remaining * 10) return;
    pause = kAzureMinimumPauseMs;
    // The reset is a point in time in seconds, unlike the delays above. It can lengthen the
    // one-minute pause but not shorten it, and a missing or past reset leaves the minute.
    if (auto reset = azure_header_number(headers, "x-ratelimit-reset"); reset && *reset >= 0) {
      uint64_t at = azure_seconds_to_ms(*reset);
      if (at > now_ms && at - now_ms > kAzureMinimumPauseMs) pause = at - now_ms;
    }
  }
  // Saturates instead of wrapping, since a wrapped sum would give a deadline in the past and
  // cancel the pause.
  uint64_t until = *pause > UINT64_MAX - now_ms ? UINT64_MAX : now_ms + *pause;
  AzureProcessState& memory = azure_process_state();
  MutexLock lock(memory.mutex);
  uint64_t& stored = memory.pause_until[account_id];
  // A new account starts from 0 here. The deadline can just move later, so a short hint that
  // arrives after a long one does not cut the longer pause.
  stored = std::max(stored, until);
}

// Zero means that no pause was recorded. Entries are not removed when they run out, so the
// deadline returned may already be past.
uint64_t azure_pause_deadline(const std::string& account_id) {
  AzureProcessState& memory = azure_process_state();
  MutexLock lock(memory.mutex);
  auto it = memory.pause_until.find(account_id);
  return it == memory.pause_until.end() ? 0 : it->second;
}

PrCommit azure_parse_commit(const Json& commit) {
  PrCommit out{.sha = json_str(commit, "/commitId"),
               .authorName = json_str(commit, "/author/name"),
               .authoredAt = json_str(commit, "/author/date")};
  std::string message = json_str(commit, "/comment");
  // The first line is the title and the rest the body: "Fix sum\n\nDetails" gives "Fix sum" and
  // "Details", as trimming removes the blank line. Without a newline the whole message is the
  // title and the body stays unset.
  size_t newline = message.find('\n');
  out.title = trim_unicode_space(message.substr(0, newline));
  if (newline != std::string::npos) out.body = trim_unicode_space(message.substr(newline + 1));
  return out;
}

// Turns each later push into an item and adds one more for the final status. The viewer may be
// missing, in which case people are parsed without one.
std::vector<TimelineItem> azure_parse_timeline(const Json& pull, const std::vector<Json>& iterations,
                                               const std::optional<AzureViewer>& viewer) {
  std::vector<const Json*> sorted;
  for (const auto& iteration : iterations) sorted.push_back(&iteration);
  // Ordered by id and not by date, so the items do not depend on the order of the answer.
  // Iterations without a usable id come first and, as the sort is stable, keep their order among
  // themselves.
  std::ranges::stable_sort(sorted, {}, [](const Json* it) {
    const Json* id = json_find(*it, "/id");
    return id != nullptr && id->is_number_integer() ? id->get<int64_t>() : INT64_MIN;
  });
  std::vector<TimelineItem> out;
  for (const Json* iteration : sorted) {
    std::string reason = json_str(*iteration, "/reason");
    // The first iteration is the opening of the pull request and not a later push, so it gives no
    // item.
    if (reason == "create") continue;
    std::optional<Person> actor;
    if (const Json* author = json_find(*iteration, "/author")) actor = azure_parse_identity(*author, viewer);
    // The prefix keeps iteration ids apart from the "status:" item below. Any reason other than a
    // force push is shown as ordinary commits.
    TimelineItem item =
        new_timeline_item(fmt::format("iteration:{}", json_u64_or_zero(*iteration, "/id")), actor,
                          json_str(*iteration, "/createdDate"), reason == "forcePush" ? "forcePush" : "commits");
    item.sha = json_opt_str(*iteration, "/sourceRefCommit/commitId");
    out.push_back(std::move(item));
  }
  std::string status = json_str(pull, "/status");
  // An open pull request gets no closing item. The item is added after the pushes without
  // comparing dates.
  if (status == "completed" || status == "abandoned") {
    std::string word = status == "completed" ? "merged" : "closed";
    std::optional<Person> actor;
    if (const Json* closer = json_find(pull, "/closedBy")) actor = azure_parse_identity(*closer, viewer);
    out.push_back(new_timeline_item("status:" + word, actor, json_str(pull, "/closedDate"), word));
  }
  return out;
}

// Merges two sources into one list. Statuses can be posted repeatedly under one name, so the
// newest of each is kept first; policy evaluations are then added one by one.
PrChecks azure_parse_checks(std::string_view host, std::string_view head, const std::vector<Json>& statuses,
                            const std::vector<Json>& policies) {
  // The key joins genre and name, as in "ci/build", so equal names from different services stay
  // apart. The map holds pointers into the given statuses and does not own them.
  std::map<std::string, const Json*> kept;
  for (const auto& status : statuses) {
    std::string genre = json_str(status, "/context/genre");
    std::string name = json_str(status, "/context/name");
    std::string key = genre.empty() ? name : genre + "/" + name;
    auto [it, fresh] = kept.try_emplace(key, &status);
    if (fresh) continue;
    auto earlier = parse_timestamp_ms(json_str(*it->second, "/creationDate"));
    auto later = parse_timestamp_ms(json_str(status, "/creationDate"));
    // On equal dates the one listed later wins. A kept status with an unreadable date is replaced
    // by whatever comes next, while a new one with an unreadable date cannot replace one that has
    // a date.
    if (!earlier || (later && *later >= *earlier)) it->second = &status;
  }
  PrChecks out{.headSha = std::string(head)};
  for (const auto& [key, status] : kept) {
    CheckRun run{.name = key, .state = azure_check_state(json_str(*status, "/state")), .id = "status:" + key};
    if (auto group = json_opt_str(*status, "/description"); group && !group->empty()) run.group = group;
    CheckLink link = classify_check_link(host, json_opt_str(*status, "/targetUrl"));
    run.url = link.url;
    run.external = link.external;
    run.startedAt = json_opt_str(*status, "/creationDate");
    // The last update counts as the end just for a settled state; a check still running would
    // otherwise look finished.
    if (run.state != "pending") run.completedAt = json_opt_str(*status, "/updatedDate");
    out.checks.push_back(std::move(run));
  }
  for (const auto& policy : policies) {
    // Disabled or deleted policies no longer bear on the pull request, so they are left out and do
    // not affect the rollup.
    if (azure_history_flag(policy, "/configuration/isEnabled", false) ||
        azure_history_flag(policy, "/configuration/isDeleted", true)) {
      continue;
    }
    CheckRun run{.name = or_policy(json_opt_str(policy, "/configuration/type/displayName")),
                 .state = azure_policy_state(json_str(policy, "/status")),
                 .id = "policy:" + json_str(policy, "/evaluationId"),
                 .group = "Policies"};
    // Left unset when the host does not say, which differs from a policy known to be optional.
    if (const Json* blocking = json_find(policy, "/configuration/isBlocking"); blocking && blocking->is_boolean()) {
      run.required = blocking->get<bool>();
    }
    run.startedAt = json_opt_str(policy, "/startedDate");
    run.completedAt = json_opt_str(policy, "/completedDate");
    run.durationSec = check_duration(run.startedAt, run.completedAt);
    out.checks.push_back(std::move(run));
  }
  std::ranges::stable_sort(out.checks, check_run_less);
  bool all_skipped = std::ranges::all_of(out.checks, [](const CheckRun& c) { return c.state == "skipped"; });
  auto any = [&](std::string_view state) {
    return std::ranges::any_of(out.checks, [&](const CheckRun& c) { return c.state == state; });
  };
  // One failure outweighs pending checks, and one pending check outweighs any number of successes.
  // Skipped checks do not stand in the way: success with skipped gives "success", but skipped
  // alone gives "none", like an empty list.
  out.rollup = out.checks.empty() || all_skipped ? "none"
               : any("failure")                  ? "failure"
               : any("pending")                  ? "pending"
                                                 : "success";
  return out;
}

// An empty list stands for policies that cannot be asked for or seen, so the statuses can still be
// shown without them. Other failures are returned as errors.
ForgeResult<std::vector<Json>> azure_policy_evaluations(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                                        const Json& pull) {
  std::string project_id = json_str(pull, "/repository/project/id");
  // The id goes into the artifact name, so just hex digits and dashes are let through. Anything
  // else, or no id at all, ends with an empty list and no request.
  bool guid_like = !project_id.empty() && std::ranges::all_of(project_id, [](char c) {
    return c == '-' || std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (!guid_like) return std::vector<Json>{};
  auto split = azure_split_project(view, key);
  if (!split) return std::unexpected(split.error());
  auto org = azure_org_base_url(view);
  if (!org) return std::unexpected(org.error());
  // Evaluations are looked up by this artifact name, which needs the project's id and not its
  // name. It contains slashes and colons, so it is encoded before it goes into the query.
  std::string artifact = fmt::format("vstfs:///CodeReview/CodeReviewId/{}/{}", project_id, key.number);
  std::string url = fmt::format("{}/{}/_apis/policy/evaluations?artifactId={}&api-version={}-preview.1", *org,
                                split->first, encode_url_segment(artifact), kAzureVersionPlaceholder);
  auto answer = azure_get_json(state, view, url);
  if (!answer) {
    ForgeErrorKind kind = answer.error().kind;
    // An account without the needed permission, or a host that does not offer this resource,
    // should not lose the rest of its checks.
    if (kind == ForgeErrorKind::kScope || kind == ForgeErrorKind::kNotFound || kind == ForgeErrorKind::kBad) {
      return std::vector<Json>{};
    }
    return std::unexpected(answer.error());
  }
  const Json* value = json_find(*answer, "/value");
  if (value == nullptr || !value->is_array()) return std::vector<Json>{};
  return std::vector<Json>(value->begin(), value->end());
}

ForgeResult<std::vector<PrCommit>> azure_commits(ForgeState& state, const PrTarget& target) {
  AccountApiRef view = account_api_ref(target);
  // One page of at most 100 commits is read.
  auto url = azure_pr_resource_url(view, target.key, "commits", "$top=100");
  if (!url) return std::unexpected(url.error());
  auto answer = azure_get_json(state, view, *url);
  if (!answer) return std::unexpected(answer.error());
  std::vector<PrCommit> out;
  size_t refused = 0;
  if (const Json* value = json_find(*answer, "/value"); value != nullptr) {
    auto commits = json_records(*value, refused);
    // Walked backwards, so the result is in the reverse of the host's order.
    for (auto it = commits.rbegin(); it != commits.rend(); ++it) out.push_back(azure_parse_commit(**it));
  }
  log_refused_elements(target.account.host, target, refused, "commit", "commits");
  return out;
}

ForgeResult<std::vector<TimelineItem>> azure_timeline(ForgeState& state, const PrTarget& target) {
  AccountApiRef view = account_api_ref(target);
  std::optional<AzureViewer> viewer;
  // Failing to learn who the viewer is does not fail the timeline; the items are then built
  // without that identity.
  if (auto user = azure_connection_user(state, view)) viewer = AzureViewer{.id = user->id, .login = user->name};
  auto url = azure_pull_request_url(view, target.key);
  if (!url) return std::unexpected(url.error());
  auto pull = azure_get_json(state, view, azure_add_api_version(view, *url));
  if (!pull) return std::unexpected(pull.error());
  auto iterations = azure_list_iterations(state, view, target.key);
  if (!iterations) return std::unexpected(iterations.error());
  return azure_parse_timeline(*pull, iterations->second, viewer);
}

// Needs the pull request for the project id and the fallback head, then the statuses, then the
// policies. The order matters at the end, because the policy request takes its project id from the
// first answer.
ForgeResult<PrChecks> azure_checks(ForgeState& state, const PrTarget& target) {
  AccountApiRef view = account_api_ref(target);
  auto url = azure_pull_request_url(view, target.key);
  if (!url) return std::unexpected(url.error());
  auto pull = azure_get_json(state, view, azure_add_api_version(view, *url));
  if (!pull) return std::unexpected(pull.error());
  auto latest = azure_latest_iteration(state, view, target.key);
  // A failed iteration read is not an error here: the head falls back to the pull request's last
  // merge source, and the checks are still listed.
  std::string head = latest ? latest->source_commit : json_str(*pull, "/lastMergeSourceCommit/commitId");
  // The pull request's own statuses: what build services and bots post on it (a commit's statuses would miss them).
  std::vector<Json> statuses;
  auto repo = azure_repo_api_url(view, target.key);
  if (!repo) return std::unexpected(repo.error());
  auto answer = azure_get_json(
      state, view,
      fmt::format("{}/pullRequests/{}/statuses?api-version={}", *repo, target.key.number, kAzureVersionPlaceholder));
  if (!answer) return std::unexpected(answer.error());
  size_t refused = 0;
  if (const Json* value = json_find(*answer, "/value"); value != nullptr) {
    for (const Json* status : json_records(*value, refused)) statuses.push_back(*status);
  }
  auto policies = azure_policy_evaluations(state, view, target.key, *pull);
  if (!policies) return std::unexpected(policies.error());
  PrChecks checks = azure_parse_checks(target.account.host, head, statuses, *policies);
  // Statuses that could not be read are added to the hidden count, so the result shows that the
  // list is not complete.
  checks.hidden += refused;
  return checks;
}

}  // namespace q7::forge
