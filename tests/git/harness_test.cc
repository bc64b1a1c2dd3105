// The git commands through the real router in q7-harness.
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7::git {
namespace {

using nlohmann::json;

// Sends a batch of requests to a separate harness process and checks the answers by request id.
// The order matters, because each request works on what the earlier ones left behind: open, init,
// stage, then status.
TEST(GitThroughHarness, InitStatusAndOperation) {
  test::hermetic_git();
  q7::test::TempDir project;
  std::string root = project.path().string();
  q7::test::write_text(project / "a.txt", "hello\n");
  // args is taken by value, so adding the root changes only this request.
  auto call = [&](int id, const char* cmd, json args) {
    args["root"] = root;
    return json{{"id", id}, {"win", "main"}, {"cmd", cmd}, {"args", args}}.dump();
  };
  auto run = q7::test::run_harness({
      json{{"id", 1}, {"win", "main"}, {"cmd", "project_open"}, {"args", {{"path", root}}}}.dump(),
      call(2, "git_init", {{"path", ""}}),
      call(3, "git_op", {{"repo", ""}, {"op", {{"op", "stage"}, {"paths", json::array()}}}}),
      call(4, "git_status", {{"repo", ""}}),
      call(5, "git_op", {{"repo", ""}, {"op", {{"op", "Stage"}}}}),
      call(6, "git_log", {{"repo", ""}, {"rev", "-n1"}}),
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(q7::test::answer_of(run, 2)->value("ok", json()), "") << q7::test::answer_of(run, 2)->dump();
  auto status = q7::test::answer_of(run, 4)->value("ok", json());
  EXPECT_EQ(status["branch"], "main");
  // Nothing has been committed yet: the branch has a name but no commit id.
  EXPECT_TRUE(status["oid"].is_null());
  ASSERT_EQ(status["files"].size(), 1u);
  // The stage request gave an empty list of paths, which stands for every change, so the untracked
  // a.txt is now added.
  EXPECT_EQ(status["files"][0]["x"], "A");
  EXPECT_TRUE(q7::test::answer_of(run, 5)->value("err", "").starts_with(
      "invalid args `op` for command `git_op`: unknown variant `Stage`"));
  EXPECT_EQ(q7::test::answer_of(run, 6)->value("err", ""), "invalid revision: -n1");
}

}  // namespace
}  // namespace q7::git
