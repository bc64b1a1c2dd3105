// The real q7-desktop under xvfb-run: new windows, the window commands over real GTK windows, and a quit whose
// flush round ends the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "desktop_process.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

using nlohmann::json;
using test::DesktopProcess;

// Reduces a reply to one JSON value that EXPECT_EQ can compare and print. A command that succeeds
// with nothing to say gives null, equal to json(). A refusal gives the string "no ok: ..." with
// the reply's text, and no reply at all gives "no answer", so a failed comparison shows what came
// back.
json ok_of(const std::optional<json>& answer) {
  return answer ? answer->value("ok", json("no ok: " + answer->dump())) : json("no answer");
}

TEST(WindowsE2E, WindowCommandsOverRealWindowsAndAQuitThatFlushes) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  DesktopProcess app({}, test::private_desktop_env());
  ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
  // Sends a command as if the page of window win had called it. The calling window matters:
  // window_init and window_at answer differently for "w2" than for "main".
  auto call = [&](const std::string& name, json args = json::object(), const std::string& win = "main") {
    return app.request({{"win", win}, {"cmd", name}, {"args", std::move(args)}});
  };

  EXPECT_EQ(ok_of(call("window_new", {{"options", {{"label", "w2"}, {"x", 40}, {"y", 30}, {"init", {{"a", 1}}}}}})),
            "w2");
  // The label is still in use by the window opened just above, so this reply carries err instead
  // of ok.
  EXPECT_EQ(call("window_new", {{"options", {{"label", "w2"}}}})->value("err", ""), "window w2 already exists");
  EXPECT_EQ(ok_of(call("window_init", {}, "w2")), json({{"a", 1}}));
  auto list = ok_of(call("window_list"));
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["label"], "main");
  // The focused value is copied from the reply itself, so either focus state passes, while label,
  // title and the exact set of keys are still compared.
  EXPECT_EQ(list[1], json({{"label", "w2"}, {"title", "q7"}, {"focused", list[1]["focused"]}}));
  // w2 was opened at (40, 30), so (60, 50) is 20 to the right of and 20 below its corner.
  EXPECT_EQ(ok_of(call("window_at", {{"x", 60}, {"y", 50}})), "w2") << "w2 lies over that point";
  EXPECT_EQ(ok_of(call("window_at", {{"x", 60}, {"y", 50}}, "w2")), "main") << "never the caller: the window below";
  EXPECT_EQ(ok_of(call("window_fullscreen", {{"label", "w2"}})), false);
  EXPECT_EQ(ok_of(call("window_close", {{"label", "w2"}})), json());
  // Leaves the closed window 200 ms to go before the list is read again.
  ASSERT_TRUE(app.request({{"ctl", "wait"}, {"ms", 200}}));
  EXPECT_EQ(ok_of(call("window_list")).size(), 1u);

  // A picture of part of the page, scaled to the asked width.
  auto picture = ok_of(call("window_snapshot", {{"width", 200}, {"rect", {0, 0, 400, 300}}}));
  EXPECT_EQ(picture.value("mimeType", ""), "image/png") << picture;
  EXPECT_EQ(picture.value("width", 0), 200);
  // 400 by 300 scaled to a width of 200 is a factor of one half, hence 150.
  EXPECT_EQ(picture.value("height", 0), 150);
  EXPECT_TRUE(picture.value("data", "").starts_with("iVBORw0KGgo")) << "base64 of a PNG signature";

  // From here on the order is that of a real quit: the page says it is ready, the pick of "quit"
  // starts flush round 1, the page answers for that same round with nothing unsaved, and the
  // process then exits with 0.
  EXPECT_EQ(ok_of(call("window_quit_ready")), json());
  EXPECT_EQ(ok_of(call("app_menu_pick", {{"id", "quit"}})), json());
  ASSERT_TRUE(app.wait_event("app:flush", json(1))) << app.stderr_text();
  call("window_flushed", {{"round", 1}, {"unsaved", json::array()}});
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(20)), 0) << app.stderr_text();
}

