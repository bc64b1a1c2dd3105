// The browser agent's tool catalogue: for each of the 75 actions its name, the paragraph agents read about it,
// and the JSON Schema of its arguments. `browser_agent_schema` answers it unchanged; the web-app agent picks
// entries from it by `action`.
//
// Every object of the catalogue is written with its keys in ascending order; it holds strings, arrays and
// objects only. Threads: pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::browser {

/// {"action", "description", "inputSchema": {"type": "object", "properties", "required"}}; `required` is
/// present also when empty.
Json agent_tool_entry(std::string_view name, std::string_view description, Json properties,
                      const std::vector<std::string>& required);

/// The properties of a tool that acts on one element: `tab` (a copy of `tab_schema`), `ref`, `selector` and
/// `text`, then each entry of `extra` (when it is an object) put over them.
Json element_target_properties(const Json& tab_schema, Json extra);

/// The 75 entries in catalogue order, built anew on every call.
Json agent_tool_catalogue();

}  // namespace q7::browser
