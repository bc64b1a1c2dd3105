// `pr_set_state`: close, reopen, draft and ready, confirmed by reading the pull request back.
#include <fmt/format.h>

#include "forge/core/account_views_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/changes_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/merging_internal.h"
#include "forge/pulls/pr_state_internal.h"

namespace q7::forge {
namespace {

bool host_offers(ForgeKind kind, StateChange change) {
  return std::ranges::find(host_ops(kind).state_changes, change) != host_ops(kind).state_changes.end();
}

std::optional<std::string> cached_node_id(ForgeState& state, const std::string& key) {
  MutexLock lock(state.pr_details.mutex);
  auto it = state.pr_details.value.find(key);
  if (it == state.pr_details.value.end()) return std::nullopt;
  return it->second.nodeId;
}

bool capability_allows(const PrCapabilities& capabilities, StateChange change) {
  switch (change) {
    case StateChange::kReady:
    case StateChange::kDraft:
      return capabilities.draftToggle;
    case StateChange::kClose:
      return capabilities.closePr;
    case StateChange::kReopen:
      return capabilities.reopenPr;
  }
  return false;
}

// Reads the pull request back after each wait; the first read that shows the change settles it.
ForgeResult<StateAnswer> confirm_state(ForgeState& state, const PrTarget& target, StateChange change) {
  for (auto wait : kConfirmWaits) {
    change_pause(state, wait);
    auto detail = fetch_pr_detail(state, target);
    if (detail && state_change_applied(*detail, change)) return StateAnswer{std::move(*detail), false, true};
  }
  return std::unexpected(
      ForgeError::network("state-unknown: The code host did not confirm the change. Reload before trying again."));
}

CommandResult pr_set_state(ForgeState& state, const Json& args) {
  ArgReader reader("pr_set_state", args);
  auto key = reader.required<std::string>("key");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto found = args.find("change");
  if (found == args.end() || found->is_null()) {
    return std::unexpected(
        "invalid args `change` for command `pr_set_state`: command pr_set_state missing required key change");
  }
  auto change = parse_state_change(*found);
  if (!change) return std::unexpected("invalid args `change` for command `pr_set_state`: " + change.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  auto answer = command_outcome(state, *target, set_pr_state(state, *target, *change));
  if (!answer) return std::unexpected(answer.error());
  OrderedJson out = OrderedJson::object();
  out["detail"] = OrderedJson::parse(pr_detail_to_json(answer->detail));
  out["already"] = answer->already;
  out["recovered"] = answer->recovered;
  return out;
}

}  // namespace

WriteOutcome set_pr_state_on_host(ForgeState& state, const PrTarget& target, StateChange change,
                                  const std::optional<std::string>& host_id) {
  ForgeKind kind = target.account.kind;
  if (!host_offers(kind, change)) return ForgeError::bad("not-supported: This code host does not support that here");
  auto set = host_ops(kind).set_state;
  if (set == nullptr) return forge_not_supported("state changes", kind);
  return set(state, target, change, host_id);
}

ForgeResult<StateAnswer> set_pr_state(ForgeState& state, const PrTarget& target, StateChange change) {
  if (target.account.readOnly) return std::unexpected(read_only_change_refusal());
  if (!capability_allows(account_capabilities(target), change)) {
    return std::unexpected(ForgeError::bad("not-supported: This change is not available on this code host"));
  }
  const std::string key = target.key.canonical();
  auto guard = lock_pr_change(state, key, kBusyChangeText);
  if (!guard) return std::unexpected(guard.error());
  auto detail = fetch_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  if (detail->mergeOngoing) {
    return std::unexpected(
        ForgeError::bad("merge-pending: The code host is merging this pull request. Reload in a moment."));
  }
  auto precheck = state_change_precheck(*detail, change);
  if (!precheck) return std::unexpected(precheck.error());
  if (*precheck == Precheck::kAlready) return StateAnswer{std::move(*detail), true, false};
  WriteOutcome outcome = set_pr_state_on_host(state, target, change, cached_node_id(state, key));
  if (auto* failed = std::get_if<ForgeError>(&outcome)) return std::unexpected(std::move(*failed));
  if (std::holds_alternative<WriteConfirmed>(outcome)) {
    auto again = fetch_pr_detail(state, target);
    if (again && state_change_applied(*again, change)) return StateAnswer{std::move(*again), false, false};
  }
  return confirm_state(state, target, change);
}

void add_state_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_set_state", pr_set_state));
}

}  // namespace q7::forge
