/*
 * Tracks in memory what windows show and mount, and uses that to decide whether a workspace may be
 * deleted. Shows and reports update one map under the state mutex, and readers get copies. A
 * delete claims its id in removed_ids before it edits the catalogue, and a show tests that set
 * under the same mutex, which keeps the two from crossing. The catalogue is read with the mutex
 * released, so a show is entered first and undone if the workspace turns out not to exist.
 */
#include "workspaces/presence.h"

#include <algorithm>
#include <map>

#include "workspaces/session.h"

namespace q7::ws {

std::expected<bool, std::string> record_window_show(const std::filesystem::path& data_dir, WsState& state,
                                                    std::string_view label, std::string_view id, bool satellite) {
  if (auto ok = check_workspace_id(id); !ok) return std::unexpected(ok.error());
  const std::string key(label);
  std::optional<WindowPresence> previous;
  bool changed = false;
  {
    MutexLock lock(state.mutex);
    // Whichever takes the mutex first wins: after a delete's claim the id is found here, and after
    // this show another window's delete finds the entry in claim_for_delete.
    if (state.removed_ids.contains(std::string(id))) return std::unexpected("unknown workspace: " + std::string(id));
    auto found = state.window_presence.find(key);
    if (found != state.window_presence.end()) previous = found->second;
    // Creates an empty entry for a new window, so previous must be filled before this line to tell
    // a new window from a known one.
    WindowPresence& entry = state.window_presence[key];
    const WindowPresence before = entry;
    entry.show = std::string(id);
    entry.satellite = satellite;
    // A shown workspace counts as mounted at once, without waiting for the next report. One
    // already listed keeps its place.
    if (std::find(entry.mounted.begin(), entry.mounted.end(), id) == entry.mounted.end()) {
      entry.mounted.insert(entry.mounted.begin(), std::string(id));
    }
    changed = entry != before;
  }

  std::expected<bool, std::string> exists;
  {
    std::lock_guard lock(workspaces_lock());
    exists = workspace_exists(data_dir, id);
  }
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    MutexLock lock(state.mutex);
    // A known window gets its earlier entry back and a new one loses the entry made above.
    if (previous) {
      state.window_presence[key] = *previous;
    } else {
      state.window_presence.erase(key);
    }
    return std::unexpected("unknown workspace: " + std::string(id));
  }
  return changed;
}

bool record_window_report(PresenceMap& presence, std::string_view label, const std::vector<std::string>& mounted,
                          const Json& activity) {
  WindowPresence& entry = presence[std::string(label)];
  const WindowPresence before = entry;
  std::vector<std::string> list;
  auto add = [&](const std::string& id) {
    if (is_workspace_id(id) && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  };
  // With "b" shown and "a", "b", "a" reported, all valid ids, the list becomes "b", "a".
  if (entry.show) add(*entry.show);
  for (const auto& id : mounted) add(id);

  Json kept = Json::object();
  if (activity.is_object()) {
    for (const auto& [id, value] : activity.items()) {
      if (!value.is_object()) continue;
      // A satellite may report on workspaces it does not mount (it views another window's).
      bool listed = std::find(list.begin(), list.end(), id) != list.end();
      if (listed || (entry.satellite && is_workspace_id(id))) kept[id] = value;
    }
  }
  // Moved only now because the activity loop above still searches the list.
  entry.mounted = std::move(list);
  entry.activity = std::move(kept);
  return entry != before;
}

Json presence_snapshot(const PresenceMap& presence) {
  Json answer = Json::object();
  for (const auto& [label, entry] : presence) {
    answer[label] = Json{{"show", entry.show ? Json(*entry.show) : Json(nullptr)},
                         {"mounted", entry.mounted},
                         {"activity", entry.activity},
                         {"satellite", entry.satellite}};
  }
  return answer;
}

bool forget_window(WsState& state, std::string_view label) {
  MutexLock lock(state.mutex);
  return state.window_presence.erase(std::string(label)) > 0;
}

bool is_satellite_window(WsState& state, std::string_view label) {
  MutexLock lock(state.mutex);
  auto it = state.window_presence.find(std::string(label));
  return it != state.window_presence.end() && it->second.satellite;
}

// Also empty for a window that has reported but not yet shown anything, since a report creates the
// entry too.
std::optional<std::string> shown_workspace(WsState& state, std::string_view label) {
  MutexLock lock(state.mutex);
  auto it = state.window_presence.find(std::string(label));
  if (it == state.window_presence.end()) return std::nullopt;
  return it->second.show;
}

namespace {

// Refuses while another open window shows `id`; otherwise marks `id` removed so that `ws_show` refuses it.
std::expected<void, std::string> claim_for_delete(WsState& state, std::string_view caller, std::string_view id,
                                                  const WindowExists& window_exists) {
  MutexLock lock(state.mutex);
  // Ordinary windows are named before satellites, then by label.
  std::map<std::pair<bool, std::string>, bool> showing;
  for (const auto& [label, entry] : state.window_presence) {
    // The caller's own view does not block its delete. A window that shows nothing has an empty
    // optional, which differs from any id.
    if (label == caller || entry.show != id) continue;
    if (window_exists && !window_exists(label)) continue;
    showing.emplace(std::pair{entry.satellite, label}, true);
  }
  // False sorts before true, so with satellite "a" and ordinary window "b" both showing the
  // workspace, the message names "b".
  if (!showing.empty()) {
    const auto& [satellite, label] = showing.begin()->first;
    std::string text = "workspace_shown_elsewhere: " + std::string(id);
    return std::unexpected(satellite ? text + " is shown in a separate window" : text + " is shown in window " + label);
  }
  state.removed_ids.insert(std::string(id));
  return {};
}

}  // namespace

// The claim comes before the edit so that no other window can start showing the workspace while
// the catalogue is being changed.
DeleteOutcome delete_workspace(const std::filesystem::path& data_dir, WsState& state, std::string_view caller,
                               std::string_view id, const WindowExists& window_exists) {
  if (auto ok = check_workspace_id(id); !ok) return {std::unexpected(ok.error()), {}};
  if (auto claimed = claim_for_delete(state, caller, id, window_exists); !claimed) {
    return {std::unexpected(claimed.error()), {}};
  }
  CatalogEdit edit = edit_catalog(data_dir, [&](Json& catalog) -> std::expected<void, std::string> {
    if (auto record = find_workspace(catalog, id); !record) return std::unexpected(record.error());
    Json& items = catalog_items(catalog);
    // The id is known to exist here, so a size of one means that it is the last workspace.
    if (items.size() <= 1) return std::unexpected("the last workspace cannot be deleted");
    items.erase(std::string(id));
    Json& order = catalog["order"];
    order.erase(std::remove(order.begin(), order.end(), Json(id)), order.end());
    if (auto last = catalog.find("lastUsed"); last != catalog.end() && *last == Json(id)) catalog.erase(last);
    return {};
  });
  // Nothing was deleted, so the claim is taken back and the workspace can be shown again.
  if (!edit) {
    MutexLock lock(state.mutex);
    state.removed_ids.erase(std::string(id));
    return {std::move(edit), {}};
  }
  // The id stays claimed even if this step fails, because the catalogue no longer has the
  // workspace.
  return {std::move(edit), drop_arrangement(data_dir, id)};
}

}  // namespace q7::ws
