// Installing a web app: the install arguments, filling what they leave open, and appending the checked record.
//
// Threads: `save_web_app` runs on the blocking pool; it takes the state lock only to append and write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "webapps/records.h"
#include "webapps/site_probe.h"
#include "webapps/store.h"

namespace q7::webapps {

struct InstallArgs {
  std::optional<std::string> name;
  std::optional<std::string> startUrl;
  std::optional<std::string> scope;
  std::optional<std::string> icon;
  std::optional<std::string> themeColor;
  std::optional<std::string> backgroundColor;
  std::optional<std::string> manifestUrl;
  std::vector<Shortcut> shortcuts;
  std::optional<std::string> account;
  std::optional<std::string> catalog;
  std::optional<std::string> site;
  std::optional<AppSession> session;
};

/// Reads the `args` of `webapps_install`: an object, or an array of 11 or 12 values in field order.
std::expected<InstallArgs, std::string> read_install_args(const Json& value);
/// A new id: "w" and 12 lower-case hexadecimal digits from the system's random source.
std::string mint_app_id();
/// A profile session must name a profile that exists.
std::expected<void, std::string> check_app_session(const WebAppsState& state, const AppSession& session);
/// Appends the normalized record (the list's lock held); answers the stored copy.
std::expected<WebApp, std::string> add_web_app_record(std::vector<WebApp>& apps, WebApp app);
/// Fills, checks, appends and writes the new app; answers the stored record. The site's icon is looked up
/// within `reach`.
std::expected<WebApp, std::string> save_web_app(WebAppsState& state, const InstallArgs& args,
                                                SiteReach reach = SiteReach::kAny);

}  // namespace q7::webapps
