// Opening a web address in the desktop's default browser (the default handler of its scheme).
// Threads: any; returns once the browser was asked, not when the page is shown.
#pragma once

#include <expected>
#include <string>

namespace q7::platform {

/// Asks the desktop's default handler of the address's scheme to open it. Failure: the desktop's reason.
std::expected<void, std::string> open_in_default_browser(const std::string& url);

}  // namespace q7::platform
