// Live state of app pages that is never stored: the badge the page or its title gives, the theme colour the page
// reports, and the forgetting of both when a page closes or an app is reset.
//
// Threads: any. Each operation takes the state lock only while it reads or changes its tables and sends its
// events after releasing it.
#pragma once

#include <optional>
#include <string>

#include "browser/data/records.h"
#include "webapps/store.h"

namespace q7::webapps {

void set_page_badge(WebAppsState& state, const std::string& id, PageBadge badge);
/// A new document began: the title decides again.
void clear_page_badge(WebAppsState& state, const std::string& id);
/// Recomputes the badge that applies to the app whose page is `tab` and announces "webapps:badge" when it
/// differs from the one last announced (always for the first).
void refresh_app_badge(WebAppsState& state, const std::string& id, const browser::TabInfo& tab);
/// Keeps the page's theme colour (cleaned; none for a refused one) and announces "webapps:theme".
void set_live_theme(WebAppsState& state, const std::string& id, const std::optional<std::string>& color);
/// The tab closed: every app whose page it was forgets page and badges, and null is announced (the caller closes
/// the tab's pop-ups).
void forget_closed_app_page(WebAppsState& state, const std::string& tab);
/// Forgets the app's badges, theme and notification allowance; announces null badge and theme.
void reset_app_page_state(WebAppsState& state, const std::string& id);

}  // namespace q7::webapps
