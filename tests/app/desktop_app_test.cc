/*
 * Drives the desktop app against a fake shell that logs each request as a line of text, so the
 * tests can check what was asked and in which order. Setup opens the main window, later launches
 * and settings links are routed to an open window, and events pass through a shared sink. Where an
 * app is built, its shell is declared first and so outlives it. The last two tests need no app:
 * they check the order of close hooks and the window changes for headless runs.
 */
#include "app/desktop_app.h"

#include <gtest/gtest.h>

#include "app/startup.h"
#include "app/window_state.h"
#include "shell/fake_shell.h"
#include "updates/updates.h"

namespace q7 {
namespace {

TEST(DesktopApp, RegistersTheRecordsInTheirFixedOrder) {
  FakeShell shell;
  DesktopApp app(shell, build_app_config());
  auto names = app.states().names();
  // The minimum keeps the range inside `names` when fewer than 13 are registered, so the
  // comparison fails instead of reading past the end. Records after the thirteenth are not
  // checked.
  std::vector<std::string> first(names.begin(), names.begin() + std::min<size_t>(13, names.size()));
  EXPECT_EQ(first, (std::vector<std::string>{"AppState", "NotifyState", "DropGrants", "WindowState", "PtyState",
                                             "ForgeState", "BrowserState", "ControlState", "VoiceState", "WebAppsState",
                                             "WsState", "OpenFiles", "QuitState"}));
  EXPECT_FALSE(app.states().find<updates::UpdatesArea>()->started()) << "the update area starts with the setup";
  EXPECT_TRUE(app.config().windows.empty()) << "the shell must create no window by itself";
}

TEST(DesktopApp, SetupOpensMainOnceAndRecordsItsDuration) {
  record_process_start();
  FakeShell shell;
  DesktopApp app(shell, build_app_config());
  // The duration comes from a free function, not from the app, so it must be empty here for the
  // later check to show that setup recorded it.
  EXPECT_FALSE(setup_duration_ms());
  ASSERT_TRUE(app.setup());
  ASSERT_TRUE(setup_duration_ms());
  double first = *setup_duration_ms();
  // Opening main again succeeds, yet the log below must still hold a single open_window line for
  // it.
  EXPECT_TRUE(app.open_main_window());
  // A second recording must leave the first value in place.
  record_setup_duration();
  EXPECT_EQ(*setup_duration_ms(), first);
  auto calls = shell.calls();
  EXPECT_EQ(std::ranges::count_if(calls, [](const std::string& c) { return c.starts_with("open_window main"); }), 1);
  EXPECT_EQ(calls.front(), "open_window main index.html 1440x900");
}

// Areas keep the app's event sink past the app (a project watcher's thread, a timer): a batch that arrives once
// the app is gone must not reach the shell, which may be gone as well.
TEST(DesktopApp, EventsSentAfterTheAppIsGoneReachNoShell) {
  FakeShell shell;
  // Declared outside the block so that the sink is still held after the app is destroyed.
  std::shared_ptr<EventSink> events;
  {
    DesktopApp app(shell, build_app_config());
    ASSERT_TRUE(app.setup());
    events = app.events();
    // This event shows that the sink worked while the app lived. It accounts for the one
    // fs:changed counted below, so the late one must add nothing.
    events->emit("fs:changed", OrderedJson{{"paths", OrderedJson::array()}});
  }
  events->emit("fs:changed", OrderedJson{{"late", true}});
  events->emit_to("main", "git:changed", OrderedJson::object());
  auto calls = shell.calls();
  EXPECT_EQ(std::ranges::count_if(calls, [](const std::string& c) { return c.starts_with("emit main fs:changed"); }),
            1);
  EXPECT_EQ(std::ranges::count_if(calls, [](const std::string& c) { return c.starts_with("emit main git:changed"); }),
            0);
}

TEST(DesktopApp, AMainWindowThatCannotOpenIsReportedAndSetupGoesOn) {
  FakeShell shell;
  shell.set_open_failure("no display");
  DesktopApp app(shell, build_app_config());
  // Setup succeeds and records its duration even though no window exists.
  EXPECT_TRUE(app.setup());
  EXPECT_TRUE(shell.window_labels().empty());
  EXPECT_TRUE(setup_duration_ms());
}

TEST(DesktopApp, FocusOrderAndSecondLaunch) {
  FakeShell shell;
  DesktopApp app(shell, build_app_config());
  ASSERT_TRUE(app.setup());
  ASSERT_TRUE(shell.open_window(WindowOptions{.label = "w2"}));
  ASSERT_TRUE(shell.open_window(WindowOptions{.label = "w3"}));
  shell.TEST_focus("w2");
  // Focusing the same window twice must not list it twice. Opening gives w3, w2, main, with the
  // newest first, and the focus then moves w2 to the front.
  shell.TEST_focus("w2");
  auto state = app.states().find<WindowState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->focus_order(), (std::vector<std::string>{"w2", "w3", "main"}));

