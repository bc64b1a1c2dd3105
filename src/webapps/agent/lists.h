// The installed apps as the web-app agent lists them: each app with its open tab's label (as the web-app area
// last recorded it, whether or not the browser still knows that tab) and its unread count.
//
// Threads: `web_app_entries` takes the state lock for the moment of the copy; the rest is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/records.h"
#include "util/json.h"
#include "webapps/records.h"
#include "webapps/store.h"

namespace q7::webapps::agent {

struct WebAppEntry {
  WebApp app;
  std::optional<std::string> tab;  // the label of its open page
  std::optional<uint32_t> unread;
};

/// The installed apps in stored order; loads the store first ("web apps are not available" never: the caller
/// has the state).
std::expected<std::vector<WebAppEntry>, std::string> web_app_entries(WebAppsState& state);

/// The first entry whose id equals `id` byte for byte.
std::optional<WebAppEntry> find_web_app(std::vector<WebAppEntry> entries, std::string_view id);

/// How a listing looks a tab up (a copy of its record, or none).
using TabLookup = std::function<std::optional<browser::TabInfo>(const std::string& id)>;

/// One agent view per entry, in order, with id, running, url, title and unread set over it.
Json web_apps_to_agent_values(const std::vector<WebAppEntry>& entries, const TabLookup& tab_info);

}  // namespace q7::webapps::agent
