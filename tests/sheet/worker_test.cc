// The real worker from outside: q7-desktop started with the worker switch.
#include <gtest/gtest.h>

#include "sheet/parent.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::sheet {
namespace {

ProcessOutput run_worker(const std::vector<std::string>& args, const std::string& input) {
  ProcessSpec spec;
  spec.argv = {test::desktop_binary().string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_data = input;
  spec.timeout = std::chrono::seconds(60);
  auto out = run_process(spec);
  EXPECT_TRUE(out);
  return out ? *out : ProcessOutput{};
}

std::string data(const std::string& name) { return std::string(Q7_SHEET_DATA) + "/" + name; }

TEST(SheetWorker, AnswersOneReplyLine) {
  auto invalid = run_worker({"--q7-sheet-worker", "1"}, "{}");
  EXPECT_EQ(invalid.exit_code, 0);
  EXPECT_EQ(invalid.out, "\n@@Q7-SHEET-v1@@{\"Err\":\"invalid spreadsheet request\"}\n");

  for (int code : {2}) {
    auto refused = run_worker({"--q7-sheet-worker", "2"}, "{}");
    EXPECT_EQ(refused.exit_code, code);
    EXPECT_EQ(refused.out, "");
  }
  // A request over 64 KiB is cut and so invalid.
  auto huge = run_worker({"--q7-sheet-worker", "1"}, std::string(70000, ' ') + "{}");
  EXPECT_EQ(huge.out, "\n@@Q7-SHEET-v1@@{\"Err\":\"invalid spreadsheet request\"}\n");
}

TEST(SheetWorker, ReadsAndRefusesThroughTheRealParent) {
  WorkerLaunch launch{test::desktop_binary()};
  std::atomic<bool> cancel{false};
  WorkerRequest request{data("golden.xlsx"), "g.xlsx", std::nullopt, 5, 1, 3};
  auto view = sheet_worker_run(request, cancel, launch);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{"alpha", "alpha", "2"}}));
  EXPECT_TRUE(view->has_more);

  const std::pair<std::optional<std::string>, std::string> refusals[] = {
      {"Data", "g.xlsx has no sheet named \"Data\""},
      {"values", "g.xlsx has no sheet named \"values\""},
  };
  for (const auto& [sheet, text] : refusals) {
    request.sheet = sheet;
    auto refused = sheet_worker_run(request, cancel, launch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), text);
  }
  request = WorkerRequest{data("missing.xlsx"), "m.xlsx", std::nullopt, 0, 1, 1};
  EXPECT_EQ(sheet_worker_run(request, cancel, launch).error(), "cannot read m.xlsx");
  request.path = data("");
  EXPECT_EQ(sheet_worker_run(request, cancel, launch).error(), "cannot read m.xlsx");
  request.path = data("entity_bomb.xlsx");
  EXPECT_TRUE(sheet_worker_run(request, cancel, launch).error().starts_with("m.xlsx is not a readable spreadsheet"));
}

}  // namespace
}  // namespace q7::sheet
