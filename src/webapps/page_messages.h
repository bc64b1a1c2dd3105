// The host side of the web-app page script's messages ("t":"app" on a tab's page channel): links, badges, theme
// colours, pop-up closes, notifications, new documents and find keys. Every message is untrusted: it must carry
// the tab's page-world nonce, come from a tab of an installed app's session, and pass the limits here. Nothing
// is ever answered.
//
// Threads: `handle_app_page_message` runs inside the browser's page-message handling (main thread) and never
// waits; the admission is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webapps/store.h"

namespace q7::webapps {

struct AdmittedNotification {
  std::string title;
  std::string body;
  std::string tag;
  bool replace = false;
  bool operator==(const AdmittedNotification&) const = default;
};

/// 20 notifications a minute per app; a tag used within the minute replaces the earlier one without counting.
/// Control characters go (line feeds stay in title and body); tag, title and body keep 100, 120 and 300
/// characters. An empty title is refused after it was counted.
std::optional<AdmittedNotification> admit_notification(NotifyWindow& window, uint64_t now_ms, std::string_view title,
                                                       std::string_view body, std::string_view tag);

/// Takes a message of a tab's page channel; false when it is not a web-app message (the browser goes on).
bool handle_app_page_message(WebAppsState& state, const std::string& tab, std::string_view text);

}  // namespace q7::webapps
