// Whether q7 is the desktop's default web browser, and making it so: the default handlers of http, https and
// text/html as GIO keeps them (mimeapps.list of the user's configuration).
// Threads: any; the calls read or write the user's mimeapps.list.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_entry.h"

namespace q7::platform {

struct DefaultBrowserStatus {
  bool supported = false;              // q7's desktop entry is installed, so the desktop can start q7 for links
  bool is_default = false;             // q7 handles all three types now
  std::optional<std::string> current;  // the name of the program that opens https addresses now
  std::optional<std::string> reason;   // why q7 cannot be made the default browser
};

/// The status for the desktop entry `entry`.
DefaultBrowserStatus default_browser_status(std::string_view entry = kDesktopEntry);

/// Makes the desktop entry `entry` the default handler of http, https and text/html. Errors: the status's
/// reason when the entry is not installed, else GIO's.
std::expected<void, std::string> make_default_browser(std::string_view entry = kDesktopEntry);

}  // namespace q7::platform
