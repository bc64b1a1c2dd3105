// The background refresh of an app whose error-page name the store load repaired: once the site answers, its own
// name (from a manifest) and icon replace the repaired ones, unless the name changed meanwhile.
//
// Threads: `refresh_repaired_app` blocks on the network (up to its time limit); run it on the blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "webapps/site_names.h"
#include "webapps/store.h"

namespace q7::webapps {

inline constexpr auto kRepairRefreshLimit = std::chrono::seconds(20);

/// Puts the facts into the app (id) still named `name` by the site, and writes the store. False when nothing was
/// written: the list is read-only or the app is gone.
bool apply_repaired_facts(WebAppsState& state, const RepairedApp& repaired, const RefreshFacts& facts);

/// The name and icon of the site at `address`, when the refresh ends within `limit`.
using SiteFacts = std::function<std::expected<RefreshFacts, std::string>(const std::string& address,
                                                                         std::chrono::milliseconds limit)>;
/// Facts from inspecting the site (`refresh_site_facts`), given up after the limit.
SiteFacts site_facts_within();

/// Refreshes the app, then calls `changed` when the store was written.
void refresh_repaired_app(WebAppsState& state, const RepairedApp& repaired, const SiteFacts& facts,
                          const std::function<void()>& changed);

}  // namespace q7::webapps
