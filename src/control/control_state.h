// ControlState, the control area's state record, and the records it keeps. Other areas hold it only to pass it
// to the functions of control/control.h; its members are the control area's own.
//
// Lock order where two are held at once: status, then token map; status, then attached windows, then config,
// then pause. The activity lock and the pending-call lock are taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/control.h"
#include "control/protocol.h"
#include "control/server.h"
#include "control/tokens.h"
#include "core/agent_settings.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7::control {

struct Config {
  bool enabled = true;
  bool external = false;
  ConfirmMode confirm = ConfirmMode::kNone;
  bool operator==(const Config&) const = default;
};
OrderedJson config_json(const Config& config);

struct PauseRecord {
  std::string by;   // "user" or "agent"
  std::string who;  // "You" or the agent's display name
  uint64_t at = 0;
};
Json pause_json(const std::optional<PauseRecord>& record);

/// What an action did, as the interface reports it.
struct Meta {
  std::optional<std::string> summary;
  std::optional<Json> target;
  std::optional<std::string> effect;
  std::optional<Json> undo;
};
/// null: none; an object (unknown keys skipped) or [summary, target, effect, undo].
std::expected<std::optional<Meta>, std::string> read_meta(const Json& value);

struct AuditEntry {
  uint64_t id = 0;
  uint64_t at = 0;
  std::string caller;
  std::optional<CallerKind> caller_kind;
  std::optional<std::string> pty;
  std::string action;
  std::string args = "{}";
  std::optional<std::string> window;
  bool ok = true;
  std::optional<std::string> error;
  uint64_t ms = 0;
  std::optional<std::string> call_id;
  std::optional<std::string> summary;
  std::optional<Json> target;
  std::optional<std::string> effect;
  std::optional<Json> undo;
  std::string actor = "agent";
};
OrderedJson audit_entry_json(const AuditEntry& entry);
std::expected<AuditEntry, std::string> read_audit_entry(const Json& value);

/// An answer to a call handed to a window.
struct CallAnswer {
  RpcResult outcome;
  std::optional<Meta> meta;
  // Not an answer: the window's page went before the call began (or while it only read), so the call goes to
  // the page loaded in its place.
  bool again = false;
};

class CallSlot;  // the one-shot channel of a pending call (handoff.cc)

struct PendingCall {
  std::string window;
  std::shared_ptr<CallSlot> slot;
};

class AttachWaiter;  // a task waiting for a window to attach (handoff.cc)

struct ControlState {
  explicit ControlState(ControlOptions options)
      : folder(std::move(options.control_folder)),
        version(std::move(options.version)),
        hooks(std::move(options.hooks)),
        headless(options.headless) {}

  const std::filesystem::path folder;
  const std::string version;
  const ControlHooks hooks;
  const bool headless;

  Mutex windows_port_mutex;
  std::shared_ptr<ControlWindows> windows_port Q7_GUARDED_BY(windows_port_mutex);
  std::shared_ptr<ControlWindows> windows() Q7_EXCLUDES(windows_port_mutex) {
    MutexLock lock(windows_port_mutex);
    return windows_port;
  }
  /// Broadcasts through the shell, when connected.
  void emit(std::string_view event, const OrderedJson& payload) {
    if (auto port = windows()) port->broadcast(event, payload);
  }

  Mutex config_mutex;
  Config config Q7_GUARDED_BY(config_mutex);
  Mutex notice_mutex;
  std::optional<std::string> config_notice Q7_GUARDED_BY(notice_mutex);

  Mutex status_mutex;
  std::optional<std::string> endpoint Q7_GUARDED_BY(status_mutex);
  std::optional<std::string> outside_token Q7_GUARDED_BY(status_mutex);
  std::optional<std::string> last_error Q7_GUARDED_BY(status_mutex);
  std::optional<std::filesystem::path> launcher Q7_GUARDED_BY(status_mutex);
  std::unique_ptr<ControlListener> listener Q7_GUARDED_BY(status_mutex);

  const std::shared_ptr<TokenMap> tokens = std::make_shared<TokenMap>();

  Mutex attached_mutex;
  std::vector<std::string> attached Q7_GUARDED_BY(attached_mutex);  // most recent first
  std::vector<std::shared_ptr<AttachWaiter>> attach_waiters Q7_GUARDED_BY(attached_mutex);
  std::condition_variable attach_cv;  // for waiters that block a thread (control_window_ready)

