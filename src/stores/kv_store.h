// The key-value store: one JSON file per key in "<data dir>/store" (mode 0600), values written compact with
// sorted keys.
// Writing null deletes a key. Reads take no lock (files are replaced atomically); writes hold `store_lock`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "util/json.h"

namespace q7 {

/// Checks the key (1 to 128 of A-Z a-z 0-9 - . _, not starting with ".") and answers "<folder>/store/<key>.json".
/// Failure: "invalid store key: <key>".
std::expected<std::filesystem::path, std::string> kv_store_path(const std::filesystem::path& folder,
                                                                std::string_view key);

/// The stored value, or null when the key is absent or its file does not parse. An unparsable file is set aside
/// ("<key>.corrupt-<ms>.json", with a line on standard error), except for the reserved keys, whose own area sets
/// them aside.
/// Failure: "cannot read <key>: <error>".
/// `set_aside` (when given) gets the new path of a file this read set aside.
std::expected<Json, std::string> kv_store_read(const std::filesystem::path& folder, std::string_view key,
                                               std::optional<std::filesystem::path>* set_aside = nullptr);

/// Stores `value`, or deletes the key for null. Failures: "cannot save <path>: <error>",
/// "cannot delete <key>: <error>".
std::expected<void, std::string> kv_store_write(const std::filesystem::path& folder, std::string_view key,
                                                const Json& value);

/// True for the keys the interface may read but not write ("session", "workspaces", "workspace-session").
bool is_reserved_store_key(std::string_view key);

/// The interface commands `kv_load` and `kv_save`. A `kv_load` that sets its key's file aside tells the calling
/// window with "store:set-aside" {"file": "store/<key>.json", "keptAs": "store/<new name>"}.
CommandTable kv_commands();

}  // namespace q7
