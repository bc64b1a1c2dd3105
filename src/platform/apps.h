// The applications of the desktop that take links of a URL scheme (x-scheme-handler/<scheme>).
// Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q7::platform {

/// The display name of the default application for links of `scheme`; none when no application takes them.
std::optional<std::string> default_app_for_scheme(std::string_view scheme);

}  // namespace q7::platform