  // A launch without a link only brings the most recently focused window forward.
  app.on_second_launch({"q7-desktop"}, "/");
  EXPECT_EQ(shell.calls().back(), "focus w2");
  shell.close_window("w2");
  EXPECT_EQ(state->focus_order(), (std::vector<std::string>{"w3", "main"}));
  // With w2 closed, w3 is first in the order. It gets the menu event before it is focused, hence
  // the last two calls.
  app.on_second_launch({"q7-desktop", "q7://settings/agents?by=agent"}, "/");
  auto calls = shell.calls();
  EXPECT_EQ(calls[calls.size() - 2], "emit w3 menu \"settings-agent:agentControl\"");
  EXPECT_EQ(calls.back(), "focus w3");
}

TEST(DesktopApp, SettingsRouteGoesToOneWindowAndNothingWithoutWindows) {
  FakeShell shell;
  DesktopApp app(shell, build_app_config());
  ASSERT_TRUE(app.setup());
  // The argument is a JSON array as text. Each link becomes one menu event, in array order, and a
  // link that names no page goes to "general".
  app.open_settings_route(R"(["q7://settings/voice","q7://settings"])");
  auto calls = shell.calls();
  EXPECT_EQ(calls[calls.size() - 2], "emit main menu \"settings:voice\"");
  EXPECT_EQ(calls.back(), "emit main menu \"settings:general\"");
  shell.close_window("main");
  // Counted after the close, so that anything the close itself logged is not taken for a routed
  // event.
  auto before = shell.calls().size();
  app.open_settings_route(R"(["q7://settings/voice"])");
  EXPECT_EQ(shell.calls().size(), before);
}

TEST(DesktopApp, CloseHooksRunInTheirFixedOrder) {
  StateRegistry states;
  Router router;
  FakeShell shell;
  AreaSetup setup(states, router, nullptr, shell);
  std::vector<std::string> order;
  // Registered as quit, projects, terminals but expected back as projects, terminals, quit: the
  // CloseStep decides the order, not the time of registration.
  setup.on_window_destroyed(CloseStep::kQuit, [&](const std::string& w) { order.push_back("quit " + w); });
  setup.on_window_destroyed(CloseStep::kProjects, [&](const std::string& w) { order.push_back("projects " + w); });
  setup.on_window_destroyed(CloseStep::kTerminals, [&](const std::string& w) { order.push_back("terminals " + w); });
  for (const auto& hook : setup.close_hooks()) hook("w9");
  EXPECT_EQ(order, (std::vector<std::string>{"projects w9", "terminals w9", "quit w9"}));
}

TEST(DesktopApp, HeadlessSizeAndAdaptation) {
  struct Case {
    std::string text;
    std::optional<std::pair<double, double>> size;
  };
  // Spaces around the numbers and fractions are accepted, but the separator must be a lower-case
  // x.
  for (const auto& c : std::vector<Case>{{"1280x720", std::pair{1280.0, 720.0}},
                                         {" 1280 x 720 ", std::pair{1280.0, 720.0}},
                                         {"1280X720", std::nullopt},
                                         {"1280", std::nullopt},
                                         {"axb", std::nullopt},
                                         {"800.5x600", std::pair{800.5, 600.0}}}) {
    EXPECT_EQ(parse_headless_size(c.text), c.size) << c.text;
  }
  AppConfig config = build_app_config();
  adapt_windows_for_headless(config, "1280x720");
  const auto& main = config.windows.at(0);
  // The window is placed far off any usual screen, hidden and without focus, and takes its size
  // from the text.
  EXPECT_EQ(main.x, -30000);
  EXPECT_EQ(main.y, -30000);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.focus);
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 720);
  AppConfig unsized = build_app_config();
  // The capital X does not parse, so the configured width of 1440 stays.
  adapt_windows_for_headless(unsized, "1280X720");
  EXPECT_EQ(unsized.windows.at(0).width, 1440);
}

}  // namespace
}  // namespace q7
