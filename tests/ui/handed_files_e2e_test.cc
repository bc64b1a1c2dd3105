// Paths handed to the real q7-desktop under xvfb-run, as the desktop hands them (`q7-desktop <folder|file>`, the
// desktop entry's file: URIs): on the first launch, before the page has loaded, and on a second launch while the
// window runs. A folder opens as the active project, a file in an open project under it, any other file loose in
// the editor.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "desktop_process.h"
#include "display_env.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::DesktopProcess;
using namespace std::chrono_literals;

class HandedFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    base_ = fs::canonical(dir_.path());
    test::write_text(base_ / "one/readme.txt", "project one\n");
    test::write_text(base_ / "two/src/inside.txt", "inside project two\n");
    test::write_text(base_ / "downloads/loose.txt", "a loose file\n");
    test::write_text(base_ / "downloads/other.txt", "handed on a second launch\n");
  }

  bool until(const std::string& expression) { return test::page_until(*app_, expression, 60s); }

  // The page's expression: the active project is `root`.
  static std::string active_is(const fs::path& root) {
    return "document.querySelector('#projects li.active button.link')?.title === " + json(root.string()).dump();
  }
  // The page's expression: the editor has a tab of `path` under `root` (a loose file's root is its folder).
  static std::string tab_of(const fs::path& root, const std::string& path) {
    return "[...document.querySelectorAll('.q7-editor .ed-tab-name')].some((t) => t.title === " +
           json(path + " in " + root.string()).dump() + ")";
  }
  static std::string shows_text(const std::string& text) {
    return "document.querySelector('.q7-editor .cm-content')?.textContent.includes(" + json(text).dump() + ")";
  }

  // What the window says, for a failure: its projects, editor tabs and errors, and toasts.
  std::string window_text() {
    auto text = test::page_value(
        *app_,
        "const all = (s) => [...document.querySelectorAll(s)].map((n) => n.title || n.textContent).join(' | ');"
        "return `projects: ${all('#projects button.link')}; tabs: ${all('.q7-editor .ed-tab-name')};"
        " editor errors: ${all('.q7-editor .error')}; toasts: ${all('.toast')}`;");
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  test::TempDir dir_;
  fs::path base_;
  std::optional<DesktopProcess> app_;
};

TEST_F(HandedFilesE2E, AFirstLaunchOpensItsFolderAsTheActiveProjectAndItsFileLoose) {
  // The folder as a path, the file as the desktop entry's %U hands it.
  app_.emplace(std::vector<std::string>{(base_ / "one").string(), "file://" + (base_ / "downloads/loose.txt").string()},
               test::private_desktop_env());
  // The core queues the paths for the main window and says so before its page listens.
  EXPECT_TRUE(app_->wait_event("openfile:incoming")) << app_->stderr_text();
  ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
  EXPECT_TRUE(until(active_is(base_ / "one"))) << window_text();
  EXPECT_TRUE(until(tab_of(base_ / "downloads", "loose.txt"))) << window_text();
  EXPECT_TRUE(until(shows_text("a loose file"))) << window_text();
  // The page took what waited for it: nothing is left for a later take.
  auto left = app_->request({{"win", "main"}, {"cmd", "openfile_take"}, {"args", json::object()}});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->value("ok", json()), json::array()) << left->dump();
}

TEST_F(HandedFilesE2E, ASecondLaunchOpensItsPathsInTheRunningWindow) {
  app_.emplace(std::vector<std::string>{(base_ / "one").string()}, test::private_desktop_env());
  ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
  ASSERT_TRUE(until(active_is(base_ / "one"))) << window_text();

  // Another folder, a file inside it and a path relative to the launch's working folder, all in one launch; it
  // hands them to the running q7 and ends.
  auto second = run_process(ProcessSpec{.argv = {test::desktop_binary().string(), (base_ / "two").string(),
                                                 (base_ / "two/src/inside.txt").string(), "other.txt"},
                                        .cwd = base_ / "downloads",
                                        .env_set = test::private_desktop_env(),
                                        .timeout = 60s});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exit_code, 0) << second->err;

  EXPECT_TRUE(until(active_is(base_ / "two"))) << window_text();
  EXPECT_TRUE(until("document.querySelectorAll('#projects li').length === 2")) << window_text();
  EXPECT_TRUE(until(tab_of(base_ / "two", "src/inside.txt"))) << window_text();
  EXPECT_TRUE(until(tab_of(base_ / "downloads", "other.txt"))) << window_text();
  EXPECT_TRUE(until(shows_text("handed on a second launch"))) << window_text();
  EXPECT_TRUE(until("document.querySelectorAll('.toast.error').length === 0")) << window_text();

  // A Latin-1 name, shown with U+FFFD like the real "caf\uFFFD.txt" beside it, opens its own file by its bytes.
  test::write_text(base_ / "downloads/caf\xE9.txt", "latin one\n");
  test::write_text(base_ / "downloads/caf\uFFFD.txt", "the replacement character\n");
  auto third = run_process(ProcessSpec{.argv = {test::desktop_binary().string(), "caf\xE9.txt"},
                                       .cwd = base_ / "downloads",
                                       .env_set = test::private_desktop_env(),
                                       .timeout = 60s});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->exit_code, 0) << third->err;
  EXPECT_TRUE(until(tab_of(base_ / "downloads", "caf\uFFFD.txt"))) << window_text();
  EXPECT_TRUE(until(shows_text("latin one"))) << window_text();
  EXPECT_TRUE(until("document.querySelectorAll('.toast.error').length === 0")) << window_text();
}

// A loose file's grant lasts as long as the process: the tab kept in the window's layout asks for it again.
TEST_F(HandedFilesE2E, ALooseFileComesBackAfterARestart) {
  auto env = test::private_desktop_env();
  app_.emplace(std::vector<std::string>{(base_ / "downloads/loose.txt").string()}, env);
  ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
  ASSERT_TRUE(until(shows_text("a loose file"))) << window_text();
  // The window's layout is kept a moment after each change.
  fs::path session;
  for (const auto& [key, value] : env) {
    if (key == "XDG_DATA_HOME") session = fs::path(value) / "com.vellumcore.q7/store/workspace-session.json";
  }
  ASSERT_TRUE(test::poll_until([&] { return test::read_text(session).find("loose.txt") != std::string::npos; }, 30s))
      << test::read_text(session);

  app_.reset();
  app_.emplace(std::vector<std::string>{}, env);
  ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
  EXPECT_TRUE(until(tab_of(base_ / "downloads", "loose.txt"))) << window_text();
  EXPECT_TRUE(until(shows_text("a loose file"))) << window_text();
}

}  // namespace
}  // namespace q7
