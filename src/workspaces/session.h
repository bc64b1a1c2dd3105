// The workspace session ("workspace-session" in the key-value store): each window's entry and each
// workspace's layouts by window, and the bodies that read and change it, start-up included.
//
// Every body here takes `workspaces_lock()` itself, does file I/O and belongs on the blocking pool.
// `normalize_session`, `object_entries`, `is_valid_window_label` and `apply_window_entry` are pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace q7::ws {

namespace fs = std::filesystem;

inline constexpr std::string_view kSessionKey = "workspace-session";
inline constexpr std::string_view kLegacySessionKey = "session";
inline constexpr std::string_view kClosedLayout = "_closed";
inline constexpr std::string_view kMainWindow = "main";

/// 1 to 64 ASCII letters, digits, "-" and "_", and not "_closed".
bool is_valid_window_label(std::string_view label);

/// The members of `value` whose values are objects; empty for anything but an object.
Json object_entries(const Json& value);

/// Repairs any value into a session: `v` 1, `windows` and `arrangements` keeping object values only, and an
/// arrangement of the older one-layout shape given to the window that shows its workspace ("main" first, else
/// the smallest label of a non-satellite window, else "main"). Other fields stay. Never fails.
Json normalize_session(const Json& value);

/// Moves the key's file to "<key>.<tag>-<ms>.json" beside it, never over an existing file, with one line on
/// standard error ("q7: <key> cannot be read; kept as <path>" for the tag "corrupt"). Failure: "cannot move <key>
/// aside: <reason>".
std::expected<fs::path, std::string> set_aside_store(const fs::path& data_dir, std::string_view key,
                                                     std::string_view tag);

/// The stored session normalised; a corrupt file is set aside (tag "corrupt", its new path in `set_aside`) and
/// the empty session answered.
/// REQUIRES: `workspaces_lock()` held.
std::expected<Json, std::string> read_session(const fs::path& data_dir, std::optional<fs::path>* set_aside = nullptr);

/// Puts `entry` (an object) under `label` in `windows`, or removes it for null.
/// Failures: "invalid window label: <label>", "window entry must be an object".
std::expected<void, std::string> apply_window_entry(Json& session, std::string_view label, const Json& entry);

/// `apply_window_entry` on the stored session.
std::expected<void, std::string> store_window_entry(const fs::path& data_dir, std::string_view label,
                                                    const Json& entry);

/// Stores the window's layout of workspace `id`; `adopted` drops the "_closed" layout.
std::expected<void, std::string> put_arrangement(const fs::path& data_dir, std::string_view label, std::string_view id,
                                                 const Json& entry, bool adopted);

/// Removes a closing window's entry and layouts, handing a layout that no other window holds to "main" (or, for
/// the main window, to "_closed").
std::expected<void, std::string> close_window_session(const fs::path& data_dir, std::string_view label);

/// Removes arrangements of unknown workspaces, layouts of unknown windows and empty arrangements.
/// Answers whether the session changed (and was written).
std::expected<bool, std::string> prune_session(const fs::path& data_dir);

/// Removes workspace `id`'s arrangement and writes the session (also when it had none).
std::expected<void, std::string> drop_arrangement(const fs::path& data_dir, std::string_view id);

/// {"catalog": normalised or null, "session": normalised}. Writes nothing; a corrupt session is set aside and
/// the answer gets "sessionUnreadable" true and "keptAside" [its file name]. A corrupt catalogue stays in place.
std::expected<Json, std::string> load_workspaces(const fs::path& data_dir);

/// Stores the interface's first catalogue and session unless a catalogue object is stored already.
/// Answers {"catalog", "session", "created"} and, when created, "catalogUnreadable" and "keptAside"; a corrupt
/// session is set aside in both cases and adds "sessionUnreadable" true (and its name to "keptAside").
std::expected<Json, std::string> init_workspaces(const fs::path& data_dir, const Json& catalog, const Json& session);

}  // namespace q7::ws
