#include <gtest/gtest.h>

#include "sheet/sheet_view.h"

namespace q7::sheet {
namespace {

SheetView sample_view() { return SheetView{{"A", "B"}, "A", 3, {{"x", "\"q\"\n"}, {}}, 5, 2, true}; }

TEST(SheetWire, RequestRoundTripAndRefusals) {
  WorkerRequest request{"/dev/fd/3", "a.xlsx", std::nullopt, 1, 2, 3};
  auto text = request_to_json(request);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"path":"/dev/fd/3","label":"a.xlsx","sheet":null,"start_row":1,"max_rows":2,"max_cols":3})");
  EXPECT_EQ(request_from_json(*text), request);
  request.sheet = "Data";
  EXPECT_EQ(request_from_json(*request_to_json(request)), request);
  // `sheet` may be left out; unknown keys are skipped.
  EXPECT_TRUE(request_from_json(R"({"path":"/a","label":"a","start_row":0,"max_rows":1,"max_cols":1,"x":1})"));
  for (const char* bad : {"{}", "", R"({"path":"a","label":"a","start_row":0,"max_rows":1,"max_cols":1})",
                          R"({"path":"/a","label":"a","start_row":-1,"max_rows":1,"max_cols":1})",
                          R"({"path":"/a","label":"a","start_row":4294967296,"max_rows":1,"max_cols":1})",
                          R"({"path":"/a","label":"a","max_rows":1,"max_cols":1})",
                          R"({"path":"/a","label":"a","sheet":1,"start_row":0,"max_rows":1,"max_cols":1})"}) {
    EXPECT_FALSE(request_from_json(bad)) << bad;
  }
  request.path = "/bad\xff";
  EXPECT_FALSE(request_to_json(request));
}

TEST(SheetWire, ReplyLineIsFoundAmongNoise) {
  auto line = reply_line(sample_view());
  EXPECT_TRUE(line.starts_with("\n@@Q7-SHEET-v1@@{\"Ok\":{\"sheets\":[\"A\",\"B\"],\"sheet\":\"A\",\"startRow\":3,"));
  EXPECT_TRUE(line.ends_with("}\n"));
  auto parsed = parse_worker_output("noise without line feed" + line);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ(**parsed, sample_view());

  // A line with the marker in its middle is not the reply; the first line that begins with it is.
  auto later = parse_worker_output("x@@Q7-SHEET-v1@@{\"Err\":\"no\"}\r\n@@Q7-SHEET-v1@@ {\"Err\":\"yes\"} \r\n");
  ASSERT_TRUE(later && !*later);
  EXPECT_EQ(later->error(), "yes");

  for (const char* bad :
       {"", "@@Q7-SHEET-v1@", "x@@Q7-SHEET-v1@@{\"Err\":\"no\"}\n", "\n@@Q7-SHEET-v1@@{\"Err\":\"a\"} x\n",
        "\n@@Q7-SHEET-v1@@{\"Err\":1}\n", "\n@@Q7-SHEET-v1@@{\"Err\":\"a\",\"Ok\":null}\n",
        "\n@@Q7-SHEET-v1@@{\"Ok\":{\"sheets\":[]}}\n", "\xff\n@@Q7-SHEET-v1@@{\"Err\":\"a\"}\n"}) {
    EXPECT_FALSE(parse_worker_output(bad)) << bad;
  }
  // Unknown keys of the view are skipped.
  auto extra = parse_worker_output(
      "\n@@Q7-SHEET-v1@@{\"Ok\":{\"sheets\":[],\"sheet\":\"\",\"startRow\":0,\"rows\":[],\"totalRows\":0,"
      "\"totalCols\":0,\"hasMore\":false,\"more\":1}}\n");
  EXPECT_TRUE(extra && *extra);
}

}  // namespace
}  // namespace q7::sheet
