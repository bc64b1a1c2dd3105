/*
 * Checks how a live tab becomes a saved record and then JSON. The first test sends a table of tab
 * states through snapshot_tab_state and looks only at the agent flag that comes out. The second
 * follows one tab from LiveTabView through the record to tab_state_json, covering copied values,
 * member order, absent members and the favicon's size limit.
 */
#include "fs/tab_state.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(TabState, AgentRuleTable) {
  using enum TabAgentState;
  // For an active agent only the two activity numbers count: 1 then 2 gives true, while 2, 2 and
  // 3, 1 give false even when the tab was opened by "agent".
  struct Case {
    TabAgentState agent;
    std::string opened_by;
    bool mark;
    uint64_t first, second;
    bool expected;
  } cases[] = {
      {kPaused, "agent", true, 0, 5, false},                                         // paused wins
      {kActive, "user", false, 1, 2, true},                                          // active, first below second
      {kActive, "user", false, 2, 2, false},  {kNone, "agent", false, 0, 0, true},   // agent-opened, never used
      {kNone, "agent", false, 1, 0, false},   {kNone, "user", true, 0, 0, true},     // marked by the browser
      {kActive, "agent", false, 3, 1, false}, {kNone, "Agent", false, 0, 0, false},  // exactly "agent"
      {kNone, "", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    LiveTabView tab;
    tab.agent = c.agent;
    tab.opened_by = c.opened_by;
    tab.agent_mark = c.mark;
    tab.first_activity = c.first;
    tab.second_activity = c.second;
    EXPECT_EQ(snapshot_tab_state(tab, 1).agent, c.expected) << c.opened_by << c.first << c.second;
  }
}

TEST(TabState, RecordCopiesTheTabAndBoundsTheFavicon) {
  LiveTabView tab{"t1",
                  "https://e.com/",
                  "E",
                  std::string(kSavedFaviconLimit, 'f'),
                  Json{{"kind", "project"}, {"root", "/p"}},
                  TabAgentState::kNone,
                  "user",
                  0,
                  0,
                  false};
  auto record = snapshot_tab_state(tab, 1700000000000);
  // Changing the live tab after the snapshot shows that the record holds its own title.
  tab.title = "changed";
  EXPECT_EQ(record.title, "E");
  EXPECT_EQ(record.favicon->size(), kSavedFaviconLimit);
  auto json = tab_state_json(record);
  EXPECT_EQ(to_compact(json).substr(0, 40), R"({"id":"t1","url":"https://e.com/","title)");
  EXPECT_EQ(json["session"], (OrderedJson{{"kind", "project"}, {"root", "/p"}}));
  EXPECT_EQ(json["savedAt"], 1700000000000u);
  EXPECT_EQ(json["pinned"], false);
  EXPECT_FALSE(json.contains("closedAt"));

  // One byte over the limit drops the favicon altogether instead of cutting it.
  tab.favicon = std::string(kSavedFaviconLimit + 1, 'f');
  auto without = tab_state_json(snapshot_tab_state(tab, 2));
  EXPECT_FALSE(without.contains("favicon"));
}

}  // namespace
}  // namespace q7
