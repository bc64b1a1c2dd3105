// fs_read_sheet and sheet_cancel: the command table with child programs in place of the worker, and the real
// worker through q7-harness.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/command.h"
#include "project/app_state.h"
#include "sheet/sheet_commands.h"
#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

class NullSink final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

struct Fixture {
  fs::path root = fs::canonical(test::sandbox_dir());
  AppState state;
  std::shared_ptr<sheet::SheetReads> reads = std::make_shared<sheet::SheetReads>();
  CommandTable table;

  explicit Fixture(const std::string& script) {
    fs::create_directories(root / "p");
    root /= "p";
    test::write_text(root / "book.xlsx", "bytes");
    state.register_project_window(root, "main");
    table = sheet_commands(state, reads, sheet::WorkerLaunch{"/bin/sh", {"-c", script}});
  }
  CommandResult call(const std::string& name, const Json& args, const std::string& window = "main") {
    CallContext ctx{window, std::make_shared<NullSink>(), {}};
    for (const auto& c : table) {
      if (c.name == name) return c.body(ctx, args);
    }
    return std::unexpected("no command");
  }
  std::future<CommandResult> read_async(const std::string& request_id) {
    Json args = {{"root", root.string()}, {"path", "book.xlsx"}, {"requestId", request_id}};
    return std::async(std::launch::async, [this, args] { return call("fs_read_sheet", args); });
  }
  void wait_for_load(int taken, uint64_t waiting) {
    while (reads->gate().load() != std::pair<int, uint64_t>{taken, waiting}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

const std::string kMalformedPreview = "book.xlsx: too large or malformed to preview — open it in its app";

TEST(SheetCommands, GateCancelAndWindows) {
  auto starts = fs::canonical(test::sandbox_dir()) / "starts";
  // Each child notes its start, waits for a release file, then answers.
  auto release = fs::canonical(test::sandbox_dir()) / "release";
  Fixture f("echo x >> " + starts.string() + "; while [ ! -e " + release.string() +
            " ]; do sleep 0.02; done; printf '\\n@@Q7-SHEET-v1@@{\"Err\":\"done\"}\\n'");
  auto first = f.read_async("r1");
  auto second = f.read_async("r2");
  f.wait_for_load(2, 0);
  // Both children have run their first line (a busy machine can start a child well after it is counted).
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       test::read_text(starts) != "x\nx\n" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto third = f.read_async("r3");
  f.wait_for_load(2, 1);  // the third waits at the gate

  // Cancels from another window, or without a matching id, stop nothing; they answer null.
  EXPECT_EQ(f.call("sheet_cancel", {{"requestId", "r2"}}, "w2").value(), nullptr);
  EXPECT_EQ(f.call("sheet_cancel", {{"requestId", "nope"}}).value(), nullptr);
  EXPECT_FALSE(f.call("sheet_cancel", Json::object()));
  // The waiting read is cancelled: it answers "cancelled" once it gets a place, and no child starts for it.
  EXPECT_EQ(f.call("sheet_cancel", {{"requestId", "r3"}}).value(), nullptr);
  // The running one is stopped.
  EXPECT_EQ(f.call("sheet_cancel", {{"requestId", "r1"}}).value(), nullptr);
  EXPECT_EQ(first.get().error(), kMalformedPreview);
  EXPECT_EQ(third.get().error(), "cancelled");
  test::write_text(release, "");
  EXPECT_EQ(second.get().error(), "done");
  EXPECT_EQ(test::read_text(starts), "x\nx\n");
  EXPECT_EQ(f.reads->registered(), 0u);

  // An empty request id cannot be cancelled.
  auto plain = f.read_async("");
  EXPECT_EQ(plain.get().error(), "done");
  EXPECT_EQ(f.call("fs_read_sheet", {{"root", "/not/open"}, {"path", "book.xlsx"}}).error(),
            "project not open: /not/open");
}

// The real worker: q7-harness starts itself for each read.
TEST(SheetCommands, ThroughTheHarness) {
  auto root = fs::canonical(test::sandbox_dir()) / "proj";
  fs::create_directories(root);
  fs::copy_file(std::string(Q7_SHEET_DATA) + "/wide.xlsx", root / "wide.xlsx");
  fs::copy_file(std::string(Q7_SHEET_DATA) + "/golden.ods", root / "golden.ods");
  fs::copy_file(std::string(Q7_SHEET_DATA) + "/golden.ods", root / "caf\xE9.ods");  // a name that is not UTF-8
  { std::ofstream(root / "big.xlsx"); }
  fs::resize_file(root / "big.xlsx", 52428801);
  std::string r = root.string();
  auto run = test::run_harness({
      R"({"id":1,"cmd":"project_open","args":{"path":")" + r + R"("}})",
      R"({"id":2,"cmd":"fs_read_sheet","args":{"root":")" + r + R"(","path":"wide.xlsx"}})",
      R"({"id":3,"cmd":"fs_read_sheet","args":{"root":")" + r + R"(","path":"wide.xlsx","maxCols":1000}})",
      R"({"id":4,"cmd":"fs_read_sheet","args":{"root":")" + r + R"(","path":"big.xlsx"}})",
      R"({"id":5,"cmd":"fs_read_sheet","args":{"root":")" + r + R"(","path":"golden.ods","sheet":"Data"}})",
      R"({"id":6,"cmd":"fs_read_sheet","args":{"root":")" + r +
          R"(","path":"golden.ods","startRow":5,"maxRows":1,"maxCols":2}})",
      R"({"id":7,"cmd":"fs_read_sheet","args":{"root":")" + r +
          R"(","path":{"raw":"caf%E9.ods"},"startRow":5,"maxRows":1,"maxCols":2}})",
      R"({"id":8,"cmd":"fs_read_sheet","args":{"root":")" + r + R"(","path":{"raw":"caf%E9.ods"},"sheet":"Data"}})",
  });
  auto defaults = test::answer_of(run, 2);
  ASSERT_TRUE(defaults && defaults->contains("ok")) << run.out << run.err;
  const auto& view = (*defaults)["ok"];
  EXPECT_EQ(view["rows"].size(), 10000u);
  EXPECT_EQ(view["rows"][0].size(), 200u);
  EXPECT_EQ(view["totalRows"], 10001);
  EXPECT_EQ(view["totalCols"], 601);
  EXPECT_EQ(view["hasMore"], true);
  auto wide = test::answer_of(run, 3);
  ASSERT_TRUE(wide && wide->contains("ok"));
  EXPECT_EQ((*wide)["ok"]["rows"].size(), 4000u);
  EXPECT_EQ((*wide)["ok"]["rows"][0].size(), 500u);
  EXPECT_EQ(test::answer_of(run, 4).value()["err"],
            "big.xlsx is too large to preview (50 MB > 50 MB) — open it in its app");
  EXPECT_EQ(test::answer_of(run, 5).value()["err"], "golden.ods has no sheet named \"Data\"");
  // Members in their declared order.
  EXPECT_NE(run.out.find(R"({"id":6,"ok":{"sheets":["Values","Hidden"],"sheet":"Values","startRow":5,)"
                         R"("rows":[["alpha","alpha"]],"totalRows":8,"totalCols":13,"hasMore":true}})"),
            std::string::npos)
      << run.out;
  // A name that is not UTF-8 is read by its bytes and named in messages as it is shown.
  EXPECT_EQ(test::answer_of(run, 7).value()["ok"]["rows"].dump(), R"([["alpha","alpha"]])") << run.out;
  EXPECT_EQ(test::answer_of(run, 8).value()["err"], "caf\uFFFD.ods has no sheet named \"Data\"") << run.out;
}

}  // namespace
}  // namespace q7
