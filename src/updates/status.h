// The update area's records: the status every "updates:state" event carries, and the persisted memo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace q7::updates {

enum class UpdatePhase { kIdle, kChecking, kUpToDate, kAvailable, kDownloading, kReady, kInstalling, kError };

std::string_view phase_text(UpdatePhase phase);

struct Notes {
  std::string version;
  std::string notes;
  bool operator==(const Notes&) const = default;
};

struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  bool required = false;
};

struct DownloadProgress {
  uint64_t done = 0;
  std::optional<uint64_t> total;
};

struct UpdatesStatus {
  std::string version;
  bool active = false;
  std::optional<std::string> inactive_reason;
  std::string channel = "stable";
  bool auto_download = true;
  UpdatePhase phase = UpdatePhase::kIdle;
  std::optional<AvailableUpdate> available;
  std::optional<DownloadProgress> progress;
  std::optional<uint64_t> last_check;
  std::optional<std::string> error;
  bool when_idle = false;
  std::optional<Notes> whats_new;
  std::optional<Notes> installed_notes;
  bool needs_move = false;
};

/// Compact text, members in declared order, every optional member written (null when absent).
std::string write_updates_status_json(const UpdatesStatus& status);
/// The same members as a JSON value (keys sorted when written).
Json updates_status_to_value(const UpdatesStatus& status);

/// The persisted record under the key-value key "updates".
struct Memo {
  std::optional<std::string> install_id;
  std::optional<std::string> last_run_version;
  std::optional<Notes> installed_notes;
  std::optional<Notes> whats_new;
  bool move_declined = false;
  bool operator==(const Memo&) const = default;
};

/// Reads a stored memo (object or array form); none when any member is unusable.
std::optional<Memo> read_memo(const Json& value);
/// The memo as stored: an object with sorted keys, absent members as null.
Json memo_to_value(const Memo& memo);

/// A random version-4 UUID in lowercase text (36 characters).
std::string make_install_id();
/// A stored id is kept when it has 16 to 64 characters of 0-9, a-f and "-".
bool is_valid_install_id(std::string_view id);

/// What the start-up policy does with the stored memo: the memo to keep and how often it is stored
/// (the new id at once, then the version change).
struct PolicyOutcome {
  Memo memo;
  bool store_after_id = false;
  bool store_after_version = false;
};
PolicyOutcome apply_memo_policy(std::optional<Memo> stored, std::string_view running_version);

}  // namespace q7::updates
