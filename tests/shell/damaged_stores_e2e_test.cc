// The real q7-desktop started over damaged stores: the window comes up, each damaged file is set aside once with
// its line on standard error, and the interface reads them as absent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// SetUp plants the damaged settings here before the desktop starts, so this path must be the one
// the sandboxed desktop reads.
fs::path config_dir() { return test::sandbox_dir() / "config/com.vellumcore.q7"; }
fs::path store_dir() { return test::sandbox_dir() / "data/com.vellumcore.q7/store"; }

class DamagedStoresE2E : public test::DesktopTest {
 protected:
  // The files have to be in place before the base SetUp runs, as the stores are to be damaged from
  // the start. Each is broken in its own way: JSON cut off inside a string, 500 unclosed nested
  // arrays, and bytes that are not UTF-8.
  void SetUp() override {
    test::write_text(config_dir() / "settings.json", "{\"theme\": \"da");
    test::write_text(store_dir() / "recent-projects.json", "[{\"root\":\"/p\"," + std::string(500, '['));
    test::write_text(store_dir() / "workspace-session.json", "\xFF\xFE{}");
    DesktopTest::SetUp();
  }
  // Waits (a minute at most) until standard error holds `text`.
  bool stderr_says(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (app_->stderr_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Each comparison adds 0 or 1, so the sum is the number of names with the prefix. A missing
  // folder makes the iterator throw, which fails the test.
  static size_t copies(const fs::path& dir, const std::string& prefix) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().filename().string().starts_with(prefix);
    return n;
  }
};

TEST_F(DamagedStoresE2E, TheWindowComesUpAndEachDamagedStoreIsSetAsideOnce) {
  const std::string lines[] = {"q7: store key recent-projects cannot be read",
                               "q7: settings.json is corrupt: ", "q7: workspace-session cannot be read; kept as "};
  // Waiting for every line first means the text taken below already holds them all.
  for (const auto& line : lines) EXPECT_TRUE(stderr_says(line)) << app_->stderr_text();
  // An absent settings file reads as an empty object, an absent store key as null.
  EXPECT_EQ(command("settings_load", json::object())["ok"], json::object());
  EXPECT_EQ(command("kv_load", {{"key", "recent-projects"}})["ok"], nullptr);
  EXPECT_TRUE(command("window_list", json::object()).contains("ok"));
  // Taken after the commands above, so a second report caused by reading a store again would be
  // caught here.
  auto err = app_->stderr_text();
  for (const auto& line : lines) {
    size_t first = err.find(line);
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "said twice: " << line;
  }
  EXPECT_EQ(copies(config_dir(), "settings.corrupt-"), 1u);
  EXPECT_EQ(copies(store_dir(), "recent-projects.corrupt-"), 1u);
  EXPECT_EQ(copies(store_dir(), "workspace-session.corrupt-"), 1u);
  // A page that starts now still learns of each, once.
  std::multiset<std::string> listed;
  const auto notices = command("store_set_asides", json::object());
  ASSERT_TRUE(notices.contains("ok")) << notices;
  for (const auto& notice : notices["ok"]) {
    // A multiset keeps duplicates, so a store listed twice would fail the comparison. The settings
    // are listed by full path, the stores relative to the data folder; keptAs is accepted in
    // either form.
    listed.insert(notice.value("file", ""));
    EXPECT_TRUE(fs::exists(store_dir().parent_path() / notice.value("keptAs", "")) ||
                fs::exists(notice.value("keptAs", "")))
        << notice;
  }
  EXPECT_EQ(listed, (std::multiset<std::string>{(config_dir() / "settings.json").string(), "store/recent-projects.json",
                                                "store/workspace-session.json"}));
}

}  // namespace
}  // namespace q7
