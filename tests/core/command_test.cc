#include "core/command.h"

#include <gtest/gtest.h>

#include "core/written_answer.h"

namespace q7 {
namespace {

TEST(ArgReader, ShellTextsForMissingAndMistypedArguments) {
  Json args = {{"key", nullptr}, {"cols", -1}, {"extra", true}};
  {
    ArgReader a("notify_user", args);
    a.optional<std::string>("key");  // null counts as absent
    a.required<std::string>("body");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(),
              "invalid args `body` for command `notify_user`: command notify_user missing required key body");
  }
  {
    ArgReader a("pty_resize", args);
    a.required<uint16_t>("cols");
    EXPECT_EQ(
        a.error(),
        "invalid args `cols` for command `pty_resize`: invalid type: number, expected an unsigned 16-bit integer");
  }
  {
    Json small{{"n", 3}};
    ArgReader a("x", small);
    EXPECT_EQ(a.required<uint16_t>("n"), 3);
    EXPECT_TRUE(a.ok());
  }
  EXPECT_EQ(command_not_found("git_nope"), "Command git_nope not found");
}

TEST(Answers, AWrittenAnswerGoesOutAsWritten) {
  const std::string text = R"({"z":1,"a":["é\n",{"b":null}],"t":false})";
  OrderedJson written = written_answer(text);
  EXPECT_EQ(answer_to_text(written), text);
  OrderedJson plain = {{"z", 1}};
  EXPECT_EQ(answer_to_text(plain), R"({"z":1})");
  // Bytes that are no written answer still go out as a value.
  OrderedJson other = OrderedJson::binary({1, 2});
  EXPECT_EQ(answer_to_text(other), to_compact(other));
}

}  // namespace
}  // namespace q7
