// Folder forge/pulls: the pull-request commands answered by the code host: lists (prlist.cc, numbered pages),
// loading, comments, the review and its outbox commands, changes under the change lock (this header),
// merging and auto-merge, state, title and description, people and labels, history and checks
// (pr_history.h), diffs and files from the host, seen and viewed marks, and the inbox (pr_overview.h).
// Each command's operations are declared in its own *_internal.h; each host kind's road lives in its folder.
// Threads: the commands run on the async runtime; requests run on the blocking pool and are awaited.
//
// Changes to a pull request on its code host besides comments: the change lock that keeps two changes of one
// pull request from overlapping, the write whose outcome may be unknown, and the read-backs that settle it.
//
// A write to a code host can take effect while its answer is lost. `forge_send_write` therefore sorts every
// outcome into confirmed, unknown or failed, and the callers read the pull request back (at once, then after
// 1, 2 and 4 s) instead of reporting a false failure or sending the write again.
// Threads: any; the lock's set has its own mutex, held only for one insert or removal.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/http_internal.h"
#include "forge/core/records_internal.h"

namespace q7::forge {

/// Holds one pull request's change lock; the destructor releases it whatever way the change ends.
class PrChangeGuard {
 public:
  PrChangeGuard(ForgeState& state, std::string key) : state_(&state), key_(std::move(key)) {}
  PrChangeGuard(PrChangeGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)), key_(other.key_) {}
  PrChangeGuard& operator=(PrChangeGuard&&) = delete;
  PrChangeGuard(const PrChangeGuard&) = delete;
  PrChangeGuard& operator=(const PrChangeGuard&) = delete;
  ~PrChangeGuard();

 private:
  ForgeState* state_;
  std::string key_;
};

/// Takes the change lock of `key` (the canonical key text) at once, or fails bad with `busy_text` unchanged.
ForgeResult<PrChangeGuard> lock_pr_change(ForgeState& state, const std::string& key, std::string_view busy_text);

inline constexpr std::string_view kBusyChangeText = "busy: Another change to this pull request is running";
inline constexpr std::string_view kMergeBusyText = "A merge of this pull request is already running";

/// The waits before each read-back of an unconfirmed change.
inline constexpr std::chrono::milliseconds kConfirmWaits[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                              std::chrono::seconds(4)};
/// The waits before each read-back of an edited title or description.
inline constexpr std::chrono::milliseconds kEditWaits[] = {std::chrono::milliseconds(800), std::chrono::seconds(2)};
/// Waits through the state's sleeper.
void change_pause(ForgeState& state, std::chrono::milliseconds wait);

/// The read-only refusal of a change.
ForgeError read_only_change_refusal();

// State changes.
/// "ready", "draft", "close" or "reopen" exactly; otherwise the unknown-variant text naming the four.
std::expected<StateChange, std::string> parse_state_change(const Json& value);
enum class Precheck { kGo, kAlready };
/// Whether a change of a pull request in `detail`'s state goes ahead, is already done, or is refused.
ForgeResult<Precheck> state_change_precheck(const PrDetail& detail, StateChange change);
/// The detail shows the change.
bool state_change_applied(const PrDetail& detail, StateChange change);

}  // namespace q7::forge
