// The web-app agent's tool catalogue: seventeen tools of its own, then thirty page tools copied from the
// browser agent's catalogue with the `tab` argument replaced by `app`, so page tools follow the browser's.
//
// Nothing is cached: every call builds the browser catalogue and all 47 entries again. Threads: pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::webapps::agent {

/// {"action", "description", "inputSchema": {"properties", "required", "type": "object"}}.
Json webapp_tool_entry(std::string_view name, std::string_view description, Json properties,
                       const std::vector<std::string>& required);

/// The page tool `name` made from the browser catalogue entry of its browser action: `tab` out, `app` in,
/// "app" first in `required`. None for a name without a page action, or whose browser tool is missing.
std::optional<Json> derive_webapp_page_tool(std::string_view name, const Json& browser_catalogue);
std::optional<Json> derive_webapp_page_tool(std::string_view name);

/// The whole catalogue (the answer of `webapps_agent_schema`), each entry with its declaration: `effect` (the
/// most a call does), `destructive` and `readOnly`, and `effectByArguments` where a call's effect depends on
/// its arguments (a page tool's, taken from its browser action).
Json webapps_agent_catalogue();

/// What one call does, `{effect, destructive}`, for the record `{action, app, ...}` as `webapps_agent` takes it.
/// Errors: an unknown action, or the browser's reading error of a page tool's arguments.
std::expected<Json, std::string> webapp_call_declaration(const Json& record);

}  // namespace q7::webapps::agent
