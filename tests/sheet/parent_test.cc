// The parent against small real programs in place of the worker.
#include "sheet/parent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_env.h"

namespace q7::sheet {
namespace {

namespace fs = std::filesystem;

WorkerLaunch shell(const std::string& script) { return WorkerLaunch{"/bin/sh", {"-c", script}}; }

WorkerRequest request() { return WorkerRequest{"/dev/fd/3", "book.xlsx", std::nullopt, 0, 10, 10}; }

SheetResult run(const WorkerLaunch& launch) {
  std::atomic<bool> cancel{false};
  return sheet_worker_run(request(), cancel, launch);
}

const std::string kMalformed = "book.xlsx: too large or malformed to preview — open it in its app";

TEST(SheetParent, FindsTheReplyLine) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      // Noise before the reply without a line feed.
      {R"(printf 'noise'; printf '\n@@Q7-SHEET-v1@@{"Err":"worker says no"}\n')", "worker says no"},
      // A line with the marker in its middle is ignored.
      {R"(printf 'x@@Q7-SHEET-v1@@{"Err":"hidden"}\n')", std::nullopt},
      // No reply at all, a crash, a broken envelope.
      {"exit 0", std::nullopt},
      {"kill -SEGV $$", std::nullopt},
      {R"(printf '\n@@Q7-SHEET-v1@@{"Err":"a"}x\n')", std::nullopt},
      // Only the first marker line counts, even when a later one would parse.
      {R"(printf '\n@@Q7-SHEET-v1@@{"Err":"first"}\n@@Q7-SHEET-v1@@{"Err":"second"}\n')", "first"},
  };
  for (const auto& [script, error] : cases) {
    auto result = run(shell(script));
    ASSERT_FALSE(result) << script;
    EXPECT_EQ(result.error(), error.value_or(kMalformed)) << script;
  }
  auto ok = run(shell(R"(printf '\n@@Q7-SHEET-v1@@{"Ok":{"sheets":["S"],"sheet":"S","startRow":0,"rows":[["a"]],)"
                      R"("totalRows":1,"totalCols":1,"hasMore":false}}\n')"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rows, (std::vector<std::vector<std::string>>{{"a"}}));
}

TEST(SheetParent, ChildSeesOnlyItsStreamsTheWorkbookAndTwoVariables) {
  auto dir = test::sandbox_dir() / "handoff";
  fs::create_directories(dir);
  test::write_text(dir / "book", "workbook bytes");
  int fd = ::open((dir / "book").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Reports descriptor 3's content, whether 4 is open, and the environment's names.
  auto launch =
      shell(R"(content=$(cat <&3); if [ -e /proc/$$/fd/4 ]; then four=open; else four=closed; fi; )"
            R"(names=$(env | cut -d= -f1 | grep -v -e '^PWD$' -e '^SHLVL$' -e '^_$' | sort | tr '\n' ' '); )"
            R"(printf '\n@@Q7-SHEET-v1@@{"Err":"%s|%s|%s|%s"}\n' "$content" "$four" "$names" "$Q7_PARENT_PID")");
  launch.workbook_fd = fd;
  auto result = run(launch);
  ::close(fd);
  ASSERT_FALSE(result);
  std::string tmp = std::getenv("TMPDIR") ? "TMPDIR " : "";
  EXPECT_EQ(result.error(), "workbook bytes|closed|Q7_PARENT_PID " + tmp + "|" + std::to_string(::getpid()));
}

TEST(SheetParent, OutputLimitIsExact) {
  auto dir = test::sandbox_dir() / "output";
  fs::create_directories(dir);
  const std::string reply = "\n@@Q7-SHEET-v1@@{\"Err\":\"big\"}";
  for (uint64_t size : {kMaxWorkerOutput, kMaxWorkerOutput + 1}) {
    // The reply, then JSON white space up to the size, the last byte a line feed.
    std::string out = reply + std::string(size - reply.size() - 1, ' ') + "\n";
    ASSERT_EQ(out.size(), size);
    test::write_text(dir / "out", out);
    auto result = run(WorkerLaunch{"/bin/cat", {(dir / "out").string()}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), size == kMaxWorkerOutput ? "big" : kMalformed) << size;
  }
}

TEST(SheetParent, CancelAndTimeLimitStopTheChild) {
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  auto cancelled = sheet_worker_run(request(), cancel, shell("exec sleep 30"));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kMalformed);

  // The real limit: a child that would run 16 s is killed after 15.
  auto slow = run(shell(R"(sleep 16; printf '\n@@Q7-SHEET-v1@@{"Err":"too late"}\n')"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), kMalformed);

  auto missing = run(WorkerLaunch{"/nonexistent/worker", {}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("spreadsheet worker: ")) << missing.error();
}

TEST(SheetParent, ReadTaskChecksTheFileBeforeAnyChild) {
  auto root = fs::canonical(test::sandbox_dir()) / "project";
  fs::create_directories(root);
  auto marker = root / "started";
  auto launch = shell("echo started > " + marker.string() + R"(; printf '\n@@Q7-SHEET-v1@@{"Err":"ran"}\n')");
  std::atomic<bool> cancel{false};
  for (uint64_t size : {kMaxWorkbookBytes, kMaxWorkbookBytes + 1}) {
    { std::ofstream(root / "big.xlsx"); }
    fs::resize_file(root / "big.xlsx", size);
    fs::remove(marker);
    auto result = sheet_read_task(root, "big.xlsx", std::nullopt, 0, 10, 10, cancel, launch);
    ASSERT_FALSE(result);
    if (size == kMaxWorkbookBytes) {
      EXPECT_EQ(result.error(), "ran");
      EXPECT_TRUE(fs::exists(marker));
    } else {
      EXPECT_EQ(result.error(), "big.xlsx is too large to preview (50 MB > 50 MB) — open it in its app");
      EXPECT_FALSE(fs::exists(marker));
    }
  }
  // A link out of the project is refused by the path guard; no child starts.
  fs::remove(marker);
  fs::create_symlink("/etc/passwd", root / "out.xlsx");
  auto outside = sheet_read_task(root, "out.xlsx", std::nullopt, 0, 10, 10, cancel, launch);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "path outside project");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SheetParent, RegistryKeysReadsByWindowAndRequest) {
  SheetReads reads;
  auto none = reads.register_read("main", std::nullopt);
  auto empty = reads.register_read("main", "");
  EXPECT_FALSE(none.key);
  EXPECT_FALSE(empty.key);
  EXPECT_EQ(reads.registered(), 0u);

  auto first = reads.register_read("main", "r1");
  auto second = reads.register_read("main", "r1");
  EXPECT_EQ(*first.key, "main:r1");
  EXPECT_FALSE(reads.signal("w2:r1"));
  EXPECT_FALSE(reads.signal("main:r2"));
  EXPECT_TRUE(reads.signal("main:r1"));
  EXPECT_FALSE(first.flag->load());  // the later read replaced it
  EXPECT_TRUE(second.flag->load());
  reads.unregister(first);  // the older read's end leaves the newer entry
  EXPECT_EQ(reads.registered(), 1u);
  reads.unregister(second);
  EXPECT_EQ(reads.registered(), 0u);
  EXPECT_FALSE(reads.signal("main:r1"));
}

}  // namespace
}  // namespace q7::sheet
