// The shell's own window and web-view operations as the interface page of the real q7-desktop calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop_process.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using test::DesktopProcess;

// All operations run in one script and come back as one object, which is then checked member by
// member. The order inside the script matters, since each call is awaited before the next: the
// title is set before it is read.
TEST(WindowOpsE2E, ThePageReadsAndChangesItsWindow) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  DesktopProcess app({}, test::private_desktop_env());
  // The script needs window.__q7 and the page's own sizes, so it may run only after the page has
  // loaded.
  ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
  // The helper turns a rejected call into the text "err ..." instead of letting it throw. A
  // refusal can so be compared like any other result, and one failed call does not lose the
  // answers of the others.
  auto answer = app.eval(R"(
    const call = async (op, args) => {
      try { return await window.__q7.invoke("plugin:" + op, args || {}); } catch (e) { return "err " + e; }
    };
    await call("window|set_title", {value: "A <title>"});
    const inner = await call("window|inner_size");
    const monitors = await call("window|available_monitors");
    return {
      title: await call("window|title"),
      innerMatches: inner.width === innerWidth * devicePixelRatio && inner.height === innerHeight * devicePixelRatio,
      webviewSize: JSON.stringify(await call("webview|webview_size")) === JSON.stringify(inner),
      maximized: await call("window|is_maximized"),
      scale: await call("window|scale_factor"),
      screen: monitors.length > 0 ? monitors[0].size : null,
      webviews: await call("webview|get_all_webviews"),
      theme: [await call("window|set_theme", {theme: "dark"}), await call("window|theme")],
      badTheme: await call("window|set_theme", {theme: "blue"}),
      mobileOnly: await call("window|activity_name"),
      otherWindow: await call("window|title", {label: "nope"}),
      refused: await call("window|set_size", {width: 10, height: 10}),
      shellVersion: await call("app|shell_version"),
    };)");
  ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer") << app.stderr_text();
  const json& r = answer->at("ok");
  EXPECT_EQ(r["title"], "A <title>");
  EXPECT_EQ(r["innerMatches"], true) << r.dump();
  // The two sizes are compared as JSON text, so their members must also come in the same order.
  EXPECT_EQ(r["webviewSize"], true) << r.dump();
  EXPECT_EQ(r["maximized"], false);
  EXPECT_EQ(r["scale"], 1.0);
  // This test asks for no screen size, unlike the next one, which sets kScreenVariable; the
  // expected size is that of the display it gets without asking.
  EXPECT_EQ(r["screen"], json({{"width", 1600}, {"height", 1000}}));
  EXPECT_EQ(r["webviews"], json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
  // Setting a theme answers null, and the read after it gives the new value.
  EXPECT_EQ(r["theme"], json({nullptr, "dark"}));
  EXPECT_EQ(r["badTheme"], "err unknown theme `blue`");
  // The next three refusals have different causes and keep different texts: an operation the
  // platform lacks, a window label that does not exist, and an operation the page is not permitted
  // to call.
  EXPECT_EQ(r["mobileOnly"], "err plugin:window|activity_name is not available on this platform");
  EXPECT_EQ(r["otherWindow"], "err no window nope");
  EXPECT_EQ(r["refused"], "err plugin:window|set_size not allowed by the interface capability");
  EXPECT_TRUE(r["shellVersion"].get<std::string>().starts_with("GTK 3.")) << r["shellVersion"];
}

// Without a window manager to shrink it, the default 1440x900 on a smaller screen put the header's right end
// ("Pause agents") and the status bar off screen.
TEST(WindowOpsE2E, TheFirstWindowFitsASmallerScreen) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  auto env = test::private_desktop_env();
  env.emplace_back(test::kScreenVariable, "1280x720x24");
  DesktopProcess app({}, env);
  ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
  // The button's width depends on its text, so the script waits up to ten seconds (100 times 100
  // ms) for the text before measuring. If the button is missing, pauseRight is -1 and the check
  // for a value above 0 fails.
  auto answer = app.eval(R"(
    for (let i = 0; i < 100 && !document.getElementById("pause")?.textContent; ++i) {
      await new Promise(r => setTimeout(r, 100));
    }
    const pause = document.getElementById("pause");
    const box = pause ? pause.getBoundingClientRect() : null;
    return {width: innerWidth, height: innerHeight, pauseRight: box ? box.right : -1};)");
  ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer") << app.stderr_text();
  const json& r = answer->at("ok");
  // Read as double because the right edge of a box may be a fraction of a pixel.
  EXPECT_LE(r["width"].get<double>(), 1280) << r.dump();
  EXPECT_LE(r["height"].get<double>(), 720) << r.dump();
  EXPECT_GT(r["pauseRight"].get<double>(), 0) << r.dump();
  // Compared with the window's inner width, not with 1280: the button must lie inside the window
  // even when that is narrower than the screen.
  EXPECT_LE(r["pauseRight"].get<double>(), r["width"].get<double>()) << r.dump();
}

// Nobody can answer a dialog in headless mode, so each call must return by itself with what a
// cancelled dialog gives: null for the two file dialogs, false for the message.
TEST(WindowOpsE2E, HeadlessDialogsAnswerAsCancelled) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  test::TempDir home;
  auto env = test::private_desktop_env();
  env.push_back({"Q7_HEADLESS", "1"});
  env.push_back({"Q7_HEADLESS_HOME", home.path().string()});
  DesktopProcess app({}, env);
  ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
  auto answer = app.eval(R"(
    const call = (op, args) => window.__q7.invoke("plugin:" + op, args);
    return [await call("dialog|open", {options: {directory: true}}), await call("dialog|save", {options: {}}),
            await call("dialog|message", {message: "Delete?", options: {cancelLabel: "Keep"}})];)");
  ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer") << app.stderr_text();
  EXPECT_EQ(answer->at("ok"), json({nullptr, nullptr, false}));
  // The process's error output is read on a thread of its own: its last line may come a moment after the answer.
  auto err = app.stderr_text();
  // The message dialog is asked for last, so its line is the one to wait for; the file dialog's
  // line comes before it. The wait ends after ten seconds at most, and the checks below then
  // report what was read.
  for (int i = 0; i < 100 && err.find("q7 headless: not doing a message dialog\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    err = app.stderr_text();
  }
  EXPECT_NE(err.find("q7 headless: not doing a file dialog\n"), std::string::npos) << err;
  EXPECT_NE(err.find("q7 headless: not doing a message dialog\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace q7
