/*
 * Turns a pull request's auto-merge on or off for one command and answers with flags that describe
 * the outcome. The command reads its arguments, the target is resolved, and the work splits into
 * an enabling and a disabling path. Both take the pull request's change lock before they read it
 * from the host, so what they judge can't be altered by another change under that lock, and both
 * call the host's operation at most once. The enabling path also reads and stamps the shared map
 * of merge attempts, under the same canonical key as the lock.
 */
#include "core/clock.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/fallbacks_internal.h"
#include "forge/core/field_checks_internal.h"
#include "forge/core/merge_state_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/auto_merge_internal.h"
#include "forge/pulls/changes_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/merging_internal.h"

namespace q7::forge {
namespace {

// A clock set before 1970 reads negative and becomes 0 here; the cast alone would turn -1 into the
// largest 64-bit value.
uint64_t now_ms() { return static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0)); }

using HostAnswer = AutoMergeHostAnswer;

void drop_cached_detail(ForgeState& state, const std::string& key) {
  MutexLock lock(state.pr_details.mutex);
  state.pr_details.value.erase(key);
}

constexpr std::string_view kAutoMergeNotHereText = "not-supported: auto-merge is not available here";

// Refuses a bad request before the change lock is taken and the pull request is read; the first
// failing check picks the error. Success also means that `headSha` and `method` hold values, which
// the caller relies on when it dereferences them.
ForgeResult<void> check_enable(const PrTarget& target, const AutoMergeArgs& args,
                               const std::optional<std::string>& title, const std::optional<std::string>& message) {
  if (!merging_allowed_setting(target.config_dir)) {
    return std::unexpected(ForgeError::bad("Merging from q7 is off (Settings \u203a Code hosting)"));
  }
  if (target.account.readOnly) return std::unexpected(read_only_change_refusal());
  if (!account_capabilities(target).autoMerge) {
    return std::unexpected(ForgeError::bad("not-supported: Auto-merge is not available on this code host"));
  }
  // An absent head becomes empty text, whose length 0 fails the test, so a missing and a malformed
  // head share one error. 40 digits is a SHA-1 id and 64 a SHA-256 id; a shortened id is refused,
  // since the head is later compared as a whole.
  const std::string head = args.headSha.value_or("");
  bool hex = (head.size() == 40 || head.size() == 64) && std::ranges::all_of(head, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
             });
  if (!hex) return std::unexpected(ForgeError::bad("invalid head commit"));
  static constexpr std::string_view kMethods[] = {"ff", "merge", "squash", "rebase"};
  const std::string method = args.method.value_or("");
  if (std::ranges::find(kMethods, method) == std::end(kMethods)) {
    return std::unexpected(ForgeError::bad("unknown merge method " + method));
  }
  if (is_long_or_multiline(title)) {
    return std::unexpected(ForgeError::bad("the commit title is too long or has line breaks"));
  }
  // The limit counts bytes: 65536 pass, 65537 don't. Line breaks are fine here, unlike in the
  // title.
  if (message && message->size() > 65536) return std::unexpected(ForgeError::bad("the commit message is too long"));
  return {};
}

