// Dropped files through q7-harness: the drop control line grants paths to one window, for ten minutes.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Builds one command for the harness: `win` is the window that sends it, and `id` is repeated in
// the answer so that it can be found later.
std::string line(int id, const std::string& win, const std::string& cmd, const json& args) {
  return json{{"id", id}, {"win", win}, {"cmd", cmd}, {"args", args}}.dump();
}

TEST(DropsHarness, GrantsBelongToTheWindowAndExpire) {
  test::TempDir dir;
  // Resolved first because the answers are compared as path text, and a symlink in the temp
  // folder's own path could make them differ.
  fs::path base = fs::canonical(dir.path()) / "w";
  fs::path proj = base / "proj";
  test::write_text(base / "out/o.txt", "dropped");
  test::write_text(proj / "README", "r");
  // The link is what gets dropped, while the import names the file by its real path. Id 6 can only
  // succeed if the grant covers the link's target and the files below it.
  fs::create_symlink(base / "out", base / "out-link");
  std::string out = (base / "out/o.txt").string();
  // Ids 5, 6 and 11 send these same arguments, so only the window and the time can change the
  // outcome.
  json import_args = {{"root", proj.string()}, {"dir", "in"}, {"sources", {out}}};

  // The lines depend on their order. Id 5 comes from w2 after a drop on main, id 11 follows a
  // clock step of 600000 ms, which is ten minutes, and id 16 follows the closing and reopening of
  // w2.
  auto run = test::run_harness({
      line(1, "main", "project_open", {{"path", proj.string()}}),
      json{{"id", 2}, {"ctl", "open_window"}, {"label", "w2"}}.dump(),
      line(3, "w2", "project_open", {{"path", proj.string()}}),
      json{{"id", 4}, {"ctl", "drop"}, {"win", "main"}, {"paths", {(base / "out-link").string()}}}.dump(),
      line(5, "w2", "fs_import", import_args),
      line(6, "main", "fs_import", import_args),
      line(7, "main", "drop_open_target", {{"path", out}}),
      line(8, "w2", "drop_open_target", {{"path", (proj / "README").string()}}),
      line(9, "main", "drop_stash_paths", {{"sources", {out}}}),
      json{{"id", 10}, {"ctl", "advance_clock"}, {"ms", 600000}}.dump(),
      line(11, "main", "fs_import", import_args),
      // A closed window's grants end with it, even for a new window under the same label.
      json{{"id", 12}, {"ctl", "drop"}, {"win", "w2"}, {"paths", {out}}}.dump(),
      line(13, "w2", "drop_stash_paths", {{"sources", {out}}}),
      json{{"id", 14}, {"ctl", "close_window"}, {"label", "w2"}}.dump(),
      json{{"id", 15}, {"ctl", "open_window"}, {"label", "w2"}}.dump(),
      line(16, "w2", "drop_stash_paths", {{"sources", {out}}}),
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A missing answer turns into the text "null", so the comparison fails with a readable message.
  auto answer = [&](int id) { return test::answer_of(run, id).value_or(json{}).dump(); };
  EXPECT_EQ(answer(5), json({{"id", 5}, {"err", out + " was not dropped onto this window"}}).dump());
  EXPECT_EQ(answer(6), R"({"id":6,"ok":["in/o.txt"]})");
  EXPECT_EQ(test::read_text(proj / "in/o.txt"), "dropped");
  EXPECT_EQ(answer(7), json({{"id", 7},
                             {"ok",
                              {{"gitRoot", nullptr},
                               {"rel", nullptr},
                               {"parent", (base / "out").string()},
                               {"parentOpenable", true},
                               {"selfOpenable", false}}}})
                           .dump());
  // Nothing had been dropped on w2 by then, but README lies in the project that w2 opened with id
  // 3.
  EXPECT_EQ(test::answer_of(run, 8)->at("ok")["parent"], proj.string());
  auto stashed = test::answer_of(run, 9)->at("ok");
  ASSERT_EQ(stashed.size(), 1u) << answer(9);
  // The answer gives a path whose file has the dropped content.
  EXPECT_EQ(test::read_text(stashed[0].get<std::string>()), "dropped");
  EXPECT_EQ(answer(11), json({{"id", 11}, {"err", out + " was not dropped onto this window"}}).dump());
  // Shows that the grant held before w2 was closed. The clock does not step again before id 16, so
  // that refusal comes from the closing and not from expiry.
  EXPECT_TRUE(test::answer_of(run, 13)->contains("ok")) << answer(13);
  EXPECT_EQ(answer(16), json({{"id", 16}, {"err", out + " was not dropped onto this window"}}).dump());
  // Each drop tells its own window the paths, for the page to hand back.
  auto told = test::events_named(run, "files:dropped");
  // One event for each of the two drop lines, ids 4 and 12. The first carries the link's path as
  // it was dropped, not its target.
  ASSERT_EQ(told.size(), 2u) << run.out;
  EXPECT_EQ(
      told[0],
      (json{{"event", "files:dropped"}, {"win", "main"}, {"payload", {{"paths", {(base / "out-link").string()}}}}}));
  EXPECT_EQ(told[1]["win"], "w2");
}

}  // namespace
}  // namespace q7
