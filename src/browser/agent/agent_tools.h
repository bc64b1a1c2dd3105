// The browser agent's tool catalogue: for each of the 75 actions its name, the paragraph agents read about it,
// and the JSON Schema of its arguments, from the action table's rows. `browser_agent_schema` answers it
// unchanged (or with each action's flags for the interface); the web-app agent picks entries from it by
// `action`.
//
// Every object of the catalogue is written with its keys in ascending order; it holds strings, arrays and
// objects only. Threads: pure.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace q7::browser {

struct ToolSchemas;

/// The pieces the rows' argument schemas are written with.
namespace tool_schema {
Json of_type(const char* type);
Json one_of(std::initializer_list<const char*> words);
Json list_of(const char* item_type);
/// {type: object, properties, required}.
Json object_of(std::initializer_list<std::pair<const char*, Json>> props, std::initializer_list<const char*> required);
Json props(std::initializer_list<std::pair<const char*, Json>> list);
ToolSchemas make_tool_schemas();
/// What `open` answers: the new tab's `tab`, `url` and `title`, with `error`, `download` and `dialog` when they
/// apply.
Json open_answer_schema();
/// What every action on a tab answers: `{tab, result}`.
Json tab_answer_schema();
}  // namespace tool_schema

/// {"action", "description", "inputSchema": {"type": "object", "properties", "required"}}; `required` is
/// present also when empty.
Json agent_tool_entry(std::string_view name, std::string_view description, Json properties,
                      const std::vector<std::string>& required);

/// The properties of a tool that acts on one element: `tab` (a copy of `tab_schema`), `ref`, `selector`, `text`,
/// `role` and `name`, then each entry of `extra` (when it is an object) put over them.
Json element_target_properties(const Json& tab_schema, Json extra);

/// The 75 entries in catalogue order, built anew on every call.
Json agent_tool_catalogue();

/// The input schema of an action's catalogue entry, made once and shared: what every road checks the action's
/// arguments against. An empty object for an unknown name.
const Json& agent_action_input_schema(std::string_view action);

/// The catalogue for the interface's registry: each entry with the action's declaration (`effect`, the most a
/// call does, and `destructive`), its `readOnly`, `tool` and `start` (one to start the area with) flags,
/// `effectByArguments` where a call's effect depends on its arguments (the interface asks `browser_agent_effect`
/// then), and `output`, the schema of its answer, where it is described.
Json agent_tool_catalogue_with_flags();

/// What one call does, `{effect, destructive}`, as its row declares it for the record's arguments (`{action, ...}`
/// as `browser_agent` takes it). Errors: the record's reading error, after "bad action: ".
std::expected<Json, std::string> agent_call_declaration(const Json& record);

}  // namespace q7::browser
