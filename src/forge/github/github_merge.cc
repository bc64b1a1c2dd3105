// GitHub's merge roads: the readiness of a pull request through GraphQL (asked again without the fields an
// older server refuses), the REST merge request and how its answer reads.
#include <fmt/format.h>

#include "core/clock.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/merge_records_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

// Decides whether, how and with what default texts a pull request can be merged, and builds and
// reads the merge request itself. The loader picks a query text and retries with narrower ones
// when the server objects to a field, then hands the repository object to github_merge_readiness.
// That step fills one record in order: state, methods, default texts, then the auto-merge offer,
// which depends on the state and methods already found. Lookups tolerate missing or wrongly typed
// JSON, so the same code reads the answer to every query variant. The query's line breaks matter,
// because the fallback removes whole lines.
constexpr std::string_view kReadinessTemplate =
    "query($owner: String!, $name: String!, $number: Int!) {\n"
    "  repository(owner: $owner, name: $name) {\n"
    "    viewerPermission mergeCommitAllowed squashMergeAllowed rebaseMergeAllowed viewerDefaultMergeMethod\n"
    "    pullRequest(number: $number) { state isDraft mergeable mergeStateStatus reviewDecision\n"
    "      headRefOid headRefName baseRefName{AUTOMI}\n"
    "      commits(last: 1) { nodes { commit { statusCheckRollup { state } } } }\n"
    "      mergeHead: viewerMergeHeadlineText(mergeType: MERGE) mergeBody: viewerMergeBodyText(mergeType: MERGE)\n"
    "      squashHead: viewerMergeHeadlineText(mergeType: SQUASH) squashBody: viewerMergeBodyText(mergeType: SQUASH) "
    "} } }";

constexpr std::string_view kMergeOffText = "Merging from q7 is off (Settings \u203a Code hosting)";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Returns a reference, not a copy: either into the object, which must outlive it, or to one shared
// null value when the key is missing or the input is not an object. Lookups can therefore be
// chained without checks in between.
const Json& member(const Json& object, const char* name) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(name);
  return it == object.end() ? none : *it;
}

