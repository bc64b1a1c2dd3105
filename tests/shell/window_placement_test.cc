// The window state file: reading it back, skipping what is not a placement, the bound, corrupt files.
#include "shell/window_placement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/corrupt_stores.h"
#include "support/test_env.h"

namespace q7 {
namespace {

TEST(WindowPlacement, SavedPlacementsReadBackAndBadEntriesAreSkipped) {
  test::TempDir dir;
  auto file = dir / ".window-state.json";
  // Two entries are usable. "nox" has a y but no x, and each of the others has one fault: a zero
  // width, a width given as text, a flag that is not a boolean, or a list in place of an object.
  test::write_text(file, R"({
    "main": {"width": 1200, "height": 800, "x": -1900, "y": 40, "maximized": true},
    "nox": {"width": 700, "height": 500, "y": 3},
    "zero": {"width": 0, "height": 500},
    "text": {"width": "700", "height": 500},
    "flag": {"width": 700, "height": 500, "maximized": "yes"},
    "list": [1, 2]
  })");
  WindowPlacementStore store(file);
  // A negative x is a valid position and must be kept.
  EXPECT_EQ(store.find("main"), (WindowPlacement{1200, 800, -1900, 40, true}));
  // Half a position is dropped whole: without x, the y of 3 is not kept either, while the size
  // still counts.
  EXPECT_EQ(store.find("nox"), (WindowPlacement{700, 500, std::nullopt, std::nullopt, false}));
  // A single bad field rejects its whole entry: "flag" has a good size and is still not found.
  for (const char* label : {"zero", "text", "flag", "list", "absent"}) EXPECT_FALSE(store.find(label)) << label;

  store.put("w2", {640, 480, 10, 20, false});
  ASSERT_TRUE(store.save());
  // A second store reads the file anew, so what it finds has been through save.
  WindowPlacementStore again(file);
  EXPECT_EQ(again.find("main"), store.find("main"));
  EXPECT_EQ(again.find("w2"), (WindowPlacement{640, 480, 10, 20, false}));
  EXPECT_FALSE(again.find("zero"));
}

TEST(WindowPlacement, KeepsTheMostRecentlyStoredLabels) {
  test::TempDir dir;
  WindowPlacementStore store(dir / ".window-state.json");
  // The loop runs up to and including kMaxWindows, so it stores one label more than fit and pushes
  // out w0, the oldest. Storing w1 again then leaves w2 as the oldest, and "extra" pushes out w2
  // instead of w1.
  for (size_t i = 0; i <= WindowPlacementStore::kMaxWindows; ++i) store.put(fmt::format("w{}", i), {800, 600});
  store.put("w1", {900, 700});  // stored again: now the most recent
  store.put("extra", {800, 600});
  EXPECT_FALSE(store.find("w0"));
  EXPECT_FALSE(store.find("w2"));
  EXPECT_EQ(store.find("w1"), (WindowPlacement{900, 700}));
  EXPECT_TRUE(store.find("extra"));
  EXPECT_TRUE(store.find("w3"));
}

TEST(WindowPlacement, ADamagedFileIsSetAsideOnceWithOneLine) {
  for (const auto& c : test::store_corruptions(R"({"main":{"width":800,"height":600}})", R"([{"width":800}])")) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto file = dir / ".window-state.json";
    test::write_text(file, c.bytes);
    // The capture spans both stores and the save, so a second line from any of them would be seen.
    testing::internal::CaptureStderr();
    WindowPlacementStore store(file);
    // The first store has already moved the damaged file away, so this one must find nothing left
    // to set aside.
    WindowPlacementStore again(file);
    ASSERT_TRUE(store.save());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(store.find("main"));
    test::expect_set_aside_once(dir.path(), ".window-state.corrupt-", c.bytes, err);
  }
}

TEST(WindowPlacement, ACorruptFileIsMovedAsideNotOverwritten) {
  // This text is well-formed JSON, nested 20000 lists deep; it has to be refused for its depth
  // without bringing the process down. The other two texts are an object cut off in the middle and
  // one that has the same key twice.
  const std::string deep = R"({"main":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  for (const std::string& bad : {std::string("{\"main\": {\"width\": 10"), deep, std::string(R"({"a":{},"a":{}})")}) {
    test::TempDir dir;
    auto file = dir / ".window-state.json";
    test::write_text(file, bad);
    testing::internal::CaptureStderr();
    WindowPlacementStore store(file);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is not a window state file; kept as "), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(file));
    // Exactly one file must be kept, and it must hold the same bytes as the damaged one.
    size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with(".window-state.corrupt-")) {
        ++kept;
        EXPECT_EQ(test::read_text(entry.path()), bad);
      }
    }
    EXPECT_EQ(kept, 1u);
    EXPECT_FALSE(store.find("main"));
  }
}

}  // namespace
}  // namespace q7
