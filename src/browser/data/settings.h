// The browser's settings, read afresh from the settings store on every call; a store that is missing,
// unreadable or not an object counts as empty. Single settings are read with the typed reads of the settings
// schema (core/settings_schema.h), which hold their defaults. Threads: any.
#pragma once

#include <filesystem>

#include "core/settings_schema.h"
#include "util/json.h"

namespace q7::browser {

/// The settings document of `config_dir`, or the empty object when it cannot be used.
Json read_settings_document(const std::filesystem::path& config_dir);
/// The document of the application's configuration folder.
Json read_app_settings();

}  // namespace q7::browser
