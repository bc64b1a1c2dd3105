/*
 * Round-trips one nested member through JSON text and compares the results byte for byte. Each
 * table row splices the member into `before`, expects `after`, then cuts it from that result and
 * expects `cut`. Separate checks cover handwritten cuts and documents that the splice refuses.
 */
#include "agents/json_splice.h"

#include <gtest/gtest.h>

namespace q7::agents {
namespace {

TEST(JsonSplice, SetTouchesOnlyTheMemberAndCutPutsTheTextBack) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // with t.q7 = {"a":[1]}
    std::string cut;    // `after` without t.q7
  };
  // `cut` can differ from `before`. In the second row `t` starts as {} and is the last member, so
  // cutting q7 also takes `t` and the comma after [true].
  const Case cases[] = {
      {"replaced in place", "{\n  \"t\": {\n    \"q7\": 1,\n    \"x\": [1, 2]\n  }\n}\n",
       "{\n  \"t\": {\n    \"q7\": {\n      \"a\": [\n        1\n      ]\n    },\n    \"x\": [1, 2]\n  }\n}\n",
       "{\n  \"t\": {\n    \"x\": [1, 2]\n  }\n}\n"},
      {"empty table of a file on several lines", "{\n  \"k\": [true],\n  \"t\": {}\n}",
       "{\n  \"k\": [true],\n  \"t\": {\n    \"q7\": {\n      \"a\": [\n        1\n      ]\n    }\n  }\n}",
       "{\n  \"k\": [true]\n}"},
      {"line ends of the file", "{\r\n  \"t\": {\r\n    \"o\": 1\r\n  }\r\n}\r\n",
       "{\r\n  \"t\": {\r\n    \"o\": 1,\r\n    \"q7\": {\r\n      \"a\": [\r\n        1\r\n      ]\r\n    }\r\n  "
       "}\r\n}\r\n",
       "{\r\n  \"t\": {\r\n    \"o\": 1\r\n  }\r\n}\r\n"},
      {"table added to a one-line file", R"({"k":"v"})", R"({"k":"v","t":{"q7":{"a":[1]}}})", R"({"k":"v"})"},
      {"strings with braces and escapes", "{\"s\": \"}\\\"{\", \"t\": {\"o\": \"]\"}}",
       "{\"s\": \"}\\\"{\", \"t\": {\"o\": \"]\", \"q7\": {\"a\":[1]}}}", "{\"s\": \"}\\\"{\", \"t\": {\"o\": \"]\"}}"},
  };
  for (const Case& c : cases) {
    auto set = splice_json_member(c.before, "t", "q7", R"({"a":[1]})", JsonIndent{});
    ASSERT_TRUE(set) << c.name;
    EXPECT_EQ(*set, c.after) << c.name;
    EXPECT_EQ(cut_json_member(*set, "t", "q7"), c.cut) << c.name << ": a table left empty goes too";
  }
  EXPECT_EQ(cut_json_member("{\"a\": 1, \"t\": {\"q7\": 2}}", "t", "q7"), "{\"a\": 1}") << "an emptied table goes";
  EXPECT_EQ(cut_json_member("{\"t\": {\"q7\": 2}, \"a\": 1}", "t", "q7"), "{\"a\": 1}");
  // Nothing is cut here, so a table that was already empty stays.
  EXPECT_EQ(cut_json_member("{\"t\": {}}", "t", "q7"), "{\"t\": {}}");
  // Neither an array root nor a number under `t` can hold the member, so the splice gives no text.
  EXPECT_FALSE(splice_json_member("[1]", "t", "q7", "1", JsonIndent{}));
  EXPECT_FALSE(splice_json_member("{\"t\": 3}", "t", "q7", "1", JsonIndent{}));
}

}  // namespace
}  // namespace q7::agents
