// The browser's settings, read afresh from the settings store on every call; a store that is missing,
// unreadable or not an object, and a value of the wrong type, count as not set. Threads: any.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace q7::browser {

/// The settings document of `config_dir`, or the empty object when it cannot be used.
Json read_settings_document(const std::filesystem::path& config_dir);
/// The document of the application's configuration folder.
Json read_app_settings();

bool settings_get_bool(const Json& document, std::string_view section, std::string_view key, bool fallback);
std::optional<std::string> settings_get_string(const Json& document, std::string_view section, std::string_view key);
/// The `browser` member whatever its type, or null.
Json read_browser_settings(const Json& document);

}  // namespace q7::browser
