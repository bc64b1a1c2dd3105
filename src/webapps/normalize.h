// The one cleaning every kept web-app record passes through, and the small value cleaners it is made of.
// Optional fields that fail their check become absent and lists are cut silently; only a bad id, name or start
// address makes a record unusable. Threads: pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "webapps/records.h"

namespace q7::webapps {

inline constexpr size_t kMaxDisplayChars = 60;
inline constexpr size_t kMaxExtraScopes = 8;
inline constexpr size_t kMaxShortcuts = 10;
inline constexpr size_t kMaxIconBytes = 262144;

/// Trimmed, control characters dropped, at most 60 characters; none when nothing is left.
std::optional<std::string> clean_display_text(std::string_view text);
/// "#" and 3, 4, 6 or 8 hexadecimal digits, lower-cased; none otherwise.
std::optional<std::string> clean_hex_color(std::string_view text);
/// The text when it is a base64 "data:image/" address of 11 to 262144 bytes; none otherwise.
std::optional<std::string> keep_data_image_url(std::string_view text);
/// True for "w" followed by 1 to 39 ASCII letters, digits, "-" or "_".
bool is_valid_app_id(std::string_view id);
/// The cleaned record, or none when it is unusable.
std::optional<WebApp> normalize_web_app(WebApp app);

}  // namespace q7::webapps
