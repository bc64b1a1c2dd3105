#include "browser/agent_ops.h"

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

TEST(AgentOps, ListItemsAreTrimmedLowerCasedAndNeverEmpty) {
  EXPECT_EQ(lower_list_items(" , WARN,, info "), (std::vector<std::string>{"warn", "info"}));
  EXPECT_EQ(lower_list_items("Error, warn"), (std::vector<std::string>{"error", "warn"}));
  EXPECT_TRUE(lower_list_items("").empty());
  EXPECT_TRUE(lower_list_items(" ,\t,").empty());
  EXPECT_EQ(lower_list_items("Ünï"), std::vector<std::string>{"Ünï"});  // only ASCII letters change
}

}  // namespace
}  // namespace q7::browser
