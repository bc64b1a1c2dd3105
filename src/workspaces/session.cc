/*
 * Keeps the stored session, where "windows" maps labels to window entries and "arrangements" maps
 * a workspace id to layouts by window label, with one extra key for a closed layout. Changes take
 * workspaces_lock, read and normalize the whole session, alter it in memory and write it back. The
 * lock must span the read and the write, or one window's change could overwrite another's. Reading
 * also converts the older one-layout shape and moves a corrupt store aside.
 */
#include "workspaces/session.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "stores/kv_store.h"
#include "util/files.h"
#include "util/log.h"
#include "workspaces/catalog.h"

namespace q7::ws {
namespace {

using SessionCheck = std::expected<void, std::string>;

// Returns a reference into the object, so the object must outlive it. The shared null is static
// for that reason, and it lets callers test a missing key, a null value and a non-object parent in
// one way.
const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Fields that only a layout has; their presence marks an arrangement of the older one-layout shape.
constexpr std::array<std::string_view, 4> kLayoutFields = {"stage", "activeRoot", "lastBoard", "columns"};

// Layout fields are looked for first, since a name such as "stage" might otherwise pass as a
// window label. An empty arrangement counts as current. The argument must be an object, which
// object_entries ensures for normalize_session.
bool is_current_shape(const Json& arrangement) {
  for (auto field : kLayoutFields) {
    if (arrangement.contains(field)) return false;
  }
  for (auto it = arrangement.begin(); it != arrangement.end(); ++it) {
    if (!(is_valid_window_label(it.key()) || it.key() == kClosedLayout) || !it->is_object()) return false;
  }
  return true;
}

// The window an older-shape layout of workspace `id` belongs to.
std::string layout_owner(const Json& windows, std::string_view id) {
  // Satellites are passed over, even when they show the workspace. The main window wins wherever
  // it comes in the order, then the first other match; with no match the layout goes to the main
  // window.
  std::optional<std::string> first;
  for (const auto& [label, entry] : windows.items()) {
    const Json& satellite = member(entry, "satellite");
    const Json& workspace = member(entry, "workspace");
    if (!satellite.is_null() || !workspace.is_string() || workspace.get_ref<const std::string&>() != id) continue;
    if (label == kMainWindow) return label;
    if (!first) first = label;  // windows are in label order
  }
  return first.value_or(std::string(kMainWindow));
}

// Replaces the whole stored session, so callers hold workspaces_lock from their read up to this
// call.
SessionCheck write_session(const fs::path& data_dir, const Json& session) {
  return kv_store_write(data_dir, kSessionKey, session);
}

}  // namespace

// The closed layout shares its key space with window labels inside an arrangement, so a window
// with that label would be mistaken for it.
bool is_valid_window_label(std::string_view label) { return is_workspace_id(label) && label != kClosedLayout; }

Json object_entries(const Json& value) {
  Json entries = Json::object();
  if (!value.is_object()) return entries;
  for (const auto& [key, entry] : value.items()) {
    if (entry.is_object()) entries[key] = entry;
  }
  return entries;
}

Json normalize_session(const Json& value) {
  // Starting from a copy keeps top-level fields that this code does not know. Anything but an
  // object becomes an empty session.
  Json result = value.is_object() ? value : Json::object();
  // Must be built before the loop, because layout_owner looks up window entries in it.
  Json windows = object_entries(member(result, "windows"));
  Json arrangements = Json::object();
  const Json incoming = object_entries(member(result, "arrangements"));
  for (const auto& [id, arrangement] : incoming.items()) {
    if (is_current_shape(arrangement)) {
      arrangements[id] = arrangement;
    } else {
      // An older arrangement {"stage": ...} of a workspace shown in window "w2" alone becomes
      // {"w2": {"stage": ...}}.
      arrangements[id] = Json{{layout_owner(windows, id), arrangement}};
    }
  }
  result["arrangements"] = std::move(arrangements);
  result["windows"] = std::move(windows);
  result["v"] = 1;
  return result;
}

std::expected<fs::path, std::string> set_aside_store(const fs::path& data_dir, std::string_view key,
                                                     std::string_view tag) {
  auto path = kv_store_path(data_dir, key);
  if (!path) return std::unexpected(path.error());
  // Never over an existing file: two set-asides in one millisecond get distinct names.
  const std::string infix = "." + std::string(tag) + "-";
  // The tag does double duty: it goes into the new file name and selects the wording of the
  // problem text.
  const std::string problem =
      std::string(key) + (tag == "corrupt" ? " cannot be read" : " belonged to the unreadable workspace list");
  auto moved = q7::set_aside_unreadable(*path, problem, {.infix = infix});
  if (!moved) return std::unexpected("cannot move " + std::string(key) + " aside: " + moved.error().message);
  return *moved;
}

// The caller must hold workspaces_lock, since a corrupt store is moved aside here. The new path is
// handed out through set_aside when one is given. A store without an object normalizes to empty
// "windows" and "arrangements".
std::expected<Json, std::string> read_session(const fs::path& data_dir, std::optional<fs::path>* set_aside) {
  auto read = read_store_object(data_dir, kSessionKey);
  if (!read) return std::unexpected(read.error());
  if (read->kind == StoreRead::Kind::kCorrupt) {
    auto moved = set_aside_store(data_dir, kSessionKey, "corrupt");
    if (!moved) return std::unexpected(moved.error());
    if (set_aside) *set_aside = *moved;
    read = read_store_object(data_dir, kSessionKey);
    if (!read) return std::unexpected(read.error());
  }
  return normalize_session(read->kind == StoreRead::Kind::kObject ? read->value : Json());
}

// Works on the session in memory; storing it is up to the caller. Removing a label that has no
// entry succeeds.
std::expected<void, std::string> apply_window_entry(Json& session, std::string_view label, const Json& entry) {
  if (!is_valid_window_label(label)) return std::unexpected("invalid window label: " + std::string(label));
  Json& windows = session["windows"];
  if (entry.is_null()) {
    windows.erase(std::string(label));
    return {};
  }
  if (!entry.is_object()) return std::unexpected("window entry must be an object");
  windows[std::string(label)] = entry;
  return {};
}

std::expected<void, std::string> store_window_entry(const fs::path& data_dir, std::string_view label,
                                                    const Json& entry) {
  std::lock_guard lock(workspaces_lock());
  auto session = read_session(data_dir);
  if (!session) return std::unexpected(session.error());
  if (auto applied = apply_window_entry(*session, label, entry); !applied) return applied;
  return write_session(data_dir, *session);
}

std::expected<void, std::string> put_arrangement(const fs::path& data_dir, std::string_view label, std::string_view id,
                                                 const Json& entry, bool adopted) {
  if (auto ok = check_workspace_id(id); !ok) return ok;
  if (!entry.is_object()) return std::unexpected("arrangement must be an object");
  std::lock_guard lock(workspaces_lock());
  // Checked under the same lock as the write. Once a delete has removed the workspace from the
  // catalogue, a late put is refused and cannot bring the arrangement back.
  auto exists = workspace_exists(data_dir, id);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected("unknown workspace: " + std::string(id));
  auto session = read_session(data_dir);
  if (!session) return std::unexpected(session.error());
  if (!is_valid_window_label(label)) return std::unexpected("invalid window label: " + std::string(label));
  Json& arrangement = (*session)["arrangements"][std::string(id)];
  // Indexing above creates a null for a workspace without an arrangement; it must become an object
  // before a label can be added.
  if (!arrangement.is_object()) arrangement = Json::object();
  arrangement[std::string(label)] = entry;
  if (adopted) arrangement.erase(std::string(kClosedLayout));
  return write_session(data_dir, *session);
}

// Removes the window's entry and its layouts. If "w2" and the main window both hold a layout,
// closing "w2" drops its own. If "w2" is the last holder, its layout moves to the main window; if
// the main window is the last, its layout moves to the closed key and replaces what was there.
std::expected<void, std::string> close_window_session(const fs::path& data_dir, std::string_view label) {
  std::lock_guard lock(workspaces_lock());
  auto session = read_session(data_dir);
  if (!session) return std::unexpected(session.error());
  if (auto removed = apply_window_entry(*session, label, nullptr); !removed) return removed;
  Json& arrangements = (*session)["arrangements"];
  const std::string key(label);
  for (auto& [id, arrangement] : arrangements.items()) {
    if (!arrangement.is_object()) continue;
    auto it = arrangement.find(key);
    if (it == arrangement.end()) continue;
    // Taken out before the erase, which invalidates the iterator and destroys the value.
    Json layout = std::move(*it);
    arrangement.erase(it);
    bool held_elsewhere = false;
    for (auto other = arrangement.begin(); other != arrangement.end(); ++other) {
      // A closed layout does not count as a holder, as no window owns it.
      held_elsewhere = held_elsewhere || other.key() != kClosedLayout;
    }
    if (held_elsewhere) continue;
    // The last holder hands its layout on instead of losing it.
    arrangement[std::string(label == kMainWindow ? kClosedLayout : kMainWindow)] = std::move(layout);
  }
  for (auto it = arrangements.begin(); it != arrangements.end();) {
    it = (!it->is_object() || it->empty()) ? arrangements.erase(it) : std::next(it);
  }
  return write_session(data_dir, *session);
}

std::expected<bool, std::string> prune_session(const fs::path& data_dir) {
  std::lock_guard lock(workspaces_lock());
  auto read = read_store_object(data_dir, kCatalogKey);
  if (!read) return std::unexpected(read.error());
  // Left empty when the catalogue is missing or corrupt, which differs from an empty set: without
  // a readable list no arrangement is dropped for an unknown workspace.
  std::optional<std::set<std::string>> workspace_ids;
  if (read->kind == StoreRead::Kind::kObject) {
    Json catalog = normalize_catalog(read->value);
    workspace_ids.emplace();
    for (const auto& [id, record] : catalog_items(catalog).items()) workspace_ids->insert(id);
  }
  auto session = read_session(data_dir);
  if (!session) return std::unexpected(session.error());
  std::set<std::string> labels;
  if (const Json& windows = member(*session, "windows"); windows.is_object()) {
    for (const auto& [label, entry] : windows.items()) labels.insert(label);
  }

  Json& arrangements = (*session)["arrangements"];
  const size_t count = arrangements.size();
  bool lost_layout = false;
  for (auto it = arrangements.begin(); it != arrangements.end();) {
    if (workspace_ids && !workspace_ids->contains(it.key())) {
      it = arrangements.erase(it);
      continue;
    }
    if (it->is_object()) {
      for (auto layout = it->begin(); layout != it->end();) {
        const std::string& key = layout.key();
        // The main window's layout and the closed one stay even without a window entry; other
        // layouts need their label in "windows".
        if (key == kMainWindow || key == kClosedLayout || labels.contains(key)) {
          ++layout;
        } else {
          layout = it->erase(layout);
          lost_layout = true;
        }
      }
    }
    ++it;
  }
  for (auto it = arrangements.begin(); it != arrangements.end();) {
    it = (!it->is_object() || it->empty()) ? arrangements.erase(it) : std::next(it);
  }
  // The size shows arrangements that were removed whole. The flag is needed for one that lost a
  // layout but kept another, where the count stays the same.
  if (!lost_layout && arrangements.size() == count) return false;
  if (auto written = write_session(data_dir, *session); !written) return std::unexpected(written.error());
  return true;
}

// Erasing an id that has no arrangement does nothing, and the session is still written. It takes
// workspaces_lock itself, so the caller must not hold it.
std::expected<void, std::string> drop_arrangement(const fs::path& data_dir, std::string_view id) {
  std::lock_guard lock(workspaces_lock());
  auto session = read_session(data_dir);
  if (!session) return std::unexpected(session.error());
  (*session)["arrangements"].erase(std::string(id));
  return write_session(data_dir, *session);
}

}  // namespace q7::ws
