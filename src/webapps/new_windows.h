// New windows that web-app pages ask for: in-scope addresses stay in the app's page, sign-in pages (and sized
// in-scope requests) open a sign-in pop-up, other web links leave the app, links for other applications go to
// the external-link handling, and pop-ups nobody asked for are blocked and reported. A per-app allowance caps
// what a page can spawn. Also the two link operations app pages share: leaving the app, and loading an address
// in the app's own page.
//
// Threads: the decisions run on the main thread, inside the web view's request; they never wait. Link opening
// and page loads run as tasks on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser/data/link_rules.h"
#include "webapps/pages.h"
#include "webapps/store.h"

namespace q7::webapps {

inline constexpr uint32_t kNewWindowsPerWindow = 6;
inline constexpr uint64_t kNewWindowSpanMs = 10000;

enum class PopupClass { kAllow, kBlank, kBlock };
PopupClass classify_popup_address(std::string_view address, bool in_scope, bool gesture);

/// Counts one request for `key` and answers whether it is within 6 in 10000 ms (refused ones count too).
bool allow_new_window(WebAppsState& state, const std::string& key, uint64_t now_ms);
bool allow_new_window(WebAppsState& state, const std::string& key);

/// The address lies in the app's scope or matches one of its extra scope patterns.
bool page_scope_contains(const WebAppPageInfo& page, std::string_view address);

/// The browser's check of a link meant for another application: its scheme, or "the link is too long", "not a
/// link" or "<scheme>: links are not opened from pages".
using browser::check_external_link;

enum class NewWindowRoute {
  kDeny,          // nothing opens here (whatever had to happen has been started)
  kPopup,         // a sign-in pop-up window
  kPopupIfSized,  // in scope: a pop-up when the page asked for a size, else the page's own tab loads it
};
struct NewWindowDecision {
  NewWindowRoute route = NewWindowRoute::kDeny;
  bool blank = false;
};

/// Decides the request of the app page `tab` (or of one of its pop-ups) and starts what a denial implies.
NewWindowDecision decide_new_window(WebAppsState& state, const std::string& tab, const WebAppPageInfo& page,
                                    const std::string& address, bool gesture);

/// Opens `address` outside the app: links for other applications to the external-link handling, web links
/// through the link setting ("webapps:error" when that fails).
void open_app_link_outside(WebAppsState& state, const std::string& tab, const std::string& label,
                           const std::string& address);
/// Loads `address` in the app page's tab; the outcome is dropped.
void navigate_app_page_task(WebAppsState& state, const std::string& tab, const std::string& address);

}  // namespace q7::webapps
