// The application's identity and its own folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace q7 {

inline constexpr std::string_view kProductName = "q7";
inline constexpr std::string_view kAppVersion = "1.1.3";
inline constexpr std::string_view kAppIdentifier = "com.vellumcore.q7";

/// The application data folder: the XDG data home joined with the identifier. Not created here.
/// Failure: "cannot resolve data dir: <why>".
std::expected<std::filesystem::path, std::string> app_data_dir();
/// The application configuration folder (XDG config home + identifier). Failure: "cannot resolve config dir: ...".
std::expected<std::filesystem::path, std::string> app_config_dir();
/// The application cache folder (XDG cache home + identifier). Failure: "cannot resolve cache dir: ...".
std::expected<std::filesystem::path, std::string> app_cache_dir();

}  // namespace q7
