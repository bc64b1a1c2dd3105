/*
 * Keeps two changes of one pull request from overlapping, and judges a state change against a
 * reading of the pull request, once before the write and once after it. The lock is a key in a
 * shared set: inserting it takes the lock, erasing it gives the lock back.
 */
#include <fmt/format.h>

#include <thread>

#include "core/clock.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/changes_internal.h"

namespace q7::forge {

// A guard that was moved from has a null state and releases nothing, so the key is erased once, by
// the last holder.
PrChangeGuard::~PrChangeGuard() {
  if (state_ == nullptr) return;
  MutexLock lock(state_->busy_prs.mutex);
  state_->busy_prs.value.erase(key_);
}

ForgeResult<PrChangeGuard> lock_pr_change(ForgeState& state, const std::string& key, std::string_view busy_text) {
  MutexLock lock(state.busy_prs.mutex);
  // The insert is test and take in one step, so two callers can't both find the key free.
  if (!state.busy_prs.value.insert(key).second) return std::unexpected(ForgeError::bad(std::string(busy_text)));
  // The temporary dies while `lock` is still held. Having been moved from, it returns before it
  // would lock the same mutex again.
  return PrChangeGuard(state, key);
}

void change_pause(ForgeState& state, std::chrono::milliseconds wait) {
  if (state.TEST_sleep) {
    state.TEST_sleep(wait);
    return;
  }
  std::this_thread::sleep_for(wait);
}

ForgeError read_only_change_refusal() {
  return ForgeError::scope("this sign-in is read-only; reconnect with write access");
}

std::expected<StateChange, std::string> parse_state_change(const Json& value) {
  static constexpr std::pair<StateChange, std::string_view> kNames[] = {{StateChange::kReady, "ready"},
                                                                        {StateChange::kDraft, "draft"},
                                                                        {StateChange::kClose, "close"},
                                                                        {StateChange::kReopen, "reopen"}};
  // A value that isn't a string is refused with its JSON text: 5 gives "unknown variant `5`".
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  if (value.is_string()) {
    for (const auto& [change, name] : kNames) {
      if (name == text) return change;
    }
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `ready`, `draft`, `close`, `reopen`", text));
}

// Merged refuses each change, and closed allows just reopening. Any other state text is handled as
// open, where only the draft flag matters.
ForgeResult<Precheck> state_change_precheck(const PrDetail& detail, StateChange change) {
  const std::string& state = detail.summary.state;
  if (state == "merged") {
    if (change == StateChange::kReopen)
      return std::unexpected(ForgeError::bad("merged: A merged pull request can't be reopened"));
    return std::unexpected(ForgeError::bad("merged: This pull request is already merged"));
  }
  if (state == "closed") {
    if (change == StateChange::kClose) return Precheck::kAlready;
    if (change == StateChange::kReopen) return Precheck::kGo;
    return std::unexpected(ForgeError::bad("closed: Reopen it first"));
  }
  switch (change) {
    case StateChange::kClose:
      return Precheck::kGo;
    case StateChange::kReopen:
      return Precheck::kAlready;
    case StateChange::kDraft:
      return detail.summary.draft ? Precheck::kAlready : Precheck::kGo;
    case StateChange::kReady:
      return detail.summary.draft ? Precheck::kGo : Precheck::kAlready;
  }
  return Precheck::kGo;
}

// Stricter than the precheck: ready and draft need the state to be exactly `open`, so a pull
// request closed meanwhile doesn't pass as changed.
bool state_change_applied(const PrDetail& detail, StateChange change) {
  const std::string& state = detail.summary.state;
  switch (change) {
    case StateChange::kReady:
      return state == "open" && !detail.summary.draft;
    case StateChange::kDraft:
      return state == "open" && detail.summary.draft;
    case StateChange::kClose:
      return state == "closed";
    case StateChange::kReopen:
      return state == "open";
  }
  return false;
}

}  // namespace q7::forge