  Mutex pending_mutex;
  std::unordered_map<std::string, PendingCall> pending Q7_GUARDED_BY(pending_mutex);
  /// The effect of each window call as its window declared it when the call began (`control_call_effect`), so
  /// that a call cancelled before its answer is logged with it; gone once the call is recorded.
  std::unordered_map<std::string, std::string> call_effects Q7_GUARDED_BY(pending_mutex);

  Mutex pause_mutex;
  std::optional<PauseRecord> pause Q7_GUARDED_BY(pause_mutex);
  Mutex pause_menu_mutex;  // taken alone
  std::function<void(bool)> pause_menu Q7_GUARDED_BY(pause_menu_mutex);

  Mutex activity_mutex;
  std::deque<AuditEntry> activity Q7_GUARDED_BY(activity_mutex);  // oldest first, at most kActivityCap
  Mutex activity_file_mutex;  // serialises appends, rotation and the clear of the activity files

  std::atomic<uint64_t> sequence{0};
  /// The call ids handed to windows ("c1", "c2", ...), for calls and listings alike; never reset in a run.
  std::atomic<uint64_t> call_counter{0};
  std::atomic<uint64_t> actions_revision{0};

  /// The server limits (tests lower them).
  ServerLimits limits;
};

inline constexpr size_t kActivityCap = 2000;

// ---- activity (activity.cc) ----
/// Adds the entry to memory, appends it to activity.jsonl unless its effect is "read", emits "control:audit".
void log_activity_entry(ControlState& state, AuditEntry entry);
/// The newest `n` entries, oldest first.
OrderedJson newest_entries_json(ControlState& state, size_t n);
/// The entries of activity.1.jsonl then activity.jsonl, at most the newest kActivityCap. Never fails: unreadable
/// files are skipped, a file's reading stops at a line that is not UTF-8, invalid lines are skipped.
std::vector<AuditEntry> load_activity_log(const std::filesystem::path& folder);
/// Puts loaded entries before those already in memory and raises the entry counter to their highest id, so
/// numbering continues across runs.
void merge_loaded_activity(ControlState& state, std::vector<AuditEntry> loaded);
/// The effect when it is one of "read", "view", "change", "external", "irreversible".
std::optional<std::string> accepted_effect(const std::optional<std::string>& effect);
/// The non-empty string members kind, id, label, app, root, path of an object, cleaned; none when nothing is left.
std::optional<Json> build_target(const std::optional<Json>& value);
/// {token, label} from an object whose token is 1 to 64 bytes; the label defaults to "Undo".
std::optional<Json> build_undo_link(const std::optional<Json>& value);
/// The area word of an action id.
std::string activity_area(std::string_view action);
struct ActivityQuery {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> since;
  std::optional<std::string> area;
  std::optional<std::string> actor;
  bool failed = false;
  bool reads = false;
};
std::expected<ActivityQuery, std::string> read_activity_query(const Json& args);
bool activity_query_matches(const AuditEntry& entry, const ActivityQuery& query);
std::string activity_entry_text(const AuditEntry& entry);
/// The activity.list entries: newest matches up to the limit, oldest first.
Json collect_activity_entries(ControlState& state, const ActivityQuery& query);
/// Builds and logs the entry of a finished agent call.
void record_call_outcome(ControlState& state, const ControlCaller& caller, const std::string& action, const Json& args,
                         const std::optional<std::string>& window, const RpcResult& outcome, uint64_t ms,
                         const std::optional<std::string>& call_id, const std::optional<Meta>& meta);
/// The args text of an entry: long texts replaced by their length, then compact JSON.
std::string summarised_args(const std::string& action, const Json& args);
/// Entry of something the user did in the interface.
AuditEntry user_activity_entry(ControlState& state, const std::string& action, const Meta& meta,
                               const std::string& window);

// ---- pause (pause.cc) ----
/// The single writer of the pause record: stores it, sets the menu's check mark, emits "control:paused".
void set_pause_record(ControlState& state, std::optional<PauseRecord> record);
/// A copy of the pause record.
std::optional<PauseRecord> current_pause(ControlState& state);
/// Pause (true) or resume on the user's behalf from `window` (none from the menu); always logs the user's entry.
/// Answers the record now in place.
std::optional<PauseRecord> user_set_agents_paused(ControlState& state, bool pause,
                                                  const std::optional<std::string>& window);

}  // namespace q7::control
