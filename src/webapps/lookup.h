// Finding an installed app by the key a user or an agent gives (id, label, name or "web:<id>"), and the
// sign-in import, which this version refuses after checking the app.
// Threads: any; the lookup takes the state lock for the moment of the search.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webapps/records.h"
#include "webapps/store.h"

namespace q7::webapps {

/// The first app whose id equals the trimmed key, then whose label or name equals it ignoring case, then whose
/// id follows "web:".
std::optional<WebApp> match_web_app(const std::vector<WebApp>& apps, std::string_view key);
/// Loads the store and finds the app; "no web app “key” — list them with webapps.list" when none matches.
std::expected<WebApp, std::string> lookup_web_app(WebAppsState& state, std::string_view key);
/// Checks `from` ({"tab": id} or {"session": SessionSpec}); the argument reader's message on a fault.
std::expected<void, std::string> check_sign_in_source(const Json& from);
/// Copying a sign-in into an app's own session is not available: the refusal after the app is found.
std::expected<Json, std::string> copy_sign_in_session(WebAppsState& state, std::string_view id);

}  // namespace q7::webapps
