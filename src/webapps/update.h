// Changing, removing, clearing and reordering installed apps, and finding text in an app's open page.
//
// Threads: every operation blocks (store writes, waits on the browser): run off the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "webapps/records.h"
#include "webapps/site_probe.h"
#include "webapps/store.h"

namespace q7::webapps {

/// The settings an update changes; an absent member leaves the setting as it is.
struct Patch {
  std::optional<std::string> name;
  std::optional<std::string> startUrl;
  std::optional<std::string> scope;
  std::optional<std::string> icon;
  std::optional<std::string> themeColor;
  std::optional<std::string> account;
  std::optional<bool> notifications;
  std::optional<bool> background;
  std::optional<bool> restoreLast;
  std::optional<double> zoom;
  std::optional<AppSession> session;
  std::optional<bool> refresh;
  std::optional<Json> restartAboveMb;  // JSON null: back to automatic (callers that build a patch themselves)
  bool name_from_site = false;
};

/// Reads `patch`: an object (null members absent) or an array of 12 or 13 values in field order.
std::expected<Patch, std::string> read_patch(const Json& value);

/// Applies the patch under the lock, normalizes, writes the store and emits "webapps:changed".
std::expected<WebApp, std::string> apply_web_app_patch(WebAppsState& state, std::string_view id, const Patch& patch);
/// Refreshes from the site (within `reach`) when asked, applies, and on a session change resets the page state
/// and closes the open page.
std::expected<WebApp, std::string> update_web_app(WebAppsState& state, std::string_view id, Patch patch,
                                                  SiteReach reach = SiteReach::kAny);

std::expected<void, std::string> uninstall_web_app(WebAppsState& state, std::string_view id);
std::expected<void, std::string> clear_web_app_data(WebAppsState& state, std::string_view id);

/// The named apps first in the given order, the others after them as they were.
void reorder_web_apps(std::vector<WebApp>& apps, const std::vector<std::string>& ids);
std::expected<void, std::string> reorder_installed_apps(WebAppsState& state, const std::vector<std::string>& ids);

/// {"found", "count"} from the app's open page (the id exactly); "the app is not open" without one.
std::expected<OrderedJson, std::string> find_in_web_app(WebAppsState& state, std::string_view id,
                                                        std::string_view query, bool backwards);

}  // namespace q7::webapps
