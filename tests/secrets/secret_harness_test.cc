// The secret commands through the real q7-harness: registered, answered, announced, and never echoing a value.
#include <gtest/gtest.h>

#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;

TEST(SecretHarness, SetListAndCheckPathsThroughTheRouter) {
  test::TempDir dir;
  test::write_text(dir / ".ssh/id_rsa", "k");
  const std::string value = "sk-harness-never-shown";
  auto run = test::run_harness(
      {
          R"({"id":1,"cmd":"secret_set","args":{"provider":"voice.openai","value":"  )" + value + R"(  "}})",
          R"({"id":2,"cmd":"secret_list","args":{}})",
          R"({"id":3,"cmd":"secret_set","args":{"provider":"oauth.github","value":"x"}})",
          R"({"id":4,"cmd":"fs_secret_stores","args":{"paths":[")" + (dir / ".ssh/id_rsa").string() +
              R"(","/tmp/x"],"deep":[")" + dir.path().string() + R"("]}})",
          R"({"id":5,"cmd":"secret_set","args":{"provider":"voice.openai","value":null}})",
          R"({"id":6,"cmd":"secret_list","args":{}})",
      },
      {{"Q7_SECRETS_BACKEND", "file"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(test::answer_of(run, 1)->at("ok"), nullptr);
  EXPECT_EQ(test::answer_of(run, 2)->at("ok"), json::array({"voice.openai"}));
  EXPECT_EQ(test::answer_of(run, 3)->at("err"), "invalid provider id: oauth.github");
  auto checked = test::answer_of(run, 4)->at("ok");
  ASSERT_EQ(checked.size(), 3u);
  EXPECT_TRUE(checked[0].is_string());
  EXPECT_TRUE(checked[1].is_null());
  EXPECT_TRUE(checked[2].get<std::string>().find(" holds ") != std::string::npos);
  EXPECT_EQ(test::answer_of(run, 6)->at("ok"), json::array());
  EXPECT_EQ(test::events_named(run, "secrets:changed").size(), 2u);
  for (const auto& line : run.lines) EXPECT_EQ(line.dump().find(value), std::string::npos) << line.dump();
  EXPECT_EQ(run.err.find(value), std::string::npos) << run.err;
}

}  // namespace
}  // namespace q7
