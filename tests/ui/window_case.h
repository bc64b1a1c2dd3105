// The base of the real-window cases: q7-desktop under xvfb-run with its display and main window found, driven by
// real X input (xdotool), and the page reads and waits every case makes.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_process.h"
#include "display_env.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::test {

/// A control folder `folder` (owner only) whose agents, outside q7 too, run every action without a question:
/// a case that drives the window through `q7 run` or MCP sets it as Q7_CONTROL_DIR.
inline void make_open_control_folder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  write_text(folder / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
}

class WindowCase : public ::testing::Test {
 protected:
  /// Skips the case where xvfb-run or xdotool is missing, then makes the case's files (`prepare`) and starts the
  /// desktop with `desktop_env()`, unless `prepare` has already started it.
  void SetUp() override {
    if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    if (!find_program("xdotool", env_value("PATH").value_or(""))) GTEST_SKIP() << "xdotool is not installed";
    prepare();
    if (HasFatalFailure() || app_) return;
    start_desktop(desktop_env());
  }
  /// The case's files and repositories, made before the desktop starts.
  virtual void prepare() {}
  /// The desktop's environment: its private HOME and XDG folders unless a case adds more.
  virtual DisplayEnv desktop_env() { return private_desktop_env(); }

  /// Starts q7-desktop with `env` and finds its display and its window titled "q7"; a part that does not come
  /// fails the test.
  void start_desktop(const DisplayEnv& env) {
    app_.emplace(std::vector<std::string>{}, env);
    ASSERT_TRUE(app_->wait_ready()) << "the interface never got ready: " << app_->stderr_text();
    x_env_ = display_of(app_->process_group());
    ASSERT_FALSE(x_env_.empty()) << "no display of q7-desktop";
    window_ = window_titled(x_env_, "^q7$");
    ASSERT_FALSE(window_.empty()) << "no q7 window on the display";
  }

  /// git in the case's project, with an identity of its own (the desktop's private HOME has none).
  std::string git(const std::vector<std::string>& args) {
    ProcessSpec spec;
    spec.argv = {"git", "-C", project_.string(), "-c", "user.name=Tester", "-c", "user.email=t@example.com"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto ran = run_process(spec);
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().message);
    return ran ? ran->out : "";
  }

  std::string xdotool(const std::vector<std::string>& args, bool expect_success = true) {
    return xdotool_on(x_env_, args, expect_success);
  }
  // Waits for the window titled `title` and gives it the focus; its id, or "" when it never showed.
  // The window is found as soon as it exists, which may be before it is shown: it is focused until the display
  // says it has the focus, so that keys sent next reach it.
  std::string focused_window(const std::string& title) {
    auto id = window_titled(x_env_, title);
    if (id.empty()) return id;
    poll_until(
        [&] {
          xdotool({"windowfocus", "--sync", id}, false);
          std::string focus = xdotool({"getwindowfocus"}, false);
          while (!focus.empty() && std::isspace(static_cast<unsigned char>(focus.back()))) focus.pop_back();
          return focus == id;
        },
        std::chrono::seconds(30));
    return id;
  }
  void type(const std::string& text) { xdotool({"type", "--delay", "30", text}); }
  void key(const std::string& combo) { xdotool({"key", combo}); }

  nlohmann::json page(const std::string& body) { return page_value(*app_, body); }
  /// Waits until the page's expression is true (for `wait_limit_` unless told).
  bool until(const std::string& expression, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    return page_until(*app_, expression, limit.value_or(wait_limit_));
  }
  std::string text_of(const std::string& selector) {
    auto text = page("return document.querySelector(" + nlohmann::json(selector).dump() + ")?.textContent ?? '';");
    return text.is_string() ? text.get<std::string>() : "";
  }
  std::string focused() { return page("return document.activeElement?.outerHTML.slice(0, 160);").dump(); }
  std::string toasts() { return text_of("#toasts"); }

