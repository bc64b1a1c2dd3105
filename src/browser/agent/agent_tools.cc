/*
 * Turns the action table's rows into the catalogue agents read and the argument schemas their
 * calls are checked against. Both catalogues go through catalogue_entry, which combines a row with
 * the shared pieces from make_tool_schemas, so an action reads the same in either. The version
 * with flags adds the row's declaration and answer schema, and the schema lookup keeps a map made
 * once from the plain catalogue. A single call's effect is worked out from its parsed record
 * instead.
 */
#include "browser/agent/agent_tools.h"

#include <initializer_list>
#include <map>
#include <utility>

#include "browser/agent/action_table.h"

namespace q7::browser {

namespace tool_schema {

Json of_type(const char* type) { return Json{{"type", type}}; }

// Gives `enum` alone, with no `type` beside it: the words themselves are the constraint.
Json one_of(std::initializer_list<const char*> words) {
  Json list = Json::array();
  for (const char* w : words) list.push_back(w);
  return Json{{"enum", std::move(list)}};
}

Json list_of(const char* item_type) { return Json{{"type", "array"}, {"items", of_type(item_type)}}; }

// `required` is written even when empty. Its names are not compared with `props`, so a misspelt
// one would ask for a property the schema does not describe.
Json object_of(std::initializer_list<std::pair<const char*, Json>> props, std::initializer_list<const char*> required) {
  Json properties = Json::object();
  for (const auto& [k, v] : props) properties[k] = v;
  Json names = Json::array();
  for (const char* r : required) names.push_back(r);
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

// A bare map of properties, with no `type` or `required` around it, as needed where the enclosing
// object is written elsewhere.
Json props(std::initializer_list<std::pair<const char*, Json>> list) {
  Json out = Json::object();
  for (const auto& [k, v] : list) out[k] = v;
  return out;
}

ToolSchemas make_tool_schemas() {
  ToolSchemas s;
  s.tab = {{"type", "string"},
           {"description",
            "Tab id, or a pop-up id from `tabs` (default: the tab you used last, else the user's "
            "focused tab)"}};
  Json kinds = {{"kind", one_of({"profile", "project", "window", "clean"})},
                {"id", of_type("string")},
                {"root", of_type("string")},
                {"label", of_type("string")}};
  // Only `kind` is required. Which of `id`, `root` and `label` goes with which kind stands in the
  // description alone; the schema does not enforce it.
  s.session = {{"type", "object"},
               {"description",
                "Session: {kind:'profile',id} | {kind:'project',root} | {kind:'window',label} | "
                "{kind:'clean'}"},
               {"properties", kinds},
               {"required", Json::array({"kind"})}};
  // A copy with only its description replaced below. A change to `session` reaches `open` only if
  // it is made above this line.
  s.open_session = s.session;
  s.open_session["description"] =
      "Session: {kind:'profile',id} (signed-in, asks the user once) | {kind:'project',root} | "
      "{kind:'window',label} | {kind:'clean'} (no cookies / storage)";
  // Input is simulated in the page unless the agent asks for the window system's own events.
  s.input = one_of({"auto", "native", "dom"});
  s.input["description"] =
      "auto, dom: in-page simulation; native: trusted input from the window system, on a tab on screen or its "
      "pop-ups (click, hover, press, check, scroll by dx / dy, drag, selectOption, upload through the file chooser)";
  s.element = {{"type", "object"},
               {"description", "An element: {ref} | {role, name} | {text} | {selector}"},
               {"properties",
                {{"ref", of_type("string")},
                 {"role", of_type("string")},
                 {"name", of_type("string")},
                 {"text", of_type("string")},
                 {"selector", of_type("string")}}}};
  return s;
}

Json open_answer_schema() {
  Json text_or_null = Json{{"type", Json::array({"string", "null"})}};
  // `url` and `title` are required yet may be null, so they are present even when there is nothing
  // to put in them; `error`, `download` and `dialog` are left out instead.
  Json schema = object_of({{"tab", of_type("string")},
                           {"url", text_or_null},
                           {"title", text_or_null},
                           {"error", of_type("string")},
                           {"download", of_type("object")},
                           {"dialog", of_type("object")}},
                          {"tab", "url", "title"});
  schema["properties"]["tab"]["description"] = "The new tab's id";
  schema["properties"]["error"]["description"] = "Why the page did not load";
  schema["properties"]["download"]["description"] = "The download a file address started: id, name, state";
  schema["properties"]["dialog"]["description"] = "An alert, confirm or prompt the page opened";
  return schema;
}

Json tab_answer_schema() {
  // The empty schema for `result` accepts any value, since each action answers in its own shape.
  Json schema = object_of({{"tab", of_type("string")}, {"result", Json::object()}}, {"tab", "result"});
  schema["properties"]["tab"]["description"] = "The tab or pop-up acted on";
  schema["properties"]["result"]["description"] = "The action's answer, as its description says";
  return schema;
}

}  // namespace tool_schema

namespace {

// The row's form decides how the target is described: kWithTab adds `tab`, kElement adds the whole
// set of element properties, and other forms add nothing. `required` comes from the row's fields,
// not from its properties, so the two must agree on the keys.
Json catalogue_entry(const ActionRow& row, const ToolSchemas& shared) {
  Json properties = row.properties ? row.properties(shared) : Json::object();
  // The shared `tab` replaces one the row wrote itself. For elements it is the other way round:
  // the row's own properties win.
  if (row.form == SchemaForm::kWithTab) properties["tab"] = shared.tab;
  if (row.form == SchemaForm::kElement) properties = element_target_properties(shared.tab, std::move(properties));
  std::vector<std::string> required;
  for (const auto& field : row.fields) {
    if (required_field(field)) required.emplace_back(field.key);
  }
  return agent_tool_entry(row.name, row.description, std::move(properties), required);
}

}  // namespace

Json agent_tool_entry(std::string_view name, std::string_view description, Json properties,
                      const std::vector<std::string>& required) {
  Json names = Json::array();
  for (const auto& r : required) names.push_back(r);
  return Json{
      {"action", name},
      {"description", description},
      {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}}}};
}

