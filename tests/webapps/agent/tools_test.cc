// The web-app agent's tool catalogue: its fixed form and order, and the page tools against the browser
// agent's catalogue they are copied from.
#include "webapps/agent/tools.h"

#include <gtest/gtest.h>

#include "browser/agent/action_table.h"
#include "browser/agent/agent_tools.h"

namespace q7::webapps::agent {
namespace {

// Pins the web-app tool catalogue by its concrete content, then checks that its page tools still
// match the browser catalogue. The tests build a catalogue, look up rows by action with the
// helpers here, and compare JSON values whole, so an added, dropped or reordered item shows up as
// a failure. The first 17 rows are checked by literal names; the rows from index 17 on are rebuilt
// from the browser's rows and compared. The last tests feed single calls and small handmade
// catalogues to the declaration and derivation functions to fix their edge cases.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto& item : object.items()) out.push_back(item.key());
  return out;
}

// Returns a reference into the catalogue passed in, so that catalogue must outlive the result.
// ADD_FAILURE marks the test failed but does not stop it, which is why a missing action still
// needs a value to refer to: a null with static lifetime.
const Json& entry(const Json& catalogue, std::string_view action) {
  for (const auto& e : catalogue) {
    if (e.value("action", std::string()) == action) return e;
  }
  static const Json none;
  ADD_FAILURE() << "no entry " << action;
  return none;
}

using Names = std::vector<std::string>;

// Unlike entry, a missing action is no failure here: a row without names and no row at all both
// give an empty object. That matches the default used on the web-app side, so absent and empty
// compare equal.
Json flagged_names(const Json& flags, std::string_view action) {
  for (const auto& e : flags) {
    if (e["action"] == action) return e.value("names", Json::object());
  }
  return Json::object();
}

TEST(WebAppsAgentTools, CatalogueFormAndOrder) {
  Json catalogue = webapps_agent_catalogue();
  ASSERT_TRUE(catalogue.is_array());
  // This has to be an ASSERT, because the lines below index by position up to 46. The count is 17
  // fixed rows plus 30 page tools.
  ASSERT_EQ(catalogue.size(), 47u);
  Names fixed;
  for (size_t i = 0; i < 17; ++i) fixed.push_back(catalogue[i]["action"]);
  EXPECT_EQ(fixed, (Names{"list", "catalog", "install", "update", "clearData", "open", "close", "state", "navigate",
                          "back", "forward", "reload", "stop", "home", "read", "handoff", "dialog"}));
  // Index 17 is the first page tool and 46 the last. Moving the boundary means changing the loop
  // above and the start index in the page tool test as well.
  EXPECT_EQ(catalogue[17]["action"], "readText");
  EXPECT_EQ(catalogue[46]["action"], "release");
  const Json app = {{"type", "string"}, {"description", "Web app id or name (from `list`)"}};
  for (const auto& e : catalogue) {
    SCOPED_TRACE(e["action"].dump());
    // Works on a copy, since the declaration keys are erased before the comparison. Erasing a key
    // that is absent does nothing, so optional ones such as names need no check first.
    Json form = e;
    for (const char* declared : {"destructive", "effect", "effectByArguments", "readOnly", "names"})
      form.erase(declared);
    EXPECT_EQ(keys(form), (Names{"action", "description", "inputSchema"}));
    // An argument whose key says it names something says what (the window's gate of agents' reach reads it).
    for (const auto& [key, schema] : e["inputSchema"]["properties"].items()) {
      // The check runs one way: a naming word used as an argument must be listed under names,
      // while names may also list other arguments.
      if (std::ranges::find(browser::kNamingWords, std::string_view(key)) != std::end(browser::kNamingWords)) {
        EXPECT_TRUE(e.value("names", Json::object()).contains(key)) << key;
      }
    }
    // Comparing the complete key list also rules out further schema keywords, not just missing
    // ones.
    EXPECT_EQ(keys(e["inputSchema"]), (Names{"properties", "required", "type"}));
    EXPECT_EQ(e["inputSchema"]["type"], "object");
    EXPECT_TRUE(e["inputSchema"]["properties"].is_object());
    EXPECT_TRUE(e["inputSchema"]["required"].is_array());
    const auto& props = e["inputSchema"]["properties"];
    EXPECT_FALSE(props.contains("tab"));
    // A row that takes app must also require it, and as its first required name. Rows without app,
    // such as list, skip both checks.
    if (props.contains("app")) {
      EXPECT_EQ(props["app"], app);
      EXPECT_EQ(e["inputSchema"]["required"][0], "app");
    }
  }
  // A tool without arguments still carries an empty object and an empty array, not null or missing
  // members.
  for (const char* name : {"list", "catalog"}) {
    EXPECT_EQ(entry(catalogue, name)["inputSchema"]["properties"], Json::object());
    EXPECT_EQ(entry(catalogue, name)["inputSchema"]["required"], Json::array());
  }
  const auto& install = entry(catalogue, "install")["inputSchema"];
  EXPECT_EQ(keys(install["properties"]),
            (Names{"account", "catalog", "icon", "loginFrom", "name", "scope", "session", "site", "startUrl", "url"}));
  // The schema demands none of the ten arguments, url included.
  EXPECT_EQ(install["required"], Json::array());
  EXPECT_EQ(install["properties"]["session"]["type"], "object");
  const auto& update = entry(catalogue, "update")["inputSchema"];
  EXPECT_EQ(update["properties"].size(), 14u);
  EXPECT_EQ(update["required"], Json::array({"app"}));
  // Both tools must offer the same session and loginFrom schemas, so a change to one has to reach
  // the other.
  EXPECT_EQ(update["properties"]["session"], install["properties"]["session"]);
  EXPECT_EQ(update["properties"]["loginFrom"], install["properties"]["loginFrom"]);
  EXPECT_FALSE(update["properties"]["account"].contains("description"));
  const auto& zoom = update["properties"]["zoomPercent"];
  // JSON number comparison treats 25 and 25.0 as equal, so the integer type needs its own check
  // beside the value.
  EXPECT_TRUE(zoom["minimum"].is_number_integer());
  EXPECT_EQ(zoom["minimum"], 25);
  EXPECT_TRUE(zoom["maximum"].is_number_integer());
  EXPECT_EQ(zoom["maximum"], 500);
  const auto& restart = update["properties"]["restartAboveMb"];
  // The app view reports this setting as the text "auto" or as a number, so a single type in the
  // schema would shut one of them out.
  EXPECT_TRUE(restart.contains("description"));
  EXPECT_FALSE(restart.contains("type"));
  const auto& dialog = entry(catalogue, "dialog")["inputSchema"];
  EXPECT_EQ(keys(dialog["properties"]), (Names{"accept", "app", "files", "mute", "password", "text", "username"}));
  // Array comparison depends on order: app comes first, then accept.
  EXPECT_EQ(dialog["required"], Json::array({"app", "accept"}));
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
  // this reads as type and items. Lists of plain names use Json::array to state the array form
  // outright.
  EXPECT_EQ(dialog["properties"]["files"], Json({{"type", "array"}, {"items", {{"type", "string"}}}}));
  EXPECT_EQ(entry(catalogue, "navigate")["inputSchema"]["required"], Json::array({"app", "url"}));
  EXPECT_EQ(entry(catalogue, "handoff")["inputSchema"]["required"], Json::array({"app", "message"}));
  EXPECT_EQ(entry(catalogue, "read")["inputSchema"]["properties"]["maxChars"], Json({{"type", "integer"}}));
  EXPECT_EQ(keys(entry(catalogue, "read")["inputSchema"]["properties"]), (Names{"app", "maxChars"}));
}

TEST(WebAppsAgentTools, PageToolsAreTheBrowserToolsWithAnApp) {
  Json browser = browser::agent_tool_catalogue();
  // Two browser catalogues are needed: the plain one supplies the form to compare, and the flagged
  // one supplies names and the effect declarations.
  Json browser_flags = browser::agent_tool_catalogue_with_flags();
  Json catalogue = webapps_agent_catalogue();
  const Json app = entry(catalogue, "open")["inputSchema"]["properties"]["app"];
  // Starts at 17 to skip the fixed rows, which are not expected to equal their browser namesakes.
  for (size_t i = 17; i < catalogue.size(); ++i) {
    const Json& tool = catalogue[i];
    std::string name = tool["action"];
    SCOPED_TRACE(name);
    // The name read is already taken by a fixed row at index 14, so the browser's read appears
    // here as readText. The row is copied because the next lines edit it.
    Json expected = entry(browser, name == "readText" ? "read" : name);
    expected["action"] = name;
    expected["inputSchema"]["properties"].erase("tab");
    expected["inputSchema"]["properties"]["app"] = app;
    // Builds the required list anew with app in front, then appends the browser's names in their
    // order without tab. For example, tab and value become app and value.
    Json required = Json::array({"app"});
    for (const auto& r : expected["inputSchema"]["required"]) {
      // g++ 12 reports an access past a temporary once it inlines this JSON comparison: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
      if (r != "tab") required.push_back(r);
#pragma GCC diagnostic pop
    }
    expected["inputSchema"]["required"] = required;
    Json form = tool;
    for (const char* declared : {"destructive", "effect", "effectByArguments", "readOnly", "names"})
      form.erase(declared);
    EXPECT_EQ(form, expected);
    EXPECT_EQ(tool.value("names", Json::object()), flagged_names(browser_flags, name == "readText" ? "read" : name));
    // Its declaration is its browser action's.
    const Json& flagged = entry(browser_flags, name == "readText" ? "read" : name);
    for (const char* declared : {"destructive", "effect", "readOnly"}) EXPECT_EQ(tool[declared], flagged[declared]);
    // This flag may be absent from a row, so a missing one counts as false. The three above are
    // indexed directly and must be present.
    EXPECT_EQ(tool.value("effectByArguments", false), flagged.value("effectByArguments", false));
  }
  EXPECT_EQ(entry(catalogue, "readText")["description"], entry(browser, "read")["description"]);
  // The loop above would follow a change in the browser catalogue without failing; these literal
  // lists would not.
  EXPECT_EQ(entry(catalogue, "type")["inputSchema"]["required"], Json::array({"app", "value"}));
  EXPECT_EQ(entry(catalogue, "eval")["inputSchema"]["required"], Json::array({"app", "expression"}));
  EXPECT_EQ(entry(catalogue, "click")["inputSchema"]["required"], Json::array({"app"}));
  // These four are fixed rows, at indexes 9 to 12, so the loop from 17 does not reach them. Their
  // descriptions must still equal the browser's.
  for (const char* same : {"back", "forward", "reload", "stop"}) {
    EXPECT_EQ(entry(catalogue, same)["description"], entry(browser, same)["description"]) << same;
  }
}

// Each web-app action declares what a call does, as the browser's rows do: reads are read-only (so "Any change"
// lets them run), signing out of an app cannot be undone, and a page tool is judged by its arguments.
TEST(WebAppsAgentTools, EveryActionDeclaresWhatACallDoes) {
  Json catalogue = webapps_agent_catalogue();
  for (const auto& e : catalogue) {
    SCOPED_TRACE(e["action"].dump());
    // Types are asserted before the values are compared, and a failure here ends the whole test.
    ASSERT_TRUE(e["effect"].is_string() && e["destructive"].is_boolean() && e["readOnly"].is_boolean());
    // Holds in both directions: a read must be read-only, and another effect, even view, must not
    // be.
    EXPECT_EQ(e["readOnly"], e["effect"] == "read");
  }
  struct Case {
    Json call;
    const char* effect;
    bool destructive;
  };
  // The same action can come out differently by its arguments: storage with op get is a read, with
  // op clear it is irreversible. Destructive is a separate answer from effect, as click is a
  // change and yet destructive.
  const std::vector<Case> cases = {
      {{{"action", "list"}}, "read", false},
      {{{"action", "catalog"}}, "read", false},
      {{{"action", "state"}, {"app", "a"}}, "read", false},
      {{{"action", "open"}, {"app", "a"}}, "view", false},
      {{{"action", "install"}, {"url", "https://a.test/"}}, "change", false},
      {{{"action", "clearData"}, {"app", "a"}}, "irreversible", true},
      {{{"action", "find"}, {"app", "a"}, {"query", "x"}}, "read", false},
      {{{"action", "storage"}, {"app", "a"}, {"op", "get"}, {"key", "k"}}, "read", false},
      {{{"action", "storage"}, {"app", "a"}, {"op", "clear"}}, "irreversible", true},
      {{{"action", "cookies"}, {"app", "a"}, {"op", "clear"}}, "irreversible", true},
      {{{"action", "console"}, {"app", "a"}, {"clear", true}}, "irreversible", true},
      {{{"action", "readText"}, {"app", "a"}}, "read", false},
      {{{"action", "click"}, {"app", "a"}, {"text", "Go"}}, "change", true},
  };
  for (const auto& c : cases) {
    auto declared = webapp_call_declaration(c.call);
    ASSERT_TRUE(declared) << c.call.dump() << ": " << declared.error();
    EXPECT_EQ((*declared)["effect"], c.effect) << c.call.dump();
    EXPECT_EQ((*declared)["destructive"], c.destructive) << c.call.dump();
  }
  // An unknown action gives an error, not a default declaration.
  EXPECT_FALSE(webapp_call_declaration(Json{{"action", "nope"}}));
}

TEST(WebAppsAgentTools, DerivationEdges) {
  EXPECT_FALSE(derive_webapp_page_tool("tabs"));
  // Derivation also works for home, which stands among the fixed rows and not among the page
  // tools.
  auto home = derive_webapp_page_tool("home");
  ASSERT_TRUE(home);
  EXPECT_EQ((*home)["action"], "home");
  EXPECT_EQ((*home)["inputSchema"]["required"], Json::array({"app", "url"}));
  // A browser entry that requires its tab among other names; one without a schema; a catalogue without it.
  Json browser = Json::array({Json{{"action", 7}},
                              Json{{"action", "click"},
                                   {"description", "d"},
                                   {"inputSchema",
                                    {{"type", "object"},
                                     {"properties", {{"tab", {{"type", "string"}}}, {"x", Json::object()}}},
                                     {"required", {"x", "tab", "y"}}}}},
                              Json{{"action", "eval"}, {"description", "e"}}});
  // The search must pass over the first row, whose action is the number 7, without failing on its
  // type.
  auto click = derive_webapp_page_tool("click", browser);
  ASSERT_TRUE(click);
  // From x, tab, y the tab is dropped, app goes to the front, and the others keep their order. The
  // name y stays although no property describes it.
  EXPECT_EQ((*click)["inputSchema"]["required"], Json::array({"app", "x", "y"}));
  // The two properties are x, which is kept, and app, which takes the place of tab.
  EXPECT_EQ((*click)["inputSchema"]["properties"].size(), 2u);
  // Three ways to fail: the row has no inputSchema, the action is not in the catalogue, and the
  // catalogue is an object instead of an array.
  EXPECT_FALSE(derive_webapp_page_tool("eval", browser));
  EXPECT_FALSE(derive_webapp_page_tool("hover", browser));
  EXPECT_FALSE(derive_webapp_page_tool("click", Json::object()));
}

}  // namespace
}  // namespace q7::webapps::agent
