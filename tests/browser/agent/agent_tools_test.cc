// The browser agent's tool catalogue: its frame (order, entry form, shared schemas) against the golden file,
// and the properties every entry keeps.
#include "browser/agent/agent_tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "browser/agent/action_table.h"
#include "browser/agent/actions.h"

namespace q7::browser {
namespace {

// The names of the agent's actions, in the table's order.
std::vector<std::string> agent_action_names() {
  std::vector<std::string> out;
  for (const auto& row : action_rows()) out.emplace_back(row.name);
  return out;
}

size_t characters(const std::string& text) {
  return std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

const Json& entry(const Json& catalogue, std::string_view name) {
  for (const auto& e : catalogue) {
    // g++ 12 reports an access past a temporary once it inlines this JSON comparison: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    if (e["action"] == name) return e;
#pragma GCC diagnostic pop
  }
  static const Json none;
  return none;
}

TEST(AgentTools, CatalogueEqualsTheGoldenFile) {
  std::ifstream in(Q7_TEST_DATA_DIR "/agent_tools.json");
  ASSERT_TRUE(in) << "golden file missing";
  std::stringstream text;
  text << in.rdbuf();
  auto golden = Json::parse(text.str());
  auto catalogue = agent_tool_catalogue();
  ASSERT_EQ(catalogue.size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(catalogue[i], golden[i]) << golden[i]["action"];
  // The written form: keys in byte order, so every entry begins with its action.
  EXPECT_TRUE(to_compact(catalogue[3]).starts_with(R"({"action":"open","description":)"));
  EXPECT_NE(to_compact(catalogue[0]).find(R"("inputSchema":{"properties":{},"required":[],"type":"object"})"),
            std::string::npos);
}

TEST(AgentTools, FrameOrderAndSharedSchemas) {
  auto catalogue = agent_tool_catalogue();
  ASSERT_EQ(catalogue.size(), 75u);
  EXPECT_EQ(catalogue.front()["action"], "tabs");
  EXPECT_EQ(catalogue[72]["action"], "historyDelete");
  EXPECT_EQ(catalogue[73]["action"], "duplicate");
  EXPECT_EQ(catalogue.back()["action"], "mute");
  // The same 75 names as the action records, in another order.
  std::vector<std::string> names, actions = agent_action_names();
  for (const auto& e : catalogue) names.push_back(e["action"]);
  std::ranges::sort(names);
  std::ranges::sort(actions);
  EXPECT_EQ(names, actions);

  std::function<void(const Json&)> only_text = [&](const Json& v) {
    EXPECT_TRUE(v.is_string() || v.is_array() || v.is_object()) << v;
    if (v.is_structured())
      for (const auto& item : v) only_text(item);
  };
  only_text(catalogue);
  for (const auto& e : catalogue) {
    const auto& schema = e["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_TRUE(schema["properties"].is_object());
    EXPECT_TRUE(schema["required"].is_array());
    for (const auto& r : schema["required"]) EXPECT_TRUE(schema["properties"].contains(r)) << e["action"] << r;
    EXPECT_EQ(to_compact(e).find("macOS"), std::string::npos) << e["action"];
  }

  const auto& click = entry(catalogue, "click")["inputSchema"]["properties"];
  EXPECT_EQ(click.size(), 13u);
  EXPECT_EQ(click["tab"], entry(catalogue, "close")["inputSchema"]["properties"]["tab"]);
  EXPECT_FALSE(click["input"].contains("type"));
  EXPECT_EQ(click["input"]["enum"], Json({"auto", "native", "dom"}));
  EXPECT_EQ(click["at"]["required"], Json({"x", "y"}));
  const auto& open_session = entry(catalogue, "open")["inputSchema"]["properties"]["session"];
  auto session = entry(catalogue, "clearData")["inputSchema"]["properties"]["session"];
  EXPECT_NE(open_session["description"], session["description"]);
  session["description"] = open_session["description"];
  EXPECT_EQ(session, open_session);
  EXPECT_FALSE(open_session["properties"]["kind"].contains("type"));
  const auto& drag = entry(catalogue, "drag")["inputSchema"]["properties"];
  EXPECT_EQ(drag["from"], drag["to"]);
  EXPECT_FALSE(drag["from"].contains("required"));
  EXPECT_EQ(entry(catalogue, "type")["inputSchema"]["properties"]["submit"], (Json{{"type", {"boolean", "string"}}}));
  EXPECT_EQ(entry(catalogue, "fill")["inputSchema"]["properties"].size(), 2u);
  EXPECT_EQ(entry(catalogue, "blocking")["inputSchema"]["properties"]["tab"], (Json{{"type", "string"}}));
  EXPECT_EQ(
      entry(catalogue, "keepAwake")["description"],
      "The tab's \"Keep this tab awake\": on, q7 never puts it to sleep; off, it may sleep again when hidden long "
      "or memory runs low.");

  // Texts the build keeps whole, by their lengths.
  const std::pair<const char*, size_t> lengths[] = {
      {"find", 185}, {"findInPage", 85}, {"viewport", 60}, {"snapshot", 166}, {"hover", 162}};
  for (const auto& [name, length] : lengths)
    EXPECT_EQ(characters(entry(catalogue, name)["description"]), length) << name;

  // Every build is a value of its own.
  auto again = agent_tool_catalogue();
  EXPECT_EQ(again, catalogue);
  catalogue[4]["inputSchema"]["properties"]["tab"]["type"] = "number";
  EXPECT_EQ(catalogue[5]["inputSchema"]["properties"]["tab"]["type"], "string");
  EXPECT_EQ(agent_tool_catalogue(), again);
}

TEST(AgentTools, EntryAndElementTargetBuilders) {
  EXPECT_EQ(agent_tool_entry("x", "d", Json::object(), {}),
            (Json{{"action", "x"},
                  {"description", "d"},
                  {"inputSchema", {{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}}}}));
  Json tab = {{"type", "string"}};
  auto props = element_target_properties(tab, Json{{"ref", {{"type", "number"}}}, {"role", {{"type", "string"}}}});
  EXPECT_EQ(props.size(), 6u);
  EXPECT_EQ(props["ref"], (Json{{"type", "number"}}));
  EXPECT_EQ(element_target_properties(tab, Json(3)).size(), 6u);
}

}  // namespace
}  // namespace q7::browser
