// The update commands through the real q7-harness: a build from source never updates itself.
#include <gtest/gtest.h>

#include "support/harness_client.h"

namespace q7 {
namespace {

// Sends six requests in one run and finds each answer by its id. Failures must come back as `err`
// answers while the process itself still exits with 0.
TEST(UpdatesHarness, BuildFromSourceIsInactiveAndCommandsAnswer) {
  auto run = test::run_harness({
      R"({"id":1,"cmd":"updates_status","args":{}})",
      R"({"id":2,"cmd":"updates_check","args":{}})",
      R"({"id":3,"cmd":"updates_install","args":{"force":false}})",
      R"({"id":4,"cmd":"updates_install","args":{"force":true,"whenIdle":false}})",
      R"({"id":5,"cmd":"updates_move_to_applications","args":{}})",
      R"({"id":6,"cmd":"updates_nope","args":{}})",
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The status goes out in its declared order: `version` first, `needsMove` last.
  EXPECT_NE(run.out.find(R"({"id":1,"ok":{"version":"1.1.3","active":false,"inactiveReason":)"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"("needsMove":false}})"), std::string::npos) << run.out;
  // From here on the answers are read as parsed values; the searches above use the raw output
  // because they check the order of keys.
  auto status = test::answer_of(run, 1)->at("ok");
  EXPECT_EQ(status["version"], "1.1.3");
  EXPECT_EQ(status["active"], false);
  EXPECT_EQ(status["inactiveReason"], "not running from an installed app");
  EXPECT_EQ(status["phase"], "idle");
  // The check command is answered with a status rather than an error, and lastCheck stays null
  // because no check was made.
  EXPECT_EQ(test::answer_of(run, 2)->at("ok")["lastCheck"], nullptr);
  EXPECT_EQ(
      test::answer_of(run, 3)->at("err"),
      "invalid args `whenIdle` for command `updates_install`: command updates_install missing required key whenIdle");
  // Force gets past the busy question, so the answer comes from the install step, which has no
  // package.
  EXPECT_EQ(test::answer_of(run, 4)->at("err"), "no update is ready");
  EXPECT_EQ(test::answer_of(run, 5)->at("err"), "not available in this version of q7");
  EXPECT_EQ(test::answer_of(run, 6)->at("err"), "Command updates_nope not found");
  // None of the six commands may announce a state change in an inactive copy.
  EXPECT_TRUE(test::events_named(run, "updates:state").empty());
}

}  // namespace
}  // namespace q7