std::string text_member(const Json& object, const char* name) {
  const Json& value = member(object, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Unlike text_member, keeps an absent or non-string value apart from an empty string.
std::optional<std::string> opt_text(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The state and reasons of a GitHub pull request; the first rule that applies.
void github_merge_state(const Json& pull, MergeReadiness& info) {
  std::string state = text_member(pull, "state");
  std::string mergeable = text_member(pull, "mergeable");
  // Kept optional because a missing status has a meaning of its own below: it leads to "checking",
  // while comparing it with any text is simply false.
  std::optional<std::string> status = opt_text(pull, "mergeStateStatus");
  std::string decision = text_member(pull, "reviewDecision");
  std::string rollup = github_rollup_state(json_opt_str(pull, "/commits/nodes/0/commit/statusCheckRollup/state"));
  const Json& draft = member(pull, "isDraft");
  if (state == "MERGED") {
    info.state = "merged";
  } else if (state == "CLOSED") {
    info.state = "closed";
  } else if ((draft.is_boolean() && draft.get<bool>()) || status == "DRAFT") {
    info.state = "draft";
    info.reasons.push_back(new_merge_reason("draft", "This pull request is still a draft"));
  } else if (mergeable == "CONFLICTING" || status == "DIRTY") {
    info.state = "conflicts";
    // Tested before the UNKNOWN branch, so BLOCKED with mergeable UNKNOWN reads as "blocked", not
    // "checking".
    info.reasons.push_back(new_merge_reason("conflicts", "This branch has conflicts that must be resolved"));
  } else if (status == "BLOCKED") {
    info.state = "blocked";
    // Reasons add up here: REVIEW_REQUIRED with a failing rollup gives two entries, review first.
    if (decision == "REVIEW_REQUIRED") info.reasons.push_back(new_merge_reason("reviewRequired", "Review required"));
    if (decision == "CHANGES_REQUESTED") {
      info.reasons.push_back(new_merge_reason("changesRequested", "Changes requested"));
    }
    if (rollup == "failure") info.reasons.push_back(new_merge_reason("checksFailing", "Required checks are failing"));
    if (rollup == "pending") {
      info.reasons.push_back(new_merge_reason("checksPending", "Required checks have not finished"));
    }
    // The generic reason appears only if nothing above was added, which relies on info arriving
    // with no reasons.
    if (info.reasons.empty()) info.reasons.push_back(new_merge_reason("protected", "Blocked by branch protection"));
  } else if (mergeable == "UNKNOWN" || !status || status == "UNKNOWN") {
    info.state = "checking";
    info.reasons.push_back(new_merge_reason("checking", "Checking mergeability\u2026"));
  } else {
    // Any status not named above lands here. BEHIND and UNSTABLE add a warning but leave the state
    // "ready".
    info.state = "ready";
    if (status == "BEHIND") {
      info.warnings.push_back(new_merge_reason("behind", "The branch is out of date with the base branch"));
    } else if (status == "UNSTABLE") {
      info.warnings.push_back(new_merge_reason("checksFailing", "Some checks are failing (not required)"));
    }
  }
}

void github_merge_methods(const Json& repository, MergeReadiness& info) {
  auto allowed = [&](const char* flag) {
    const Json& value = member(repository, flag);
    // Only an explicit false rules a method out; a missing or null flag counts as allowed.
    return !(value.is_boolean() && !value.get<bool>());
  };
  if (allowed("mergeCommitAllowed")) info.methods.push_back("merge");
  if (allowed("squashMergeAllowed")) info.methods.push_back("squash");
  if (allowed("rebaseMergeAllowed")) info.methods.push_back("rebase");
  // GitHub's enum is upper case and the method names here are lower case, so SQUASH matches
  // "squash". When the field was dropped from the query, the text is empty, matches nothing, and
  // the first allowed method becomes the default. With no allowed method, defaultMethod is left
  // untouched.
  std::string preferred = ascii_lower(text_member(repository, "viewerDefaultMergeMethod"));
  if (std::ranges::find(info.methods, preferred) != info.methods.end()) {
    info.defaultMethod = preferred;
  } else if (!info.methods.empty()) {
    info.defaultMethod = info.methods.front();
  }
}

// Errors of any other kind go straight back to the caller, even if their message names one of the
// optional fields.
bool may_narrow(const ForgeError& error) {
  return error.kind == ForgeErrorKind::kScope || error.kind == ForgeErrorKind::kNetwork ||
         error.kind == ForgeErrorKind::kBad;
}

}  // namespace

ForgeResult<MergeReadiness> github_load_merge_readiness(ForgeState& state, const PrTarget& target) {
  auto variables = github_owner_and_name(target.key);
  if (!variables) return std::unexpected(variables.error());
  auto view = github_view(state, target);
  std::string document = github_merge_readiness_document(true);
  auto data = github_graphql(view, document, *variables);
  if (!data && may_narrow(data.error()) &&
      (contains(data.error().message, "viewerCanEnableAutoMerge") ||
       contains(data.error().message, "isMergeQueueEnabled"))) {
    document = github_merge_readiness_document(false);
    data = github_graphql(view, document, *variables);
  }
  // Tests the latest result, so it can follow either the full query or the one without auto-merge
  // fields. Narrowing the current document, rather than a new one, keeps fields already removed
  // from coming back. At most three requests are made.
  if (!data && may_narrow(data.error()) &&
      (contains(data.error().message, "viewerMerge") || contains(data.error().message, "viewerDefaultMergeMethod"))) {
    document = github_merge_readiness_fallback(document);
    data = github_graphql(view, document, *variables);
  }
  if (!data) return std::unexpected(data.error());
  const Json& repository = member(*data, "repository");
  // A query can succeed and still carry null for the repository or pull request, so that case is
  // turned into a not-found error here.
  if (!repository.is_object() || !member(repository, "pullRequest").is_object()) {
    return std::unexpected(
        ForgeError::notfound(fmt_pr_ref({target.key.host, target.key.project, target.key.number}) + " not found"));
  }
  return github_merge_readiness(repository);
}

// Builds the request without sending it. GitHub refuses the merge if the branch head no longer
// equals the sha given, so commits pushed after the user looked are not merged unseen.
ForgeResult<MergeCall> github_merge_call(const PrTarget& target, const MergeInput& input) {
  auto url = github_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return std::unexpected(url.error());
  Json body = {{"sha", input.headSha}, {"merge_method", input.method}};
  // An unset title or message is left out so that GitHub supplies its own; one that is set but
  // empty is still sent.
  if (input.title) body["commit_title"] = *input.title;
  if (input.message) body["commit_message"] = *input.message;
  return MergeCall{.method = "PUT", .url = *url + "/merge", .body = std::move(body)};
}

MergeDone github_merge_done(std::string_view body) {
  // Parsing with exceptions off yields a discarded value for malformed text. It is not an object,
  // so the result then has no sha and merged is true, since only an explicit false clears it.
  Json parsed = Json::parse(body, nullptr, false);
  const Json& merged = member(parsed, "merged");
  return MergeDone{.sha = opt_text(parsed, "sha"), .merged = !(merged.is_boolean() && !merged.get<bool>())};
}

std::string github_merge_readiness_document(bool auto_merge_fields) {
  std::string text(kReadinessTemplate);
  // The 8 is the length of the placeholder. The inserted text starts with a space to separate it
  // from baseRefName.
  text.replace(text.find("{AUTOMI}"), 8, auto_merge_fields ? " viewerCanEnableAutoMerge isMergeQueueEnabled" : "");
  return text;
}

std::string github_merge_readiness_fallback(std::string_view failed) {
  std::string text(failed);
  // 25 counts the leading space plus the 24 letters of the field name. This field is cut out alone
  // because its line also holds the permission and the allowed methods.
  if (size_t at = text.find(" viewerDefaultMergeMethod"); at != std::string::npos) text.erase(at, 25);
  std::string kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Drops both lines of default commit texts. The squash line also carries the query's three
    // closing braces, which is why the result goes through close_query_braces.
    if (!contains(line, "viewerMerge")) {
      if (!kept.empty()) kept += '\n';
      kept += line;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return close_query_braces(std::move(kept));
}

// These are the four texts github_load_merge_readiness can send; a new narrowing step there needs
// its result added here.
std::vector<std::string> github_merge_readiness_documents() {
  return {github_merge_readiness_document(true), github_merge_readiness_document(false),
          github_merge_readiness_fallback(github_merge_readiness_document(true)),
          github_merge_readiness_fallback(github_merge_readiness_document(false))};
}

MergeReadiness github_merge_readiness(const Json& repository) {
  const Json& pull = member(repository, "pullRequest");
  MergeReadiness info;
  github_merge_state(pull, info);
  github_merge_methods(repository, info);
  auto add_defaults = [&](const char* method, const char* head, const char* body) {
    // After the fallback query the aliases are absent, so the method gets no entry at all. An
    // alias present with null still gets an entry, with its text unset.
    if (!pull.is_object() || !pull.contains(head)) return;
    info.defaults[method] = MergeDefaults{opt_text(pull, head), opt_text(pull, body)};
  };
  add_defaults("merge", "mergeHead", "mergeBody");
  add_defaults("squash", "squashHead", "squashBody");
  info.headSha = text_member(pull, "headRefOid");
  info.baseRef = text_member(pull, "baseRefName");
  info.headRef = text_member(pull, "headRefName");
  std::string permission = text_member(repository, "viewerPermission");
  // Speaks only of the viewer's rights, not the pull request's state; a missing permission gives
  // false.
  info.viewerCanMerge = permission == "ADMIN" || permission == "MAINTAIN" || permission == "WRITE";
  AutoMergeOptions offer{.state = info.state, .methods = info.methods};
  github_auto_merge_options(pull, offer);
  info.canAutoMerge = offer.canAutoMerge;
  info.autoMergeMethods = std::move(offer.autoMergeMethods);
  info.autoMergeReason = std::move(offer.autoMergeReason);
  return info;
}

// The first matching obstacle becomes the reason, and no reason means auto-merge is offered. With
// the viewer flag true and no merge queue, "blocked", "conflicts" and "checking" pass.
void github_auto_merge_options(const Json& pull, AutoMergeOptions& info) {
  const Json* can = member_of(pull, "viewerCanEnableAutoMerge");
  const Json* queue = member_of(pull, "isMergeQueueEnabled");
  std::optional<std::string> reason;
  if (can == nullptr || !can->is_boolean()) {
    reason = "Auto-merge is not available on this server";
  } else if (queue != nullptr && queue->is_boolean() && queue->get<bool>()) {
    reason = "This repository uses a merge queue \u2014 use the code host";
  } else if (info.state == "draft") {
    reason = "This pull request is still a draft";
  } else if (info.state == "ready") {
    reason = "Nothing to wait for \u2014 merge now";
  } else if (info.state == "merged" || info.state == "closed") {
    // The first branch has already ruled out a null or non-boolean flag, so reading it here cannot
    // fail.
    reason = "This pull request is not open";
  } else if (!can->get<bool>()) {
    reason = "Auto-merge is turned off for this repository";
  }
  info.canAutoMerge = !reason;
  info.autoMergeMethods = reason ? std::vector<std::string>{} : info.methods;
  info.autoMergeReason = std::move(reason);
}

}  // namespace q7::forge
