// The tool catalogue: three base tools in every session, and one typed tool per offered application action,
// built afresh from the action list at each `tools/list`.
#include "mcp/mcp_internal.h"

namespace q7::mcp {
namespace {

constexpr std::string_view kActionsDescription =
    "Discover q7's actions. No arguments: a map of the areas (browser, webapps, terminals, files, git, layout, "
    "boards, settings, app) with what each is for, where to start and its typed tools. `area`: that area's actions "
    "with one-line summaries and argument names. `prefix` (e.g. `browser.`) or `query` (words): matching actions "
    "with full descriptions and JSON schemas (compact index when more than 25 match). Run one with q7_run.";
constexpr std::string_view kRunDescription =
    "Run any q7 action by id with JSON args: terminals, boards, the built-in browser, git, pull requests, files, "
    "layout, settings (q7_actions lists ids and schemas; typed tools are the same actions). Returns the action's "
    "result.";
constexpr std::string_view kStatusDescription =
    "Whether q7 is running and what is open in it: workspace, projects, views, terminals with their state, "
    "browser tabs, the active board. Small; call it first.";
constexpr std::string_view kConfirmNote = " (The q7 user may be asked to confirm.)";

Json property(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

Json object_schema(Json properties) { return Json{{"type", "object"}, {"properties", std::move(properties)}}; }

// A notice is put in front of the description: "q7 is old" gives "(q7: q7 is old) " and then the
// usual text, so an agent reads it while choosing a tool.
Json base_tool(std::string_view name, std::string_view title, std::string_view description,
               const std::optional<std::string>& notice, Json schema) {
  Json tool = Json::object();
  tool["name"] = name;
  tool["title"] = title;
  tool["description"] = notice ? "(q7: " + *notice + ") " + std::string(description) : std::string(description);
  tool["inputSchema"] = std::move(schema);
  return tool;
}

// Gives null for a missing member and for one of another type, so a malformed field is treated as
// absent. The pointer is into `record` and lives no longer than it.
const Json* member_of_type(const Json& record, const char* key, Json::value_t type) {
  auto it = record.find(key);
  return it != record.end() && it->type() == type ? &*it : nullptr;
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool flag(const Json& record, const char* key) {
  const Json* value = member_of_type(record, key, Json::value_t::boolean);
  return value != nullptr && value->get<bool>();
}

// The action's argument schema as a tool's input schema. Standard clients refuse a whole tool list when one
// schema is not an object schema, so `"type": "object"` is always set; the rest of the schema is kept.
Json input_schema_of(const Json& record) {
  const Json* params = member_of_type(record, "params", Json::value_t::object);
  if (params == nullptr) return object_schema(Json::object());
  Json schema = *params;
  // Overwrites whatever type the record gave, in the copy alone.
  schema["type"] = "object";
  return schema;
}

// What a client may relax approval for. Idempotent only where the record says so.
Json tool_annotations(const Json& record, const std::string& label) {
  const bool read_only = flag(record, "readOnly");
  Json annotations =
      Json{{"title", label}, {"readOnlyHint", read_only}, {"destructiveHint", action_is_destructive(record)}};
  // Left out for read-only actions, where MCP gives the hint no meaning.
  if (!read_only) annotations["idempotentHint"] = flag(record, "idempotent");
  return annotations;
}

// The outputSchema of an answer schema: itself as an object schema, or `{result: <answer>}` for an answer that
// is not an object (MCP's structured answers are objects).
Json output_schema_of(const Json& output) {
  // An answer of {"type": "string"} is declared as an object with one required member `result` of
  // that type. run_action_tool wraps the answer by the same test, stored through
  // actions_with_output; the two must agree or clients will see a schema violation.
  if (output_is_wrapped(output)) {
    Json schema = object_schema(Json{{"result", output}});
    schema["required"] = Json::array({"result"});
    return schema;
  }
  Json schema = output;
  // Reached also by a schema without a type, which is taken as an object schema and gets the type
  // added.
  schema["type"] = "object";
  return schema;
}

}  // namespace

ToolFeatures tool_features_of(std::string_view protocol_version) {
  // The versions are dates, so their texts compare in time order; none agreed yet reads as the newest.
  if (protocol_version.empty()) protocol_version = kProtocolVersions[0];
  // "2025-03-26" gives progress messages but no structured content; "2025-06-18" and later give
  // both.
  return {.structured = protocol_version >= "2025-06-18", .progress_message = protocol_version >= "2025-03-26"};
}

// The notice goes into all three descriptions. These tools do not depend on the action list, so a
// session has them even when q7 cannot be reached.
std::vector<Json> build_base_tools(const std::optional<std::string>& notice, ToolFeatures features) {
  Json actions =
      base_tool("q7_actions", "List q7 actions", kActionsDescription, notice,
                object_schema(Json{{"area", property("string", "Area id, e.g. `browser` (optional)")},
                                   {"query", property("string", "Words to match (optional)")},
                                   {"prefix", property("string", "Action id prefix, e.g. `terminal.` (optional)")}}));
  actions["annotations"] = Json{{"readOnlyHint", true}};

  Json run_schema = object_schema(
      Json{{"action", property("string", "Action id, e.g. `view.split`")},
           {"args", property("object", "Arguments (per the action's schema)")},
           {"window",
            property("string", "Target window label (optional; list them with q7_run {action: \"app.windows\"})")}});
  // run_tool also checks for `action` itself, as a client need not enforce the schema.
  run_schema["required"] = Json::array({"action"});
  Json run = base_tool("q7_run", "Run a q7 action", kRunDescription, notice, std::move(run_schema));
  run["_meta"] = Json{{"anthropic/alwaysLoad", true}};

  Json status = base_tool("q7_status", "What is open in q7", kStatusDescription, notice, object_schema(Json::object()));
  status["annotations"] = Json{{"readOnlyHint", true}};
  status["_meta"] = Json{{"anthropic/alwaysLoad", true}};
  // Declared under the same feature flag by which call_tool keeps or removes structured content,
  // so an older client is given neither the schema nor the content.
  if (features.structured) {
    // Reachable or not, the answer says `running`; the rest depends on what q7 could read.
    Json output = object_schema(Json{{"running", property("boolean", "Whether q7 answered")},
                                     {"reason", property("string", "Why q7 is not reachable")},
                                     {"next", property("string", "What to do next")}});
    output["required"] = Json::array({"running"});
    status["outputSchema"] = std::move(output);
  }
  return {std::move(actions), std::move(run), std::move(status)};
}

// `record` must be an object with a string `id`, which build_tool_listing checks before calling;
// the other fields may be missing or of the wrong type.
Json typed_tool_from_action(const Json& record, ToolFeatures features) {
  const std::string id = record["id"].get<std::string>();
  const Json* title = member_of_type(record, "title", Json::value_t::string);
  const std::string label = title != nullptr ? title->get<std::string>() : id;
  const Json* description = member_of_type(record, "description", Json::value_t::string);
  // An empty description counts as missing. The fallback is the title, and without a title the id.
  std::string text = description != nullptr && !description->get_ref<const std::string&>().empty()
                         ? description->get<std::string>()
                         : label;
  if (flag(record, "confirm")) text += kConfirmNote;
  Json tool = Json::object();
  tool["name"] = tool_name_for_action(id);
  tool["title"] = label;
  tool["description"] = std::move(text);
  tool["inputSchema"] = input_schema_of(record);
  tool["annotations"] = tool_annotations(record, label);
  // An action without an object `output` gets no outputSchema, and run_action_tool then sends its
  // answer without a structured form.
  if (const Json* output = member_of_type(record, "output", Json::value_t::object);
      output != nullptr && features.structured) {
    tool["outputSchema"] = output_schema_of(*output);
  }
  return tool;
}

// MCP reads destructiveHint false as "only additive updates", which is what the action's declaration says of
// `destructive`: running a command, writing a file, merging and clearing data are destructive, adding a bookmark
// is not. A record without a declaration (an older window's) counts every change as destructive.
bool action_is_destructive(const Json& record) {
  // `destructive` is taken at its word only when the record also has a string `effect`, the sign
  // of a full declaration. So false with an effect means false, while false alone falls through to
  // the rule below.
  if (const Json* declared = member_of_type(record, "destructive", Json::value_t::boolean);
      declared != nullptr && member_of_type(record, "effect", Json::value_t::string) != nullptr) {
    return declared->get<bool>();
  }
  // An empty record gives true, one with only `readOnly` or `additive` set gives false, and a true
  // `destructive` wins over both.
  return flag(record, "destructive") || (!flag(record, "readOnly") && !flag(record, "additive"));
}

// A schema with no type is not wrapped. A type given as a list, such as ["object", "null"], is not
// equal to "object" and is wrapped.
bool output_is_wrapped(const Json& output) {
  auto type = output.find("type");
  return type != output.end() && *type != "object";
}

// Maps an action id to whether its answer is wrapped. An id not in the map has no declared output,
// which differs from one mapped to false, whose answer is structured as it is. The first record of
// a repeated id counts.
std::map<std::string, bool> actions_with_output(const std::vector<Json>& actions) {
  std::map<std::string, bool> ids;
  for (const Json& record : actions) {
    if (!record.is_object()) continue;
    const Json* output = member_of_type(record, "output", Json::value_t::object);
    const Json* id = member_of_type(record, "id", Json::value_t::string);
    if (output != nullptr && id != nullptr) ids.emplace(id->get<std::string>(), output_is_wrapped(*output));
  }
  return ids;
}

// A failed list still gives a usable listing: the base tools alone, with the error as their
// notice. `names` holds just the typed tools listed, so list_tools can store it as the session's
// name map.
ToolListing build_tool_listing(const std::expected<ActionListReply, std::string>& list, bool all_tools,
                               ToolFeatures features) {
  ToolListing listing;
  listing.tools = Json::array();
  std::optional<std::string> notice;
  if (!list) {
    notice = list.error();
  } else {
    notice = list->warning;
    for (const Json& record : list->actions) {
      if (!record.is_object()) continue;
      // Without `all_tools`, only actions flagged `tool` are listed; callable_tool_names still
      // lets the others be called by name.
      if (!all_tools && !flag(record, "tool")) continue;
      if (member_of_type(record, "id", Json::value_t::string) == nullptr) continue;
      Json tool = typed_tool_from_action(record, features);
      std::string name = tool["name"].get<std::string>();
      // The first action to claim a name keeps it. A later one with the same name is dropped from
      // the tools as well, so a listed name and the action it runs cannot differ.
      if (!listing.names.emplace(name, record["id"].get<std::string>()).second) continue;
      listing.tools.push_back(std::move(tool));
    }
  }
  for (auto& base : build_base_tools(notice, features)) listing.tools.push_back(std::move(base));
  return listing;
}

std::map<std::string, std::string> callable_tool_names(const std::vector<Json>& actions, bool all_tools) {
  std::map<std::string, std::string> names;
  // Offered actions go first because emplace keeps the first entry. If "a.b" is not offered and
  // "a_b" is, the name "a_b" runs the offered one, whatever their order in the list. With
  // `all_tools` the second round adds nothing.
  for (bool offered : {true, false}) {
    for (const Json& record : actions) {
      if (!record.is_object()) continue;
      const Json* id = member_of_type(record, "id", Json::value_t::string);
      if (id == nullptr || (all_tools || flag(record, "tool")) != offered) continue;
      names.emplace(tool_name_for_action(id->get_ref<const std::string&>()), id->get<std::string>());
    }
  }
  return names;
}

// Looks the name up in the session's map and, on a miss, refreshes the map from q7 once. Calls
// that miss while a refresh is under way wait for it and share its outcome.
std::expected<std::string, control::RpcError> resolve_tool_name(ServerState& state,
                                                                control::ControlConnection& connection,
                                                                const std::string& name,
                                                                const std::function<void()>& before_waiting) {
  auto known = [&]() Q7_REQUIRES(state.mutex) -> std::optional<std::string> {
    auto it = state.tool_names.find(name);
    return it != state.tool_names.end() ? std::optional(it->second) : std::nullopt;
  };
  auto unknown = [&] {
    return std::unexpected(control::rpc_error(control::code::kUnknownAction,
                                              "Unknown q7 tool: " + name + ". Use q7_actions to see what exists."));
  };
  // Shared ownership keeps the record alive for the waiting calls after the listing call has reset
  // `state.names_listing`.
  std::shared_ptr<NamesListing> listing;
  {
    MutexLock lock(state.mutex);
    if (auto id = known()) return *id;
    if (state.names_listing) {
      listing = state.names_listing;
      // The callback is the caller's code and must not run under the mutex. The listing may finish
      // in this gap, so the wait tests `done` and does not rely on the notification alone.
      lock.unlock();
      if (before_waiting) before_waiting();
      lock.lock();
      lock.wait(state.names_listed, [&] { return listing->done; });
      // A waiting call returns the lister's error and does not ask q7 again.
      if (listing->error) return std::unexpected(*listing->error);
      if (auto id = known()) return *id;
      return unknown();
    }
    // Set under the same lock as the check above, so two calls cannot both start a listing.
    listing = state.names_listing = std::make_shared<NamesListing>();
  }
  // Asked without the mutex, as the request may take up to 30 seconds and other calls need the
  // state meanwhile.
  auto list = client_list_actions(connection, std::nullopt);
  std::optional<std::string> found;
  {
    MutexLock lock(state.mutex);
    // Both maps are replaced together from one list. On failure they stay as they were, and only
    // the error is recorded.
    if (list) {
      state.tool_names = callable_tool_names(list->actions, state.options.all_tools);
      state.output_actions = actions_with_output(list->actions);
      // Looked up before the lock is released, since a `tools/list` could replace the map right
      // after.
      found = known();
    } else {
      listing->error = list.error();
    }
    // `done` and the reset belong in one locked step: waiting calls see a finished result, and a
    // later miss starts a fresh listing.
    listing->done = true;
    state.names_listing.reset();
  }
  state.names_listed.notify_all();
  if (!list) return std::unexpected(list.error());
  if (found) return *found;
  // A miss is not remembered, so the next call with this name asks q7 again and finds an action
  // added since.
  return unknown();
}

}  // namespace q7::mcp