// Every exit road ends the app the same way: programs started in a terminal end with it, whichever way they left
// the shell's session, the endpoint file goes and the single-instance socket is released.
TEST(WindowsE2E, EveryExitRoadEndsTerminalTreesEndpointAndInstanceSocket) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  enum class Road { kMenuQuit, kLastWindowClosed, kSigterm, kSigint, kSighup };
  const std::vector<std::pair<Road, std::string>> roads = {{Road::kMenuQuit, "menu quit"},
                                                           {Road::kLastWindowClosed, "last window closed"},
                                                           {Road::kSigterm, "SIGTERM"},
                                                           {Road::kSigint, "SIGINT"},
                                                           {Road::kSighup, "SIGHUP"}};
  int round = 0;
  for (const auto& [road, name] : roads) {
    SCOPED_TRACE(name);
    // New directories for each road, so an endpoint file left by one round cannot satisfy the
    // checks of the next. They are declared before the app and so are removed only after it is
    // destroyed.
    test::TempDir dir;
    test::TempDir project;
    auto control = dir / "control";
    std::filesystem::create_directories(control);
    std::filesystem::permissions(control, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    test::write_text(control / "config.json", R"({"enabled":true,"external":false,"confirm":"none"})");
    auto env = test::private_desktop_env();
    env.emplace_back("Q7_CONTROL_DIR", control.string());
    std::filesystem::path socket;
    for (const auto& [key, value] : env) {
      // The socket is looked for below this run's own runtime directory: a value of /tmp/r gives
      // /tmp/r/q7/desktop.sock.
      if (key == "XDG_RUNTIME_DIR") socket = std::filesystem::path(value) / "q7" / "desktop.sock";
    }
    DesktopProcess app({}, env);
    ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
    auto call = [&](const std::string& command, json args) {
      return app.request({{"win", "main"}, {"cmd", command}, {"args", std::move(args)}});
    };
    std::string root = project.path().string();
    ASSERT_TRUE(ok_of(call("project_open", {{"path", root}})).is_object()) << app.stderr_text();
    auto spawned = ok_of(call("pty_spawn", {{"root", root}, {"cols", 80}, {"rows", 24}, {"onData", {{"$chan", 1}}}}));
    ASSERT_TRUE(spawned.contains("id")) << spawned;
    // Unusual sleep lengths name the programs of this test and round alone.
    std::string marker = std::to_string(100000 + ::getpid() % 50000) + std::to_string(++round);
    // With marker 1012341 the two programs are sleep 10123411 and sleep 10123412, over a hundred
    // days each, so neither ends by itself during the test. The first leaves the shell's session
    // through setsid. The second ignores a hangup through nohup and is dropped from the shell's
    // job table by disown.
    std::string data = "setsid sleep " + marker + "1 & nohup sleep " + marker + "2 >/dev/null 2>&1 & disown\n";
    EXPECT_EQ(ok_of(call("pty_write", {{"id", spawned["id"]}, {"data", data}})), json());
    // pgrep -f matches against the whole command line and exits with 0 only when it finds a
    // process, so the sleep length is enough to tell these programs apart.
    auto running = [&](const std::string& seconds) {
      return run_process({.argv = {"pgrep", "-f", "sleep " + seconds}}).value().exit_code == 0;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both programs and the endpoint file must exist before the exit starts, otherwise their
    // absence afterwards would prove nothing. The loop stops quietly after 20 seconds and leaves
    // it to the assertions below to name what is lacking.
    while (!(running(marker + "1") && running(marker + "2") && std::filesystem::exists(control / "endpoint.json")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(running(marker + "1") && running(marker + "2"));
    ASSERT_TRUE(std::filesystem::exists(control / "endpoint.json")) << app.stderr_text();
    ASSERT_TRUE(std::filesystem::exists(socket)) << socket;

    // Signals the q7-desktop process alone, found by its exact name, and not the whole group with
    // the xvfb-run wrapper in it. The lambda returns nothing because the ASSERT macros need a void
    // function.
    auto send_signal = [&](const char* signal) {
      auto group = std::to_string(app.process_group());
      auto found = run_process({.argv = {"pgrep", "-g", group, "-x", "q7-desktop"}}).value();
      ASSERT_EQ(found.exit_code, 0) << "no q7-desktop in group " << group;
      auto pid = found.out.substr(0, found.out.find('\n'));
      ASSERT_EQ(run_process({.argv = {"kill", std::string("-") + signal, pid}}).value().exit_code, 0);
    };
    switch (road) {
      case Road::kMenuQuit:
        EXPECT_EQ(ok_of(call("app_menu_pick", {{"id", "quit"}})), json());
        break;
      // "main" is the only window this test has opened, so closing it closes the last one.
      case Road::kLastWindowClosed:
        app.request({{"ctl", "close_window"}, {"label", "main"}});
        break;
      case Road::kSigterm:
        send_signal("TERM");
        break;
      case Road::kSigint:
        send_signal("INT");
        break;
      case Road::kSighup:
        send_signal("HUP");
        break;
    }
    // Zero is expected of the three signal roads as well: a process ended by a signal's default
    // action does not exit with status 0, so this also shows that the app shut down in its own
    // way.
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0) << app.stderr_text();
    // The programs may vanish from the process list slightly later than the app, so they get up to
    // 5 more seconds.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((running(marker + "1") || running(marker + "2")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(running(marker + "1"));
    EXPECT_FALSE(running(marker + "2"));
    EXPECT_FALSE(std::filesystem::exists(control / "endpoint.json"));
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the single-instance socket is released";
  }
}

}  // namespace
}  // namespace q7