ForgeResult<AutoMergeAnswer> enable_auto_merge_on_host(ForgeState& state, const PrTarget& target,
                                                       const AutoMergeArgs& args) {
  auto title = trim_to_option(args.title);
  auto message = trim_to_option(args.message);
  if (auto checked = check_enable(target, args, title, message); !checked) return std::unexpected(checked.error());
  const std::string key = target.key.canonical();
  // Held until the function returns, so also through the confirming waits, which add up to 7 s
  // besides the reads.
  auto guard = lock_pr_change(state, key, kBusyChangeText);
  if (!guard) return std::unexpected(guard.error());
  if (check_merge_pending(state, key, false, now_ms())) {
    return std::unexpected(ForgeError::bad(
        "merge-pending: The last merge attempt is not confirmed yet. Reload in a moment before trying again."));
  }
  // Looked up before the host is asked, with the mutex released before the slow readings. It
  // decides below whether `checking` counts as a merge in progress; with no recorded attempt that
  // state goes on to the ordinary checks.
  bool earlier;
  {
    MutexLock lock(state.merge_attempts.mutex);
    earlier = state.merge_attempts.value.contains(key);
  }
  auto detail = fetch_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  auto info = load_merge_readiness(state, target);
  if (!info) return std::unexpected(info.error());
  // One reading is enough, since the two come from separate calls and a merge can land between
  // them.
  bool merged = detail->summary.state == "merged" || info->state == "merged";
  if (!merged && (detail->mergeOngoing || info->mergeOngoing || (info->state == "checking" && earlier))) {
    // Restamps a known attempt, so its age counts from this sighting of the merge. A merge seen on
    // the host with no attempt on record adds no entry.
    if (earlier) {
      MutexLock lock(state.merge_attempts.mutex);
      state.merge_attempts.value[key] = now_ms();
    }
    return std::unexpected(
        ForgeError::bad("merge-pending: The code host is merging this pull request. Reload in a moment."));
  }
  (void)check_merge_pending(state, key, true, now_ms());
  // A merged pull request is a success whatever head or method was asked for, so this stands
  // before those checks. `enabled` stays false because nothing is left to switch on.
  if (merged) return AutoMergeAnswer{.merged = true, .already = true};
  if (detail->summary.state == "closed" || info->state == "closed") {
    return std::unexpected(ForgeError::bad("This pull request is closed"));
  }
  if (detail->summary.draft || info->state == "draft") {
    return std::unexpected(ForgeError::bad("This pull request is still a draft"));
  }
  const std::string& method = *args.method;
  if (detail->autoMerge) {
    const auto& in_force = detail->autoMerge->method;
    // A reported method must match exactly. An unreported one matches each choice but `squash`:
    // asking for `merge` answers already on, while asking for `squash` is refused with "another
    // method" in the text.
    if (in_force ? *in_force == method : method != "squash") return AutoMergeAnswer{.enabled = true, .already = true};
    return std::unexpected(ForgeError::bad("auto-merge-on: Auto-merge is already on (" +
                                           in_force.value_or("another method") + "). Turn it off first."));
  }
  if (!info->canAutoMerge) {
    return std::unexpected(ForgeError::bad(or_auto_merge_unavailable_text(info->autoMergeReason)));
  }
  if (std::ranges::find(info->autoMergeMethods, method) == info->autoMergeMethods.end()) {
    return std::unexpected(ForgeError::bad("The repository does not allow " + method + " merges"));
  }
  // Both readings must show the head that the caller reviewed. The first one that differs ends the
  // loop, and its head goes to the cache drop and, cut to 7 characters, into the error.
  for (const std::string* head : {&info->headSha, &detail->headSha}) {
    if (*args.headSha == *head) continue;
    drop_stale_pr_cache(state, {target.key.host, target.key.project, target.key.number}, *head);
    return std::unexpected(ForgeError::stale("head-moved: The pull request changed since you reviewed it (now " +
                                             head->substr(0, 7) + ")"));
  }
  auto enable = host_ops(target.account.kind).enable_auto_merge;
  if (enable == nullptr) return std::unexpected(ForgeError::bad(std::string(kAutoMergeNotHereText)));
  auto answer = enable(state, target, {method, *args.headSha, title, message});
  if (!answer) {
    // Only a stale refusal drops the cached detail; other failures leave it in place.
    if (answer.error().kind == ForgeErrorKind::kStale) drop_cached_detail(state, key);
    return std::unexpected(answer.error());
  }
  if (*answer == HostAnswer::kOn) return AutoMergeAnswer{.enabled = true};
  if (*answer == HostAnswer::kMerged) {
    drop_cached_detail(state, key);
    return AutoMergeAnswer{.merged = true};
  }
  // A failed read is skipped and not reported, because it says nothing about the write and the
  // next one may get through. `recovered` marks an outcome learnt from a reading and not from the
  // host's answer.
  for (auto wait : kConfirmWaits) {
    change_pause(state, wait);
    auto again = fetch_pr_detail(state, target);
    if (!again) continue;
    if (again->summary.state == "merged") return AutoMergeAnswer{.merged = true, .recovered = true};
    if (again->autoMerge) return AutoMergeAnswer{.enabled = true, .recovered = true};
  }
  {
    // No reading settled the matter, so the stamp records an attempt that a later call can find as
    // `earlier`. It is made before the error is chosen, so for kNotSet too.
    MutexLock lock(state.merge_attempts.mutex);
    state.merge_attempts.value[key] = now_ms();
  }
  if (*answer == HostAnswer::kNotSet) {
    return std::unexpected(
        ForgeError::bad("auto-merge-not-set: The code host accepted the request but did not turn auto-merge on"));
  }
  return std::unexpected(
      ForgeError::network("merge-unknown: The code host did not confirm auto-merge. Reload before trying again."));
}

