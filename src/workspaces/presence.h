// What every open window does with workspaces, in memory only: the shown workspace, the mounted ones with
// their activity, and whether the window is a satellite. Also the workspace delete, which must ask it.
//
// Threads: `WsState::mutex` guards both collections; hold it only for in-memory work and never together with
// `workspaces_lock()`. `record_window_show` and `delete_workspace` take both locks in turn (never nested) and do
// file I/O: run them on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/json.h"
#include "util/mutex.h"
#include "workspaces/catalog.h"

namespace q7::ws {

struct WindowPresence {
  std::vector<std::string> mounted;  // no repeats; the shown workspace first after a report
  std::optional<std::string> show;   // none before the window's first `ws_show`
  Json activity = Json::object();    // workspace id -> object, kept as the window reported it
  bool satellite = false;

  bool operator==(const WindowPresence&) const = default;
};

using PresenceMap = std::unordered_map<std::string, WindowPresence>;

/// The workspaces area's state record: created empty at start-up, alive until exit.
struct WsState {
  Mutex mutex;
  PresenceMap window_presence Q7_GUARDED_BY(mutex);
  /// Ids deleted during this run; `ws_show` refuses them. Only a failed delete takes one out again.
  std::unordered_set<std::string> removed_ids Q7_GUARDED_BY(mutex);
};

/// Whether an application window with this label is open right now (the window shell's lookup).
using WindowExists = std::function<bool(std::string_view label)>;

/// Records that window `label` shows `id`. Answers whether the entry changed. An id unknown to the catalogue
/// (or deleted this run) fails with "unknown workspace: <id>" and leaves the entry as it was.
std::expected<bool, std::string> record_window_show(const std::filesystem::path& data_dir, WsState& state,
                                                    std::string_view label, std::string_view id, bool satellite);

/// Rebuilds the window's mounted list (shown workspace first, invalid and repeated ids skipped) and activity.
/// Answers whether the entry changed. REQUIRES: `state.mutex` held.
bool record_window_report(PresenceMap& presence, std::string_view label, const std::vector<std::string>& mounted,
                          const Json& activity);

/// {label: {"show", "mounted", "activity", "satellite"}} for every window. REQUIRES: `state.mutex` held.
Json presence_snapshot(const PresenceMap& presence);

/// Removes the window's entry; answers whether there was one.
bool forget_window(WsState& state, std::string_view label);

/// True when the window has an entry marked satellite.
bool is_satellite_window(WsState& state, std::string_view label);

/// The shown workspace of a window, if any.
std::optional<std::string> shown_workspace(WsState& state, std::string_view label);

/// What a delete did: the catalogue step's outcome, and the session step's, which runs only after the
/// catalogue changed. A failed session step leaves the catalogue change stored.
struct DeleteOutcome {
  CatalogEdit catalog;
  std::expected<void, std::string> session;
};

/// Deletes workspace `id` unless another open window shows it or it is the last one, then drops its
/// arrangement from the session.
DeleteOutcome delete_workspace(const std::filesystem::path& data_dir, WsState& state, std::string_view caller,
                               std::string_view id, const WindowExists& window_exists);

}  // namespace q7::ws
