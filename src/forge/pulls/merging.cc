#include <fmt/format.h>

#include "core/clock.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/changes_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/merging_internal.h"

namespace q7::forge {
namespace {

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

uint64_t now_ms() { return static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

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

std::optional<std::string> opt_text(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The state and reasons of a GitHub pull request; the first rule that applies.
void github_merge_state(const Json& pull, MergeReadiness& info) {
  std::string state = text_member(pull, "state");
  std::string mergeable = text_member(pull, "mergeable");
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
    info.reasons.push_back(new_merge_reason("conflicts", "This branch has conflicts that must be resolved"));
  } else if (status == "BLOCKED") {
    info.state = "blocked";
    if (decision == "REVIEW_REQUIRED") info.reasons.push_back(new_merge_reason("reviewRequired", "Review required"));
    if (decision == "CHANGES_REQUESTED") {
      info.reasons.push_back(new_merge_reason("changesRequested", "Changes requested"));
    }
    if (rollup == "failure") info.reasons.push_back(new_merge_reason("checksFailing", "Required checks are failing"));
    if (rollup == "pending") {
      info.reasons.push_back(new_merge_reason("checksPending", "Required checks have not finished"));
    }
    if (info.reasons.empty()) info.reasons.push_back(new_merge_reason("protected", "Blocked by branch protection"));
  } else if (mergeable == "UNKNOWN" || !status || status == "UNKNOWN") {
    info.state = "checking";
    info.reasons.push_back(new_merge_reason("checking", "Checking mergeability\u2026"));
  } else {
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
    return !(value.is_boolean() && !value.get<bool>());
  };
  if (allowed("mergeCommitAllowed")) info.methods.push_back("merge");
  if (allowed("squashMergeAllowed")) info.methods.push_back("squash");
  if (allowed("rebaseMergeAllowed")) info.methods.push_back("rebase");
  std::string preferred = ascii_lower(text_member(repository, "viewerDefaultMergeMethod"));
  if (std::ranges::find(info.methods, preferred) != info.methods.end()) {
    info.defaultMethod = preferred;
  } else if (!info.methods.empty()) {
    info.defaultMethod = info.methods.front();
  }
}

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
  if (!data && may_narrow(data.error()) &&
      (contains(data.error().message, "viewerMerge") || contains(data.error().message, "viewerDefaultMergeMethod"))) {
    document = github_merge_readiness_fallback(document);
    data = github_graphql(view, document, *variables);
  }
  if (!data) return std::unexpected(data.error());
  const Json& repository = member(*data, "repository");
  if (!repository.is_object() || !member(repository, "pullRequest").is_object()) {
    return std::unexpected(
        ForgeError::notfound(fmt_pr_ref({target.key.host, target.key.project, target.key.number}) + " not found"));
  }
  return github_merge_readiness(repository);
}

ForgeResult<MergeCall> github_merge_call(const PrTarget& target, const MergeInput& input) {
  if (auto split = split_github_project(target.key.project); !split) return std::unexpected(split.error());
  auto url = github_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return std::unexpected(url.error());
  Json body = {{"sha", input.headSha}, {"merge_method", input.method}};
  if (input.title) body["commit_title"] = *input.title;
  if (input.message) body["commit_message"] = *input.message;
  return MergeCall{.method = "PUT", .url = *url + "/merge", .body = std::move(body)};
}

MergeDone github_merge_done(std::string_view body) {
  Json parsed = Json::parse(body, nullptr, false);
  const Json& merged = member(parsed, "merged");
  return MergeDone{.sha = opt_text(parsed, "sha"), .merged = !(merged.is_boolean() && !merged.get<bool>())};
}

namespace {

void drop_cached_detail(ForgeState& state, const std::string& key) {
  std::lock_guard lock(state.pr_details.mutex);
  state.pr_details.value.erase(key);
}

void set_merge_attempt(ForgeState& state, const std::string& key) {
  std::lock_guard lock(state.merge_attempts.mutex);
  state.merge_attempts.value[key] = now_ms();
}

bool has_merge_attempt(ForgeState& state, const std::string& key) {
  std::lock_guard lock(state.merge_attempts.mutex);
  return state.merge_attempts.value.contains(key);
}

bool is_hex_head(std::string_view sha) {
  if (sha.size() != 40 && sha.size() != 64) return false;
  return std::ranges::all_of(
      sha, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// The checks of the request itself, before the lock.
// Hosts q7 does not merge on: their own refusal, never a request.
std::optional<ForgeError> merge_refused_on_host(ForgeKind kind) {
  std::string_view refusal = host_ops(kind).merge_refusal;
  if (refusal.empty()) return std::nullopt;
  return ForgeError::bad(std::string(refusal));
}

ForgeResult<void> check_merge_request(const PrTarget& target, const PrMergeArgs& args,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& message) {
  if (!merging_allowed_setting(target.config_dir)) return std::unexpected(ForgeError::bad(std::string(kMergeOffText)));
  if (target.account.readOnly) return std::unexpected(read_only_change_refusal());
  // The readiness of these hosts offers no method, so the method checks below would blame the repository.
  if (auto refusal = merge_refused_on_host(target.account.kind)) return std::unexpected(std::move(*refusal));
  if (!is_hex_head(args.headSha)) return std::unexpected(ForgeError::bad("invalid head commit"));
  static constexpr std::string_view kMethods[] = {"ff", "merge", "squash", "rebase", "rebaseMerge"};
  if (std::ranges::find(kMethods, args.method) == std::end(kMethods)) {
    return std::unexpected(ForgeError::bad("unknown merge method " + args.method));
  }
  if (is_long_or_multiline(title)) {
    return std::unexpected(ForgeError::bad("the commit title is too long or has line breaks"));
  }
  if (message && message->size() > 65536) return std::unexpected(ForgeError::bad("the commit message is too long"));
  return {};
}

// After an unclear answer: the state read after 1, 2 and 4 s decides.
ForgeResult<PrMergeAnswer> confirm_merge(ForgeState& state, const PrTarget& target, const std::string& key) {
  bool readable = false;
  for (auto wait : kConfirmWaits) {
    change_pause(state, wait);
    auto info = load_merge_readiness(state, target);
    if (!info) continue;
    readable = true;
    if (info->state == "merged") {
      drop_cached_detail(state, key);
      return PrMergeAnswer{.merged = true, .already = false, .recovered = true};
    }
  }
  set_merge_attempt(state, key);
  if (readable) {
    return std::unexpected(ForgeError::network(
        "merge-unknown: The code host did not confirm the merge. Not merged yet \u2014 wait a moment and reload "
        "before trying again."));
  }
  return std::unexpected(ForgeError::network(
      "merge-unknown: The code host did not confirm the merge and its state could not be read. Reload before "
      "trying again."));
}

OrderedJson merge_answer_json(const PrMergeAnswer& answer) {
  OrderedJson out = OrderedJson::object();
  out["merged"] = answer.merged;
  if (answer.sha) out["sha"] = *answer.sha;
  out["already"] = answer.already;
  out["recovered"] = answer.recovered;
  return out;
}

CommandResult display(const ForgeError& error) { return std::unexpected(forge_error_display(error)); }

CommandResult pr_merge_info(ForgeState& state, const Json& args) {
  ArgReader reader("pr_merge_info", args);
  auto key = reader.required<std::string>("key");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return display(target.error());
  auto info = load_merge_readiness(state, *target);
  update_account_health(state, *target, info ? nullptr : &info.error());
  if (!info) return display(info.error());
  drop_stale_pr_cache(state, {target->key.host, target->key.project, target->key.number}, info->headSha);
  auto pending = check_merge_pending(state, target->key.canonical(), info->state == "merged", now_ms());
  return merge_info_json(*info, pending);
}

CommandResult pr_merge(ForgeState& state, const Json& args) {
  ArgReader reader("pr_merge", args);
  PrMergeArgs merge;
  merge.key = reader.required<std::string>("key");
  merge.method = reader.required<std::string>("method");
  merge.headSha = reader.required<std::string>("headSha");
  merge.title = reader.optional<std::string>("title");
  merge.message = reader.optional<std::string>("message");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto answer = run_pr_merge(state, merge);
  if (!answer) return display(answer.error());
  return merge_answer_json(*answer);
}

}  // namespace

std::string github_merge_readiness_document(bool auto_merge_fields) {
  std::string text(kReadinessTemplate);
  text.replace(text.find("{AUTOMI}"), 8, auto_merge_fields ? " viewerCanEnableAutoMerge isMergeQueueEnabled" : "");
  return text;
}

std::string github_merge_readiness_fallback(std::string_view failed) {
  std::string text(failed);
  if (size_t at = text.find(" viewerDefaultMergeMethod"); at != std::string::npos) text.erase(at, 25);
  std::string kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!contains(line, "viewerMerge")) {
      if (!kept.empty()) kept += '\n';
      kept += line;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return close_query_braces(std::move(kept));
}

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
    if (!pull.is_object() || !pull.contains(head)) return;
    info.defaults[method] = MergeDefaults{opt_text(pull, head), opt_text(pull, body)};
  };
  add_defaults("merge", "mergeHead", "mergeBody");
  add_defaults("squash", "squashHead", "squashBody");
  info.headSha = text_member(pull, "headRefOid");
  info.baseRef = text_member(pull, "baseRefName");
  info.headRef = text_member(pull, "headRefName");
  std::string permission = text_member(repository, "viewerPermission");
  info.viewerCanMerge = permission == "ADMIN" || permission == "MAINTAIN" || permission == "WRITE";
  AutoMergeOptions offer{.state = info.state, .methods = info.methods};
  github_auto_merge_options(pull, offer);
  info.canAutoMerge = offer.canAutoMerge;
  info.autoMergeMethods = std::move(offer.autoMergeMethods);
  info.autoMergeReason = std::move(offer.autoMergeReason);
  return info;
}

ForgeResult<MergeReadiness> load_merge_readiness(ForgeState& state, const PrTarget& target) {
  return run_host_op(&HostOps::merge_readiness, "merge checks", state, target);
}

OrderedJson merge_info_json(const MergeReadiness& info, std::optional<uint64_t> pending_until) {
  OrderedJson out = OrderedJson::object();
  out["state"] = info.state;
  serialize_merge_reasons(out, "reasons", info.reasons);
  serialize_merge_reasons(out, "warnings", info.warnings);
  put_fields(out, "methods", info.methods, "defaultMethod",
             info.defaultMethod ? OrderedJson(*info.defaultMethod) : OrderedJson(nullptr), "headSha", info.headSha,
             "baseRef", info.baseRef, "headRef", info.headRef, "viewerCanMerge", info.viewerCanMerge);
  serialize_merge_defaults(out, info.defaults);
  if (pending_until) out["pendingUntil"] = *pending_until;
  out["mergeOngoing"] = info.mergeOngoing;
  out["canAutoMerge"] = info.canAutoMerge;
  out["autoMergeMethods"] = info.autoMergeMethods;
  if (info.autoMergeReason) out["autoMergeReason"] = *info.autoMergeReason;
  return out;
}

ForgeResult<MergeOutcome> merge_pull_request(ForgeState& state, const PrTarget& target, const MergeInput& input) {
  if (auto refusal = merge_refused_on_host(target.account.kind)) return std::unexpected(std::move(*refusal));
  const HostOps& ops = host_ops(target.account.kind);
  if (ops.merge_call == nullptr) return std::unexpected(forge_not_supported("merging", target.account.kind));
  auto call = ops.merge_call(target, input);
  if (!call) return std::unexpected(call.error());
  ForgeRequest request{.timeout = kMergeTimeout,
                       .body = std::move(call->body),
                       .method = call->method,
                       .url = call->url,
                       .auth = &target.auth};
  auto answer = forge_execute(*state.http, std::move(request));
  if (!answer) {
    if (answer.error().kind == ForgeErrorKind::kNetwork) return MergeUncertain{answer.error().message};
    return std::unexpected(answer.error());
  }
  uint16_t status = answer->status;
  if (status >= 200 && status <= 299) return ops.merge_done(answer->body);
  if (auto retry = rate_limit_from_headers(status, answer->headers, now_ms() / 1000)) {
    return std::unexpected(ForgeError::rate(fmt::format("HTTP {}", status), *retry));
  }
  auto refusal = ops.merge_failure(status, answer->body, target.auth.secrets());
  if (!refusal) return MergeUncertain{fmt::format("HTTP {}", status)};
  return std::unexpected(std::move(*refusal));
}

ForgeResult<PrMergeAnswer> run_pr_merge(ForgeState& state, const PrMergeArgs& args) {
  auto target = resolve_pr_target(state, args.key);
  if (!target) return std::unexpected(target.error());
  auto title = trim_to_option(args.title);
  auto message = trim_to_option(args.message);
  if (auto checked = check_merge_request(*target, args, title, message); !checked) {
    return std::unexpected(checked.error());
  }
  const std::string key = target->key.canonical();
  auto guard = lock_pr_change(state, key, kMergeBusyText);
  if (!guard) return std::unexpected(guard.error());
  if (check_merge_pending(state, key, false, now_ms())) {
    return std::unexpected(ForgeError::bad(
        "merge-pending: The last merge attempt is not confirmed yet. Reload in a moment before trying again."));
  }
  bool earlier_attempt = has_merge_attempt(state, key);
  auto info = load_merge_readiness(state, *target);
  if (!info) return std::unexpected(info.error());
  if (info->state != "merged" && (info->mergeOngoing || (info->state == "checking" && earlier_attempt))) {
    if (earlier_attempt) set_merge_attempt(state, key);
    return std::unexpected(ForgeError::bad(
        "merge-pending: The code host is still merging or checking this pull request. Reload in a moment."));
  }
  (void)check_merge_pending(state, key, true, now_ms());
  if (info->state == "merged") return PrMergeAnswer{.merged = true, .already = true, .recovered = false};
  if (info->state == "closed") return std::unexpected(ForgeError::bad("This pull request is closed"));
  if (std::ranges::find(info->methods, args.method) == info->methods.end()) {
    return std::unexpected(ForgeError::bad("The repository does not allow " + args.method + " merges"));
  }
  if (!info->viewerCanMerge) return std::unexpected(ForgeError::scope("You don't have permission to merge"));
  if (args.headSha != info->headSha) {
    drop_stale_pr_cache(state, {target->key.host, target->key.project, target->key.number}, info->headSha);
    return std::unexpected(ForgeError::stale("head-moved: The pull request changed since you reviewed it (now " +
                                             info->headSha.substr(0, 7) + ")"));
  }
  auto outcome = merge_pull_request(state, *target, {args.method, args.headSha, title, message});
  if (!outcome) {
    if (outcome.error().kind == ForgeErrorKind::kStale) drop_cached_detail(state, key);
    return std::unexpected(outcome.error());
  }
  if (const auto* done = std::get_if<MergeDone>(&*outcome)) {
    drop_cached_detail(state, key);
    return PrMergeAnswer{.merged = done->merged, .sha = done->sha, .already = false, .recovered = false};
  }
  return confirm_merge(state, *target, key);
}

void add_merge_commands(ForgeState& state, CommandTable& table) {
  table.push_back({"pr_merge_info", CommandMode::kSpawned,
                   [&state](const CallContext&, const Json& args) { return pr_merge_info(state, args); }});
  table.push_back({"pr_merge", CommandMode::kSpawned,
                   [&state](const CallContext&, const Json& args) { return pr_merge(state, args); }});
}

}  // namespace q7::forge