// Asks for no head or method and doesn't consult the merging setting, so auto-merge can be turned
// off even where merging from q7 is off.
ForgeResult<AutoMergeAnswer> disable_auto_merge(ForgeState& state, const PrTarget& target) {
  if (target.account.readOnly) return std::unexpected(read_only_change_refusal());
  if (!account_capabilities(target).autoMerge) {
    return std::unexpected(ForgeError::bad("not-supported: Auto-merge is not available on this code host"));
  }
  const std::string key = target.key.canonical();
  auto guard = lock_pr_change(state, key, kBusyChangeText);
  if (!guard) return std::unexpected(guard.error());
  auto detail = fetch_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  if (!detail->autoMerge) return AutoMergeAnswer{.already = true};
  auto disable = host_ops(target.account.kind).disable_auto_merge;
  if (disable == nullptr) return std::unexpected(ForgeError::bad(std::string(kAutoMergeNotHereText)));
  auto sent = disable(state, target);
  if (!sent) return std::unexpected(sent.error());
  bool accepted = *sent;
  bool still_on = false;
  bool first = true;
  // One read-back: a value ends the change, nullopt asks for another try. `first` is cleared even
  // when the read fails, so success on a later read counts as recovered. Accepted and off at the
  // first read gives `recovered` false; off at the second gives true.
  auto check = [&]() -> std::optional<AutoMergeAnswer> {
    auto again = fetch_pr_detail(state, target);
    bool was_first = std::exchange(first, false);
    if (!again) return std::nullopt;
    if (!again->autoMerge) return AutoMergeAnswer{.recovered = !accepted || !was_first};
    still_on = true;
    return std::nullopt;
  };
  if (accepted) {
    if (auto done = check()) return *done;
  }
  for (auto wait : kConfirmWaits) {
    change_pause(state, wait);
    if (auto done = check()) return *done;
  }
  // Needs an accepted write and at least one reading with auto-merge still on. If no reading got
  // through, or the write was not accepted, the outcome is unknown and the network error below
  // says so.
  if (accepted && still_on) {
    return std::unexpected(ForgeError::bad("auto-merge-still-on: The code host did not turn auto-merge off"));
  }
  return std::unexpected(
      ForgeError::network("state-unknown: The code host did not confirm the change. Reload before trying again."));
}

OrderedJson answer_json(const AutoMergeAnswer& answer) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "enabled", answer.enabled, "merged", answer.merged, "already", answer.already, "recovered",
             answer.recovered);
  return out;
}

CommandResult pr_auto_merge(ForgeState& state, const Json& args) {
  ArgReader reader("pr_auto_merge", args);
  AutoMergeArgs request;
  request.key = reader.required<std::string>("key");
  // Optional here because turning off doesn't use them; for turning on, check_enable refuses a
  // request without `method` or `headSha`.
  request.enable = reader.required<bool>("enable");
  request.method = reader.optional<std::string>("method");
  request.headSha = reader.optional<std::string>("headSha");
  request.title = reader.optional<std::string>("title");
  request.message = reader.optional<std::string>("message");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto answer = set_auto_merge(state, request);
  if (!answer) return std::unexpected(forge_error_display(answer.error()));
  return answer_json(*answer);
}

}  // namespace

ForgeResult<AutoMergeAnswer> set_auto_merge(ForgeState& state, const AutoMergeArgs& args) {
  auto target = resolve_pr_target(state, args.key);
  if (!target) return std::unexpected(target.error());
  if (args.enable) return enable_auto_merge_on_host(state, *target, args);
  auto answer = disable_auto_merge(state, *target);
  update_account_health(state, *target, answer ? nullptr : &answer.error());
  return answer;
}

void add_auto_merge_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_auto_merge", pr_auto_merge));
}

}  // namespace q7::forge
