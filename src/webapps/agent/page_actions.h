// The page-action table: each web-app action that the browser agent performs on the app's page, with the
// browser action that does it. Threads: pure.
#pragma once

#include <optional>
#include <string_view>

namespace q7::webapps::agent {

/// The browser action of the first row whose web-app action equals `name` byte for byte; none without a row.
std::optional<std::string_view> browser_action_for(std::string_view name);

}  // namespace q7::webapps::agent
