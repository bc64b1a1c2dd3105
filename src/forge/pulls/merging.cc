/*
 * Carries out a pull request merge and answers whether one is possible now. A merge passes through
 * local checks of the request, the change lock, a fresh readiness read and then one request to the
 * host, whose result is a finished merge, an error or an uncertain outcome. The uncertain one is
 * settled by reading the readiness again. The per-host differences sit behind the table that
 * `host_ops` returns. State shared between calls is the cached details and the noted merge
 * attempts, both behind their own mutex and both keyed by the canonical pull request key.
 */
#include <fmt/format.h>

#include "core/clock.h"
#include "forge/core/field_checks_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/merge_state_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/changes_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/keyed_read.h"
#include "forge/pulls/merging_internal.h"

namespace q7::forge {
namespace {

constexpr std::string_view kMergeOffText = "Merging from q7 is off (Settings \u203a Code hosting)";

// A clock set before 1970 gives a negative time; clamping it to 0 keeps the cast from wrapping to
// a huge unsigned value.
uint64_t now_ms() { return static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0)); }

}  // namespace

namespace {

void drop_cached_detail(ForgeState& state, const std::string& key) {
  MutexLock lock(state.pr_details.mutex);
  state.pr_details.value.erase(key);
}

// Overwrites the time of an earlier attempt, so a repeated note makes the attempt count as new.
void set_merge_attempt(ForgeState& state, const std::string& key) {
  MutexLock lock(state.merge_attempts.mutex);
  state.merge_attempts.value[key] = now_ms();
}

// Looks at the presence of a note, not at its age; `check_merge_pending` is the call that is given
// the time.
bool has_merge_attempt(ForgeState& state, const std::string& key) {
  MutexLock lock(state.merge_attempts.mutex);
  return state.merge_attempts.value.contains(key);
}

// Accepts full Git object names, 40 digits for SHA-1 or 64 for SHA-256. An abbreviated one such as
// "1a2b3c4" is refused, because the head is later compared as a whole string.
bool is_hex_head(std::string_view sha) {
  if (sha.size() != 40 && sha.size() != 64) return false;
  return std::ranges::all_of(
      sha, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// The checks of the request itself, before the lock.
// Hosts q7 does not merge on: their own refusal, never a request.
std::optional<ForgeError> merge_refused_on_host(ForgeKind kind) {
  // An empty refusal text marks a host that merges are sent to.
  std::string_view refusal = host_ops(kind).merge_refusal;
  if (refusal.empty()) return std::nullopt;
  return ForgeError::bad(std::string(refusal));
}

// Takes the title and message already trimmed by `run_pr_merge`, so the limits apply to what would
// be sent. It looks at settings and arguments and asks nothing about the pull request's state.
ForgeResult<void> check_merge_request(const PrTarget& target, const PrMergeArgs& args,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& message) {
  if (!merging_allowed_setting(target.config_dir)) return std::unexpected(ForgeError::bad(std::string(kMergeOffText)));
  if (target.account.readOnly) return std::unexpected(read_only_change_refusal());
  // The readiness of these hosts offers no method, so the method checks below would blame the repository.
  if (auto refusal = merge_refused_on_host(target.account.kind)) return std::unexpected(std::move(*refusal));
  if (!is_hex_head(args.headSha)) return std::unexpected(ForgeError::bad("invalid head commit"));
  // Refuses unknown method names here; whether the repository offers a known one is decided later
  // from the readiness.
  static constexpr std::string_view kMethods[] = {"ff", "merge", "squash", "rebase", "rebaseMerge"};
  if (std::ranges::find(kMethods, args.method) == std::end(kMethods)) {
    return std::unexpected(ForgeError::bad("unknown merge method " + args.method));
  }
  if (is_long_or_multiline(title)) {
    return std::unexpected(ForgeError::bad("the commit title is too long or has line breaks"));
  }
  // The limit counts bytes, not characters: 65536 bytes pass, and a letter such as "é" uses two of
  // them.
  if (message && message->size() > 65536) return std::unexpected(ForgeError::bad("the commit message is too long"));
  return {};
}

// After an unclear answer: the state read after 1, 2 and 4 s decides.
ForgeResult<PrMergeAnswer> confirm_merge(ForgeState& state, const PrTarget& target, const std::string& key) {
  // Remembers whether at least one read worked, which picks between the two messages at the end.
  bool readable = false;
  for (auto wait : kConfirmWaits) {
    change_pause(state, wait);
    auto info = load_merge_readiness(state, target);
    // A failed read uses up its wait but does not end the loop, as a later read may still find the
    // merge.
    if (!info) continue;
    readable = true;
    // No commit id is set on this path, so the JSON answer has no "sha".
    if (info->state == "merged") {
      drop_cached_detail(state, key);
      return PrMergeAnswer{.merged = true, .already = false, .recovered = true};
    }
  }
  // Noted after the last wait, so the pending time runs from here and not from the sending: with
  // waits of 1, 2 and 4 s that is at least 7 s later.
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
  return run_keyed_read(
      state, "pr_merge_info", args, load_merge_readiness, [&state](const PrTarget& target, const MergeReadiness& info) {
        // The readiness carries the host's current head, which is what cached data of this pull
        // request is measured against.
        drop_stale_pr_cache(state, {target.key.host, target.key.project, target.key.number}, info.headSha);
        auto pending = check_merge_pending(state, target.key.canonical(), info.state == "merged", now_ms());
        return merge_info_json(info, pending);
      });
}

CommandResult pr_merge(ForgeState& state, const Json& args) {
  ArgReader reader("pr_merge", args);
  PrMergeArgs merge;
  merge.key = reader.required<std::string>("key");
  merge.method = reader.required<std::string>("method");
  merge.headSha = reader.required<std::string>("headSha");
  merge.title = reader.optional<std::string>("title");
  merge.message = reader.optional<std::string>("message");
  // The fields are read first and judged together; none of them may be used before this check has
  // passed.
  if (!reader.ok()) return std::unexpected(reader.error());
  auto answer = run_pr_merge(state, merge);
  if (!answer) return display(answer.error());
  return merge_answer_json(*answer);
}

}  // namespace

// Serves the info command, the check before a merge and the repeated reads after an unclear
// answer, so all three judge by the same host data.
ForgeResult<MergeReadiness> load_merge_readiness(ForgeState& state, const PrTarget& target) {
  return run_host_op(&HostOps::merge_readiness, "merge checks", state, target);
}

OrderedJson merge_info_json(const MergeReadiness& info, std::optional<uint64_t> pending_until) {
  OrderedJson out = OrderedJson::object();
  out["state"] = info.state;
  serialize_merge_reasons(out, "reasons", info.reasons);
  serialize_merge_reasons(out, "warnings", info.warnings);
  // A missing default method is written as null, whereas "pendingUntil" and "autoMergeReason" are
  // left out when they have no value.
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

// The result has three shapes: `MergeDone` for a 2xx answer, `MergeUncertain` when the host may
// have merged, and an error otherwise. Uncertainty is a value, not an error, so that the caller
// goes on to confirm it.
ForgeResult<MergeOutcome> merge_pull_request(ForgeState& state, const PrTarget& target, const MergeInput& input) {
  // Checked here too, since this function can be called without `check_merge_request`.
  if (auto refusal = merge_refused_on_host(target.account.kind)) return std::unexpected(std::move(*refusal));
  const HostOps& ops = host_ops(target.account.kind);
  if (ops.merge_call == nullptr) return std::unexpected(forge_not_supported("merging", target.account.kind));
  auto call = ops.merge_call(target, input);
  if (!call) return std::unexpected(call.error());
  auto answer = send_merge_call(state, target, std::move(*call));
  if (!answer) {
    // The request may have reached the host before the connection failed, so a network error
    // proves nothing about the merge.
    if (answer.error().kind == ForgeErrorKind::kNetwork) return MergeUncertain{answer.error().message};
    return std::unexpected(answer.error());
  }
  uint16_t status = answer->status;
  if (status >= 200 && status <= 299) return ops.merge_done(answer->body);
  // Tested before `merge_failure`, so that a rate limit is not read as the host's refusal to
  // merge. The header check takes seconds, hence the division.
  if (rate_limit_from_headers(status, answer->headers, now_ms() / 1000)) {
    return std::unexpected(forge_error_from_response(status, answer->headers, answer->body, target.auth.secrets()));
  }
  auto refusal = ops.merge_failure(status, answer->body, target.auth.secrets());
  // Without a recognised refusal the merge stays open; a 502 read that way gives the note "HTTP
  // 502".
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
  // The lock, the attempt notes and the cached details must all use this canonical form, not the
  // caller's text, or they would miss each other's entries.
  const std::string key = target->key.canonical();
  // The guard lives until the function returns, so it also covers the waits of `confirm_merge`.
  auto guard = lock_pr_change(state, key, kMergeBusyText);
  if (!guard) return std::unexpected(guard.error());
  // Asked before the readiness read, so a blocked retry costs no request for it.
  if (check_merge_pending(state, key, false, now_ms())) {
    return std::unexpected(ForgeError::bad(
        "merge-pending: The last merge attempt is not confirmed yet. Reload in a moment before trying again."));
  }
  bool earlier_attempt = has_merge_attempt(state, key);
  auto info = load_merge_readiness(state, *target);
  if (!info) return std::unexpected(info.error());
  // "checking" alone does not stop a first merge, but after a noted attempt it may be that attempt
  // still at work. An ongoing merge stops both cases.
  if (info->state != "merged" && (info->mergeOngoing || (info->state == "checking" && earlier_attempt))) {
    // Renews an existing note; without one, the ongoing merge did not come from an attempt noted
    // here.
    if (earlier_attempt) set_merge_attempt(state, key);
    return std::unexpected(ForgeError::bad(
        "merge-pending: The code host is still merging or checking this pull request. Reload in a moment."));
  }
  (void)check_merge_pending(state, key, true, now_ms());
  // Merged and closed are answered before methods and permission, so a finished pull request is
  // not reported as a repository or permission problem.
  if (info->state == "merged") return PrMergeAnswer{.merged = true, .already = true, .recovered = false};
  if (info->state == "closed") return std::unexpected(ForgeError::bad("This pull request is closed"));
  if (std::ranges::find(info->methods, args.method) == info->methods.end()) {
    return std::unexpected(ForgeError::bad("The repository does not allow " + args.method + " merges"));
  }
  if (!info->viewerCanMerge) return std::unexpected(ForgeError::scope("You don't have permission to merge"));
  // The merge must apply to the commit the caller saw; if new commits arrived, the cached data for
  // the old head goes too.
  if (args.headSha != info->headSha) {
    drop_stale_pr_cache(state, {target->key.host, target->key.project, target->key.number}, info->headSha);
    return std::unexpected(ForgeError::stale("head-moved: The pull request changed since you reviewed it (now " +
                                             info->headSha.substr(0, 7) + ")"));
  }
  auto outcome = merge_pull_request(state, *target, {args.method, args.headSha, title, message});
  if (!outcome) {
    // A stale error means the head moved after the readiness read, so the cached detail no longer
    // fits.
    if (outcome.error().kind == ForgeErrorKind::kStale) drop_cached_detail(state, key);
    return std::unexpected(outcome.error());
  }
  if (const auto* done = std::get_if<MergeDone>(&*outcome)) {
    drop_cached_detail(state, key);
    return PrMergeAnswer{.merged = done->merged, .sha = done->sha, .already = false, .recovered = false};
  }
  // `MergeUncertain` is what remains here; the request is not sent again, since a second one could
  // merge twice.
  return confirm_merge(state, *target, key);
}

void add_merge_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_merge_info", pr_merge_info));
  table.push_back(state_command(state, "pr_merge", pr_merge));
}

}  // namespace q7::forge
