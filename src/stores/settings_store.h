// The settings document: one JSON object in "<config dir>/settings.json", written pretty (two spaces, keys
// sorted, no final line end) through the atomic file write.
//
// Reads take no lock (the file is replaced atomically). A patch holds `store_lock` for its whole
// read-merge-write, so concurrent patches apply one after the other. A document that is not a JSON object is
// moved aside to "settings.corrupt-<ms>.json" by the first load or patch that meets it (under `store_lock`, with a
// line on standard error) and the empty object stands in for it.
//
// Threads: any; the functions block on the file system.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/command.h"
#include "util/json.h"

namespace q7 {

/// The outcome of reading the document: the object, or why it could not be used.
struct SettingsCorrupt {
  std::string message;  // "settings.json is corrupt: <parser message>" or "settings.json is not an object"
};
struct SettingsUnreadable {
  std::string message;  // "cannot read <path>: <error>"
};
using SettingsRead = std::variant<Json, SettingsCorrupt, SettingsUnreadable>;

struct SettingsLoaded {
  Json document;
  std::optional<std::string> recovered;  // file name of the moved-aside copy, when this read moved one
};

/// Reads "settings.json" in `folder`; a missing file or folder is the empty object, and so is a corrupt one, which
/// is set aside first. Errors: "cannot read <path>: <error>", "cannot move the unreadable settings.json aside:
/// <error>".
std::expected<SettingsLoaded, std::string> load_settings_file(const std::filesystem::path& folder);

/// Reads "settings.json" in `folder` for the subsystems that only take members from it: a missing file or
/// folder is the empty object; takes no lock and moves nothing (the window's own first load sets a corrupt
/// document aside, so that it hears of the copy).
SettingsRead read_settings_file(const std::filesystem::path& folder);

struct SettingsPatched {
  Json document;
  std::optional<std::string> recovered;  // file name of the moved-aside copy, when this patch moved one
};

/// Merges `patch` one level deep (null removes a member, anything else replaces it whole) under
/// `store_lock` and writes the document. Errors: "settings patch must be an object", "cannot read <path>:
/// <error>", "cannot move the unreadable settings.json aside: <error>", "cannot save <path>: <error>".
std::expected<SettingsPatched, std::string> patch_settings_file(const std::filesystem::path& folder, const Json& patch);

/// Stores `value` at the schema's `key` ("section.member" or a top-level member; null removes it), keeping every
/// other member, known or not. Errors: those of `check_setting`, then those of `patch_settings_file`.
std::expected<SettingsPatched, std::string> set_setting_file(const std::filesystem::path& folder, std::string_view key,
                                                             const Json& value);

/// Called with the new document after every successful patch (the browser's content blocking follows it).
using SettingsListener = std::function<void(const Json& document)>;

/// The interface commands `settings_load`, `settings_patch` and `settings_set` (key, value: the checked change of
/// one setting, for agents); all broadcast "settings:changed" (with
/// `recovered`) when they set a corrupt document aside, the patch after every change.
CommandTable settings_commands(SettingsListener on_patched = nullptr);

}  // namespace q7
