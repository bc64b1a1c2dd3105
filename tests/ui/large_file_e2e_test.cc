// The large-file view in the real q7-desktop: a 2 GB log (sparse: 4,000 lines, enough for the file to sniff as
// text, a hole, then 50 lines at its end) opened from the
// file tree shows its first lines, reaches its last line within a second of "End", goes to a line by number once
// it is counted, finds text near the end, and follows lines appended while it is open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "desktop_fixture.h"
#include "display_env.h"
#include "support/test_env.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kUntil[] = R"JS(
const until = async (test, what, tries = 3000) => {
  for (let i = 0; i < tries; ++i) { if (test()) return; await new Promise((r) => setTimeout(r, 10)); }
  throw new Error(`${what} never happened (${$(".ed-large-bar [role=status]")?.textContent})`);
};
const $ = (s) => document.querySelector(s);
const text = () => $(".ed-large-text")?.textContent ?? "";
const press = (label) => [...document.querySelectorAll(".ed-large-bar button")].find((b) => b.textContent === label).click();
)JS";

constexpr uint64_t kSize = 2ull << 30;

class LargeFileE2E : public test::DesktopTest {
 protected:
  void SetUp() override {
    project_ = test::sandbox_dir() / "large-file";
    std::filesystem::create_directories(project_);
    std::string head, tail;
    for (int i = 1; i <= 4000; ++i) head += "first part line " + std::to_string(i) + "\n";
    for (int i = 1; i <= 50; ++i) tail += "last part line " + std::to_string(i) + "\n";
    UniqueFd fd(::open((project_ / "big.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_EQ(::pwrite(fd.get(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), static_cast<off_t>(kSize - tail.size())),
              static_cast<ssize_t>(tail.size()));
    DesktopTest::SetUp();
  }
  void TearDown() override {
    DesktopTest::TearDown();
    std::filesystem::remove_all(project_);
  }
  json page(const std::string& body) {
    auto answer = app_->eval(std::string(kUntil) + body);
    return answer ? answer->value("ok", answer->value("err", json("no answer"))) : json("no answer");
  }
  std::filesystem::path project_;
};

TEST_F(LargeFileE2E, A2GBLogReachesItsLastLineAndFollowsItsEnd) {
  ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
  ASSERT_EQ(page("await until(() => document.getElementById('project-path'), 'the project field');\n"
                 "document.getElementById('project-path').value = " +
                 json(project_.string()).dump() + R"(;
document.getElementById('open-project').requestSubmit();
await until(() => $('#tree button.file[title="big.log"]'), "the log in the tree");
$('#tree button.file[title="big.log"]').click();
await until(() => text().startsWith("first part line 1\n"), "the first lines");
const start = performance.now();
press("End");
await until(() => text().endsWith("last part line 50\n"), "the last line");
return performance.now() - start < 1000;)"),
            true)
      << app_->stderr_text();
  // Counted (the index reads the 2 GB in the background), line 4,010 is the 10th of the last part.
  EXPECT_EQ(
      page(R"(await until(() => /^4,050 lines/.test($(".ed-large-bar [role=status]").textContent), "the count", 18000);
const line = $('.ed-large-bar input[type="number"]');
line.value = "4010";
line.form.requestSubmit();
await until(() => text().startsWith("last part line 10\n"), "line 4,010");
press("Start");
await until(() => text().startsWith("first part line 1\n"), "the start again");
const find = $('.ed-large-bar input[type="search"]');
find.value = "part line 42";
find.form.requestSubmit();
await until(() => $(".ed-large-text mark")?.textContent === "part line 42", "the first match");
return text().includes("first part line 42");)"),
      true);
  std::ofstream(project_ / "big.log", std::ios::app) << "appended line\n";
  EXPECT_EQ(page(R"(const follow = $('.ed-large-bar input[type="checkbox"]');
follow.click();
await until(() => text().endsWith("appended line\n"), "the appended line");
return true;)"),
            true);
}

}  // namespace
}  // namespace q7