Json element_target_properties(const Json& tab_schema, Json extra) {
  Json out = {{"tab", tab_schema},
              {"ref", {{"type", "string"}, {"description", "Element ref from `snapshot` (e.g. e12)"}}},
              {"selector", {{"type", "string"}, {"description", "CSS selector"}}},
              {"text", {{"type", "string"}, {"description", "Visible label of a clickable element"}}},
              {"role", {{"type", "string"}}},
              {"name", {{"type", "string"}}}};
  if (extra.is_object()) {
    // An entry replaces the standard one whole, description included: a row with its own `text`
    // loses "Visible label of a clickable element". Keys that are not standard are simply added.
    for (auto& [key, value] : extra.items()) out[key] = std::move(value);
  }
  return out;
}

Json agent_tool_catalogue() {
  auto shared = tool_schema::make_tool_schemas();
  Json out = Json::array();
  for (const auto& row : action_rows()) out.push_back(catalogue_entry(row, shared));
  return out;
}

const Json& agent_action_input_schema(std::string_view action) {
  // Built on the first call and kept for the life of the process; the language makes that first
  // build safe between threads. `std::less<>` lets the lookup use the string_view without building
  // a string.
  static const std::map<std::string, Json, std::less<>> schemas = [] {
    std::map<std::string, Json, std::less<>> out;
    for (auto& entry : agent_tool_catalogue())
      out[entry["action"].get<std::string>()] = std::move(entry["inputSchema"]);
    return out;
  }();
  // Static as well, because the function returns a reference that must outlive the call.
  static const Json none = Json::object();
  auto it = schemas.find(action);
  return it == schemas.end() ? none : it->second;
}

Json agent_tool_catalogue_with_flags() {
  auto shared = tool_schema::make_tool_schemas();
  Json out = Json::array();
  for (const auto& row : action_rows()) {
    Json entry = catalogue_entry(row, shared);
    // Declared from the row alone, with no arguments at hand; agent_call_declaration gives the
    // answer for one particular call.
    const CallDeclaration declared = declare_action(row);
    entry["readOnly"] = action_reads_only(row);
    entry["effect"] = declared.effect;
    entry["destructive"] = declared.destructive;
    // Written only when true, so a missing key means the effect does not depend on the arguments.
    // `names` is likewise left out when empty.
    if (action_effect_by_arguments(row)) entry["effectByArguments"] = true;
    entry["tool"] = row.tool;
    entry["start"] = row.starts_area;
    if (!row.names.empty()) entry["names"] = catalogue_names(row);
    // A row's own answer schema comes first, then the common `{tab, result}` for actions run on a
    // tab. A row with neither gets no `output` key.
    if (row.output != nullptr) {
      entry["output"] = row.output();
    } else if (row.on_tab != nullptr) {
      entry["output"] = tool_schema::tab_answer_schema();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<Json, std::string> agent_call_declaration(const Json& record) {
  // A record that cannot be read ends here, so the declaration is only made for a parsed action.
  auto parsed = or_bad_action_error(record);
  if (!parsed) return std::unexpected(parsed.error());
  const CallDeclaration declared = declare_call(*parsed);
  return Json{{"destructive", declared.destructive}, {"effect", declared.effect}};
}

}  // namespace q7::browser
