#include "browser/agent/agent_ops.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

TEST(AgentOps, MarksMovedIntoTheViewportKeepWhatStaysVisible) {
  Json marks = Json::parse(R"([
    {"ref":"e1","box":[10,10,20,20]},
    {"ref":"e2","box":[10,10,20]},
    {"ref":"e3","box":[-30,5,20,10]},
    {"ref":"e4","box":[790,5,20,10]},
    {"ref":"e5","box":[1.5,"x",2.5,3,4]},
    "e6",
    {"ref":"e7"},
    {"ref":"e8","box":[5,595,10,10]}
  ])");
  EXPECT_EQ(offset_marks_into_view(marks, 0, 0, 800, 600),
            Json::parse(R"([{"ref":"e1","box":[10,10,20,20]},{"ref":"e4","box":[790,5,20,10]},)"
                        R"({"ref":"e5","box":[2,3,3,4]},{"ref":"e8","box":[5,595,10,10]}])"));
  // Moved 15 right and 10 down: the mark left of the page comes into view, those at the edges go.
  EXPECT_EQ(offset_marks_into_view(marks, 15, 10, 800, 600),
            Json::parse(R"([{"ref":"e1","box":[25,20,20,20]},{"ref":"e3","box":[-15,15,20,10]},)"
                        R"({"ref":"e5","box":[17,13,3,4]}])"));
  // An unknown viewport cuts nothing on the right or at the bottom.
  EXPECT_EQ(offset_marks_into_view(marks, 20, 0, 0, 0).size(), 5u);
  EXPECT_EQ(offset_marks_into_view(marks, -0.5, 0, 0, 0)[0]["box"][0], 10.0);  // 9.5 rounds away from zero
  EXPECT_EQ(offset_marks_into_view(Json::object(), 0, 0, 0, 0), Json::array());
}

// A frame's marks reach the page through each iframe on the way: moved by its origin, and dropped where the
// iframe does not show them (scrolled out of its parent's view, or the frame wholly out of view).
TEST(AgentOps, FrameMarksAreCarriedUpThroughEachIframe) {
  Json marks = Json::parse(R"([{"ref":"f2e1","box":[10,10,20,20]},{"ref":"f2e2","box":[10,300,20,20]},
                               {"ref":"f2e3","box":[-40,0,20,20]}])");
  // The deep iframe shows its frame at (32, 52) of the outer frame, 300 x 150 of it in view there; the outer
  // iframe at (8.5, 100) of the page, cut at the page's bottom 80 px further down.
  std::vector<FramePlace> places = {{.x = 32, .y = 52, .left = 30, .top = 50, .width = 304, .height = 154},
                                    {.x = 8.5, .y = 100, .left = 8, .top = 98, .width = 600, .height = 80}};
  EXPECT_EQ(carry_marks_up(marks, places), Json::parse(R"([{"ref":"f2e1","box":[51,162,20,20]}])"));
  EXPECT_EQ(carry_marks_up(marks, {places[0]}), Json::parse(R"([{"ref":"f2e1","box":[42,62,20,20]}])"));
  EXPECT_EQ(carry_marks_up(marks, {}), marks);
  EXPECT_EQ(carry_marks_up(marks, {{.x = 5, .y = 5, .left = 0, .top = 0, .width = 0, .height = 0}}), Json::array());
}

TEST(AgentOps, ListItemsAreTrimmedLowerCasedAndNeverEmpty) {
  EXPECT_EQ(lower_list_items(" , WARN,, info "), (std::vector<std::string>{"warn", "info"}));
  EXPECT_EQ(lower_list_items("Error, warn"), (std::vector<std::string>{"error", "warn"}));
  EXPECT_TRUE(lower_list_items("").empty());
  EXPECT_TRUE(lower_list_items(" ,\t,").empty());
  EXPECT_EQ(lower_list_items("Ünï"), std::vector<std::string>{"Ünï"});  // only ASCII letters change
}

}  // namespace
}  // namespace q7::browser
