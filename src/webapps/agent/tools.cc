#include "webapps/agent/tools.h"

#include <array>
#include <map>
#include <utility>

#include "browser/agent/agent_tools.h"
#include "webapps/agent/page_actions.h"

namespace q7::webapps::agent {
namespace {

constexpr std::array<std::string_view, 30> kPageTools = {
    "readText", "click",   "hover",         "type",    "press",   "selectOption", "fill",       "check",
    "scroll",   "drag",    "upload",        "drop",    "wait",    "find",         "findInPage", "inspect",
    "frames",   "eval",    "screenshot",    "console", "network", "har",          "pdf",        "perf",
    "storage",  "cookies", "accessibility", "audit",   "links",   "release"};

Json of_type(const char* type) { return Json{{"type", type}}; }

Json described(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

Json app_schema() { return described("string", "Web app id or name (from `list`)"); }

struct Shared {
  Json app = app_schema();
  Json session = described("object", R"({"kind":"own"} or {"kind":"profile","id":"<browser profile id>"})");
  Json login_from = described("object", R"({"tab":"<browser tab id>"} or {"profile":"<browser profile id>"})");
};

Json app_only(const Shared& s) { return Json{{"app", s.app}}; }

// The declaration of a web app's own action: its effect and whether it is destructive, as the browser's rows
// declare theirs. A page tool takes its browser action's.
struct Declared {
  const char* effect;
  bool destructive;
};
constexpr Declared kReads{"read", false};
constexpr Declared kShows{"view", false};
constexpr Declared kAdds{"change", false};
constexpr Declared kChanges{"change", true};
constexpr Declared kErases{"irreversible", true};

const std::map<std::string_view, Declared>& app_declarations() {
  static const std::map<std::string_view, Declared> table = {
      {"list", kReads},   {"catalog", kReads}, {"install", kAdds}, {"update", kChanges}, {"clearData", kErases},
      {"open", kShows},   {"close", kChanges}, {"state", kReads},  {"navigate", kAdds},  {"back", kAdds},
      {"forward", kAdds}, {"reload", kAdds},   {"stop", kAdds},    {"home", kAdds},      {"read", kReads},
      {"handoff", kAdds}, {"dialog", kChanges}};
  return table;
}

// What the app actions' arguments name, for the window's gate of what agents' calls may touch: where an app keeps
// its sign-in and where it copies one from are browser sessions; a file chooser's answer names local files.
const std::map<std::string_view, Json>& app_names() {
  static const std::map<std::string_view, Json> table = {
      {"install", Json{{"session", "session"}, {"loginFrom", "session"}}},
      {"update", Json{{"session", "session"}, {"loginFrom", "session"}}},
      {"dialog", Json{{"files", "local"}}}};
  return table;
}

Json& declare(Json& entry, Declared declared) {
  entry["readOnly"] = std::string_view(declared.effect) == "read";
  entry["effect"] = declared.effect;
  entry["destructive"] = declared.destructive;
  return entry;
}

// A page tool's declaration, copied from its browser action's entry of the catalogue with flags.
void declare_page_tool(Json& tool, const Json& browser_flags) {
  auto browser_action = browser_action_for(tool.value("action", std::string()));
  if (!browser_action) return;
  for (const auto& entry : browser_flags) {
    if (entry.value("action", std::string()) != *browser_action) continue;
    for (const char* key : {"readOnly", "effect", "destructive", "effectByArguments", "names"}) {
      if (auto it = entry.find(key); it != entry.end()) tool[key] = *it;
    }
    return;
  }
}

void add_management_tools(Json& out, const Shared& s) {
  out.push_back(webapp_tool_entry(
      "list", "List the web apps installed in q7 (Linear, Jira, …) with their state and unread counts.", Json::object(),
      {}));
  out.push_back(webapp_tool_entry("catalog", "Popular services that install in one click.", Json::object(), {}));
  out.push_back(webapp_tool_entry(
      "install",
      "Install a website as a q7 app (by url, or a catalog id with `site` for team URLs). `startUrl` / `scope` / "
      "`icon` override what the site says; `session` picks where it keeps its sign-in; `loginFrom` copies the "
      "sign-in of a browser tab or profile into it.",
      Json{{"url", of_type("string")},
           {"catalog", of_type("string")},
           {"site", of_type("string")},
           {"name", of_type("string")},
           {"account", described("string", "Label for a second account of the same service")},
           {"startUrl", of_type("string")},
           {"scope", of_type("string")},
           {"icon", described("string", "http(s) image address or data:image/…;base64 URL")},
           {"session", s.session},
           {"loginFrom", s.login_from}},
      {}));
  Json zoom = {{"type", "number"}, {"minimum", 25}, {"maximum", 500}};
  out.push_back(webapp_tool_entry(
      "update",
      "Change an installed app's settings: name, account label, icon, start address, scope, notifications, "
      "background, open where left off, zoom, sign-in (session / loginFrom); refresh reads the name and icon from "
      "the site again.",
      Json{
          {"app", s.app},
          {"name", of_type("string")},
          {"account", of_type("string")},
          {"icon", described("string", "http(s) image address, data:image/…;base64 URL, or \"\" for a letter icon")},
          {"startUrl", of_type("string")},
          {"scope", of_type("string")},
          {"notifications", of_type("boolean")},
          {"background", of_type("boolean")},
          {"restoreLast", of_type("boolean")},
          {"zoomPercent", zoom},
          {"session", s.session},
          {"loginFrom", s.login_from},
          {"refresh", described("boolean",
                                "true: read the name and icon from the site again (a name / icon in the "
                                "same call wins)")},
          {"restartAboveMb", Json{{"description",
                                   "Start the hidden page again in a fresh process (still signed in) when it uses more "
                                   "than this many MB (0: never; \"auto\": 1 GB on 16 GB Macs, else 1.5 GB; at least "
                                   "256)"}}}},
      {"app"}));
}

void add_app_tools(Json& out, const Shared& s) {
  auto with_app = [&](const char* name, const char* description, Json extra, std::vector<std::string> required) {
    Json properties = app_only(s);
    for (auto& item : extra.items()) properties[item.key()] = item.value();
    required.insert(required.begin(), "app");
    out.push_back(webapp_tool_entry(name, description, std::move(properties), required));
  };
  with_app("clearData", "Sign out: delete the app's cookies, storage and cache (it stays installed).", Json::object(),
           {});
  with_app("open", "Open a web app (the user sees it) and wait for it to load.", Json::object(), {});
  with_app("close", "Close a running web app.", Json::object(), {});
  with_app("state",
           "URL, title, unread count, whether the page is inside the app's scope, loadError when its page could not "
           "load, the app's settings and its manifest shortcuts.",
           Json::object(), {});
  with_app("navigate", "Load a URL in the web app.", Json{{"url", of_type("string")}}, {"url"});
  with_app("back", "History back.", Json::object(), {});
  with_app("forward", "History forward.", Json::object(), {});
  with_app("reload", "Reload the page; hard=true bypasses the cache.", Json{{"hard", of_type("boolean")}}, {});
  with_app("stop", "Stop loading the page.", Json::object(), {});
  with_app("home", "Go to the app's start address.", Json::object(), {});
  with_app("read", "Read the page: outline of headings, text and interactive elements with refs.",
           Json{{"maxChars", of_type("integer")}}, {});
  with_app("handoff",
           "Ask the user to do a step in the app (sign in, MFA): a banner with Done; waits for their answer.",
           Json{{"message", of_type("string")}, {"timeoutMs", of_type("integer")}}, {"message"});
  with_app("dialog",
           "Answer what the page waits on (`state` shows it as `dialog`): alert / confirm / prompt (text), an HTTP "
           "sign-in (username, password — never a password: web apps are signed-in sessions), a file chooser (files: "
           "absolute paths). accept=false cancels.",
           Json{{"accept", of_type("boolean")},
                {"text", of_type("string")},
                {"username", of_type("string")},
                {"password", of_type("string")},
                {"files", Json{{"type", "array"}, {"items", of_type("string")}}},
                {"mute", of_type("boolean")}},
           {"accept"});
}

}  // namespace

Json webapp_tool_entry(std::string_view name, std::string_view description, Json properties,
                       const std::vector<std::string>& required) {
  return browser::agent_tool_entry(name, description, std::move(properties), required);
}

std::optional<Json> derive_webapp_page_tool(std::string_view name, const Json& catalogue) {
  auto browser_action = browser_action_for(name);
  if (!browser_action || !catalogue.is_array()) return std::nullopt;
  const Json* found = nullptr;
  for (const auto& element : catalogue) {
    if (!element.is_object()) continue;
    auto action = element.find("action");
    if (action != element.end() && action->is_string() && action->get_ref<const std::string&>() == *browser_action) {
      found = &element;
      break;
    }
  }
  if (!found) return std::nullopt;
  Json copy = *found;
  copy["action"] = std::string(name);
  auto schema = copy.find("inputSchema");
  if (schema == copy.end()) return std::nullopt;
  if (!schema->is_object()) return copy;  // the browser catalogue has no such entry; kept as it stands
  if (auto properties = schema->find("properties"); properties != schema->end() && properties->is_object()) {
    properties->erase("tab");
    (*properties)["app"] = app_schema();
  }
  Json required = Json::array({"app"});
  if (auto old = schema->find("required"); old != schema->end() && old->is_array()) {
    for (const auto& r : *old) {
      if (!(r.is_string() && r.get_ref<const std::string&>() == "tab")) required.push_back(r);
    }
  }
  (*schema)["required"] = std::move(required);
  return copy;
}

std::expected<Json, std::string> webapp_call_declaration(const Json& record) {
  std::string name = record.is_object() ? record.value("action", std::string()) : std::string();
  if (auto own = app_declarations().find(name); own != app_declarations().end()) {
    return Json{{"destructive", own->second.destructive}, {"effect", own->second.effect}};
  }
  auto browser_action = browser_action_for(name);
  if (!browser_action) return std::unexpected("unknown web app action \u201c" + name + "\u201d");
  // The page tool's browser action, on its arguments: the app stands where the tab would.
  Json call = record;
  call.erase("app");
  call["action"] = std::string(*browser_action);
  return browser::agent_call_declaration(call);
}

std::optional<Json> derive_webapp_page_tool(std::string_view name) {
  return derive_webapp_page_tool(name, browser::agent_tool_catalogue());
}

Json webapps_agent_catalogue() {
  Shared shared;
  Json browser_catalogue = browser::agent_tool_catalogue();
  Json browser_flags = browser::agent_tool_catalogue_with_flags();
  Json pages = Json::array();
  for (auto name : kPageTools) {
    if (auto tool = derive_webapp_page_tool(name, browser_catalogue)) {
      declare_page_tool(*tool, browser_flags);
      pages.push_back(std::move(*tool));
    }
  }
  Json out = Json::array();
  add_management_tools(out, shared);
  add_app_tools(out, shared);
  for (auto& tool : out) {
    const std::string action = tool.value("action", std::string());
    auto declared = app_declarations().find(action);
    declare(tool, declared != app_declarations().end() ? declared->second : kChanges);
    if (auto names = app_names().find(action); names != app_names().end()) tool["names"] = names->second;
  }
  for (auto& tool : pages) out.push_back(std::move(tool));
  return out;
}

}  // namespace q7::webapps::agent