  /// Where on an element a click lands: its middle, its middle but at most 40 pixels in from its left edge
  /// ("start": a long row's label), or near its right edge ("end").
  enum class Spot { kMiddle, kStart, kEnd };
  struct Click {
    Spot spot = Spot::kMiddle;
    std::string button = "1";
    /// A left click is made again until the page has seen it; a click that ends q7 cannot be watched.
    bool watch = true;
    /// How the element is scrolled into view first ("nearest" or "center").
    std::string scroll = "nearest";
  };
  /// A page function body that answers the window point of `spot` on what `selector` finds, once it is laid out.
  static std::string spot_of(const std::string& selector, Spot spot = Spot::kMiddle,
                             const std::string& scroll = "nearest") {
    std::string find = "const n = document.querySelector(" + nlohmann::json(selector).dump() +
                       "); if (!n) return null; n.scrollIntoView({block: '" + scroll +
                       "'}); const r = n.getBoundingClientRect(); if (!r.width || !r.height) return null;";
    switch (spot) {
      case Spot::kEnd:
        return find + " return [Math.round(r.right - 3), Math.round(r.top + r.height / 2)];";
      case Spot::kStart:
        return find + " return [Math.round(r.left + Math.min(r.width / 2, 40)), Math.round(r.top + r.height / 2)];";
      case Spot::kMiddle:
        break;
    }
    return find + " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];";
  }
  /// Clicks what `selector` finds with the pointer, as a person would; false when it never showed.
  bool click_with(const std::string& selector, const Click& how) {
    return click_found(*app_, x_env_, window_, spot_of(selector, how.spot, how.scroll), wait_limit_, how.button,
                       how.watch ? selector : "");
  }

  /// Types into a field until it holds all of the text: keys typed while the window takes the focus back from a
  /// closing dialog can go astray, so the field is cleared and typed again then.
  ::testing::AssertionResult field_typed(const std::string& selector, const std::string& text) {
    const std::string value = "document.querySelector(" + nlohmann::json(selector).dump() + ")?.value";
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!click_with(selector, {.spot = Spot::kStart}))
        return ::testing::AssertionFailure() << "no field " << selector;
      key("ctrl+a");
      type(text);
      if (until(value + " === " + nlohmann::json(text).dump(), std::chrono::seconds(5))) {
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << selector << " holds " << page("return " + value + ";");
  }

  /// Types into the element that has (or holds) the focus once it is `selector`, and waits until its value or
  /// text holds `expect` (the typed text unless told): the page handles keys and pointer clicks on roads of their
  /// own, so a click right after typing may come first.
  ::testing::AssertionResult typed(const std::string& selector, const std::string& text, std::string expect = "") {
    if (expect.empty()) expect = text;
    // Keys go where the focus is: a field that a click has just opened may take it a moment later.
    (void)until("document.activeElement?.closest(" + nlohmann::json(selector).dump() + ")", std::chrono::seconds(10));
    type(text);
    auto node = "document.querySelector(" + nlohmann::json(selector).dump() + ")";
    auto value = "(" + node + "?.value ?? " + node + "?.textContent ?? '')";
    if (until(value + ".includes(" + nlohmann::json(expect).dump() + ")")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << selector << " holds " << page("return " + value + ";").dump()
                                         << "; the focus is on " << focused();
  }

  /// Opens the case's project by its path in the Projects form, and waits until `opened` is true in the page.
  /// The field takes keys once the click has given it the focus; a key that came first (a busy machine) is typed
  /// again over the whole field, as a person would.
  void open_project_until(const std::string& opened) {
    ::testing::AssertionResult path_typed = ::testing::AssertionFailure();
    for (int attempt = 0; attempt < 2 && !path_typed; ++attempt) {
      ASSERT_TRUE(click_with("#project-path", {}));
      ASSERT_TRUE(until("document.activeElement?.id === 'project-path'"));
      key("ctrl+a");
      path_typed = typed("#project-path", project_.string());
      if (path_typed &&
          page("return document.querySelector('#project-path').value;") != nlohmann::json(project_.string())) {
        path_typed = ::testing::AssertionFailure() << "#project-path holds more than the path";
      }
    }
    ASSERT_TRUE(path_typed);
    key("Return");
    ASSERT_TRUE(until(opened)) << "the project did not open: " << toasts();
  }

  TempDir dir_;
  std::filesystem::path project_;
  std::optional<DesktopProcess> app_;
  DisplayEnv x_env_;
  std::string window_;
  std::chrono::milliseconds wait_limit_ = std::chrono::seconds(30);
};

}  // namespace q7::test
