// The workspace catalogue: the stored list of named workspaces ("workspaces" in the key-value store), its
// repair rules, and the read-change-commit cycle that every catalogue change goes through.
//
// The catalogue is never cached: each body reads the whole document under `workspaces_lock()`, normalises it,
// changes it and writes it back with `rev` raised by one, only when it really changed. Change events are sent by
// the caller after the lock is released.
//
// Threads: the pure functions (normalisation, checks, lookups, `apply_member_op`) run anywhere and take no lock.
// The store bodies (`load_catalog`, `create_workspace`, the edits) take `workspaces_lock()` themselves and do file
// I/O: run them on the blocking pool. `read_store_object`, `workspace_exists` and `commit_catalog` take no lock;
// their callers hold `workspaces_lock()`.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "util/json.h"

namespace q7::ws {

namespace fs = std::filesystem;

inline constexpr std::string_view kCatalogKey = "workspaces";
inline constexpr std::string_view kChangedEvent = "workspaces:changed";
inline constexpr std::string_view kNotInitialized = "workspaces are not initialized";

/// The one process-wide lock over the stored catalogue and the stored session. Taken before the key-value
/// store's own lock, never after it; never held together with a `WsState` mutex.
std::mutex& workspaces_lock();

/// What reading one workspace document from the store found.
struct StoreRead {
  enum class Kind { kObject, kMissing, kCorrupt };
  Kind kind = Kind::kMissing;
  Json value;  // the object, for kObject
};

/// Reads a store key's file as a JSON object. Missing file: kMissing; text that is not JSON, or JSON that is not
/// an object: kCorrupt. Failure: "invalid store key: <key>", "cannot read <key>: <reason>". Moves nothing.
std::expected<StoreRead, std::string> read_store_object(const fs::path& data_dir, std::string_view key);

/// Repairs any value into a catalogue: `v` 1, `items` keeping only valid ids with object values, `order`
/// naming each kept id (adjacent repeats dropped, missing ids appended in id order), a dangling text
/// `lastUsed` removed. Other fields stay. Idempotent; never fails.
Json normalize_catalog(const Json& value);

/// True for 1 to 64 ASCII letters, digits, "-" and "_".
bool is_workspace_id(std::string_view id);
/// Failure: "invalid workspace id: <id>".
std::expected<void, std::string> check_workspace_id(std::string_view id);

/// The record of `id` in a normalised catalogue, changeable in place. Failure: "unknown workspace: <id>".
std::expected<Json*, std::string> find_workspace(Json& catalog, std::string_view id);

/// The `items` object of a normalised catalogue.
Json& catalog_items(Json& catalog);

/// Whether the stored catalogue has a workspace `id`; a missing or corrupt catalogue has none.
/// REQUIRES: `workspaces_lock()` held; `id` already checked. Failure: the read's text.
std::expected<bool, std::string> workspace_exists(const fs::path& data_dir, std::string_view id);

/// The outcome of a catalogue change: the catalogue as read (unchanged) or as written (changed).
struct CatalogOutcome {
  Json catalog;
  bool changed = false;
};
using CatalogEdit = std::expected<CatalogOutcome, std::string>;

/// Stores `working` when it differs from `before`, with `rev` one above the before copy's (1 when that is not
/// a non-negative integer). REQUIRES: `workspaces_lock()` held. Failure: "cannot save <path>: <reason>";
/// the old file stays.
CatalogEdit commit_catalog(const fs::path& data_dir, const Json& before, Json working);

/// The revision an event carries: `rev` when it is a non-negative integer, 0 otherwise.
uint64_t catalog_rev(const Json& catalog);

/// Broadcasts "workspaces:changed" with {"origin", "rev"}.
void emit_catalog_changed(EventSink& events, std::string_view origin, const Json& catalog);

/// The stored catalogue normalised, or null when none is stored or it is corrupt. Writes nothing.
std::expected<Json, std::string> load_catalog(const fs::path& data_dir);

/// The read, change and commit cycle under `workspaces_lock()`. A missing or corrupt catalogue fails with
/// "workspaces are not initialized" before `change` runs; a failing `change` writes nothing.
CatalogEdit edit_catalog(const fs::path& data_dir,
                         const std::function<std::expected<void, std::string>(Json& catalog)>& change);

// ---- field rules ----

/// Trims Unicode white space; refuses non-texts ("workspace name must be a string"), empty names ("workspace
/// name must not be empty") and names over 80 characters ("workspace name is too long").
std::expected<std::string, std::string> check_workspace_name(const Json& value);
/// "#" and six hex digits, kept as given. Failures: "workspace color must be a string",
/// "invalid workspace color: <text>".
std::expected<std::string, std::string> check_workspace_color(const Json& value);

// ---- bodies (each takes `workspaces_lock()`) ----

/// Adds one workspace from the interface's entry {id, name, color?, projects?, webApps?}.
CatalogEdit create_workspace(const fs::path& data_dir, const Json& entry);
/// Changes `name`, `color` and `browserProfile` of one workspace.
CatalogEdit patch_workspace(const fs::path& data_dir, std::string_view id, const Json& patch);
/// Sets `lastUsed`.
CatalogEdit set_last_used(const fs::path& data_dir, std::string_view id);
/// Rebuilds `order`: the given known ids first (each once), then the others in their old order.
CatalogEdit order_catalog(const fs::path& data_dir, const std::vector<std::string>& ids);
/// Once per catalogue: places every installed web app that no workspace lists in the first workspace.
CatalogEdit backfill_web_apps(const fs::path& data_dir, const std::vector<std::string>& installed);

// ---- member operations ----

/// The texts of a JSON array, in order (other elements skipped); empty for anything but an array.
std::vector<std::string> array_strings(const Json& value);
/// Applies {op: add|remove|move, kind: projects|webApps, value, before?} to one workspace in place.
/// The record's list is rewritten only when it changed.
std::expected<void, std::string> apply_member_op(Json& catalog, std::string_view id, const Json& op);
/// `apply_member_op` as a catalogue edit.
CatalogEdit run_member_op(const fs::path& data_dir, std::string_view id, const Json& op);

/// Unlinks every workspace whose `browserProfile` is `profile_id`. Answers the stored catalogue when it
/// changed, nothing otherwise; every failure is dropped.
std::optional<Json> unlink_browser_profile(const fs::path& data_dir, std::string_view profile_id);

/// The `browserProfile` text of workspace `id` in the stored catalogue; nothing on any obstacle.
std::optional<std::string> stored_browser_profile(const fs::path& data_dir, std::string_view id);

}  // namespace q7::ws
