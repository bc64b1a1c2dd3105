// The script every web-app page (and each of its sign-in pop-ups) runs at document start in the page's own
// world: it reports modified clicks, the Badging API, notifications, the theme colour and `window.close()` in a
// pop-up to the host, as "app" messages that carry the tab's page-world nonce. The page can read that nonce, so
// the host checks and limits every message itself (page_messages.h).
//
// Threads: pure, any thread.
#pragma once

#include <string>
#include <string_view>

#include "webapps/pages.h"

namespace q7::webapps {

/// The script text, with its two placeholders.
std::string_view app_page_script_template();
/// Fills in the nonce, then the configuration {"notifications":…,"scopes":[…]}.
std::string build_app_page_script(const WebAppPageInfo& page, std::string_view nonce);

}  // namespace q7::webapps
