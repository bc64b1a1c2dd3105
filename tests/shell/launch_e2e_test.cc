// Settings links given to the real q7-desktop: on its first launch, and through `q7 settings open` while it runs.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "cli/client_runner.h"
#include "desktop_process.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using test::DesktopProcess;

// The section the Settings page shows, once it shows one (within five seconds), else "hidden".
std::string shown_settings(DesktopProcess& app) {
  std::string section = "hidden";
  for (int i = 0; i < 100 && section == "hidden"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto shown =
        app.eval("const p = document.getElementById('settings-page'); return p.hidden ? 'hidden' : p.dataset.section;");
    section = shown ? shown->value("ok", std::string("no answer")) : std::string("no answer");
  }
  return section;
}

struct TerminalRun {
  int code = -1;
  std::string output;
};

// Runs a program with a pseudo-terminal as its standard input and output, as a person at a terminal would.
TerminalRun run_at_terminal(const std::vector<std::string>& argv,
                            const std::vector<std::pair<std::string, std::string>>& env) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    for (const char* name : {"Q7_CONTROL_SOCKET", "Q7_CONTROL_TOKEN", "Q7_ROLE"}) ::unsetenv(name);
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  TerminalRun run;
  if (pid < 0) return run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<size_t>(n));
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class LaunchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  }
};

TEST_F(LaunchE2E, AFirstLaunchWithASettingsLinkOpensThatSection) {
  DesktopProcess app({"q7://settings/agents?by=agent"}, test::private_desktop_env());
  EXPECT_TRUE(app.wait_event("menu", json("settings-agent:agentControl"))) << app.stderr_text();
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // The event reached the page's own listener, although it was sent before the page had loaded.
  EXPECT_EQ(shown_settings(app), "agentControl");
}

TEST_F(LaunchE2E, SettingsOpenAtATerminalHandsTheLinkToTheRunningApp) {
  DesktopProcess app({}, test::private_desktop_env());
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // The system's link opener, as the desktop would run it for q7's scheme: a new launch of q7-desktop.
  test::TempDir bin;
  auto log = bin / "opened.txt";
  test::write_text(bin / "gio", "#!/bin/sh\n[ \"$1\" = open ] || exit 2\nshift\necho \"$@\" >> '" + log.string() +
                                    "'\nexec '" + test::desktop_binary().string() + "' \"$@\"\n");
  ::chmod((bin / "gio").c_str(), 0755);
  auto env = test::private_desktop_env();
  env.emplace_back("PATH", bin.path().string() + ":/usr/bin:/bin");
  env.emplace_back("DISPLAY", "");
  // The running app's endpoint file tells the client that q7 runs; being at a terminal, it opens the link.
  auto ran = run_at_terminal({test::client_binary().string(), "settings", "open", "voice"}, env);
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_NE(ran.output.find("Opened q7 Settings \u203a Dictation."), std::string::npos) << ran.output;
  EXPECT_EQ(test::read_text(log), "q7://settings/voice\n");
  EXPECT_TRUE(app.wait_event("menu", json("settings:voice"))) << app.stderr_text();
  EXPECT_EQ(shown_settings(app), "voice");
}

// With no q7 running, `q7 settings open agents` at a terminal starts q7 on that page, as a settings link clicked
// while q7 is closed does.
TEST_F(LaunchE2E, SettingsOpenWithNoQ7RunningStartsQ7OnThatPage) {
  test::TempDir control;
  ::chmod(control.path().c_str(), 0700);
  test::write_text(control / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
  auto env = test::private_desktop_env();
  env.emplace_back("Q7_CONTROL_DIR", control.path().string());
  const auto stop = control / "stop";
  // A display of its own that stays until the test is done: the q7 started on it outlives the command.
  const std::string script = "'" + test::client_binary().string() + "' settings open agents; code=$?; while [ ! -e '" +
                             stop.string() + "' ]; do sleep 0.1; done; exit $code";
  auto ran = std::async(std::launch::async, [&] {
    return run_at_terminal(
        {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", "/bin/sh", "-c", script}, env);
  });
  json endpoint;
  for (int i = 0;
       i < 600 && !(endpoint = json::parse(test::read_text(control / "endpoint.json"), nullptr, false)).contains("pid");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(endpoint.contains("pid")) << "q7 did not start";
  const auto pid = endpoint["pid"].get<pid_t>();
  // An agent asking for the same page changes nothing: q7 shows it already.
  json shown;
  for (int i = 0; i < 300; ++i) {
    auto asked = cli::test::run_q7({"--json", "settings.open", "section=agents"}, env);
    shown = json::parse(asked.out, nullptr, false);
    if (shown.is_object() && shown.value("shown", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(shown.value("section", ""), "agentControl") << shown.dump();
  EXPECT_EQ(shown.value("changed", true), false) << "q7 did not start on Connect agents: " << shown.dump();

  test::write_text(stop, "");
  const auto done = ran.get();
  EXPECT_EQ(done.code, 0) << done.output;
  EXPECT_NE(done.output.find("Started q7 on Settings \u203a Connect agents."), std::string::npos) << done.output;
  // q7 goes with its display; the test makes sure.
  for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

TEST_F(LaunchE2E, TheWindowComesBackWhereItWasAndIsSavedWhenItCloses) {
  auto file = test::sandbox_dir() / "config/com.vellumcore.q7/.window-state.json";
  test::write_text(file, R"({"main": {"width": 900, "height": 700, "x": 50, "y": 60, "maximized": false},)"
                         R"( "gone": {"width": 640, "height": 480}})");
  {
    DesktopProcess app({}, test::private_desktop_env());
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    auto size = app.eval("return [innerWidth, innerHeight, screenX, screenY];");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->value("ok", json()), json({900, 700, 50, 60})) << app.stderr_text();
    // Closing the last window ends q7; the window's place is written as it goes.
    app.request({{"ctl", "close_window"}, {"label", "main"}});
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0) << app.stderr_text();
  }
  auto saved = json::parse(test::read_text(file), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << test::read_text(file);
  EXPECT_EQ(saved["main"], json({{"width", 900}, {"height", 700}, {"x", 50}, {"y", 60}, {"maximized", false}}));
  EXPECT_EQ(saved["gone"], json({{"width", 640}, {"height", 480}, {"maximized", false}}));
}

TEST_F(LaunchE2E, HeadlessKeepsNoWindowState) {
  test::TempDir home;
  auto env = test::private_desktop_env();
  env.push_back({"Q7_HEADLESS", "1"});
  env.push_back({"Q7_HEADLESS_HOME", home.path().string()});
  env.push_back({"XDG_CONFIG_HOME", (home / "config").string()});
  {
    DesktopProcess app({}, env);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    app.request({{"ctl", "close_window"}, {"label", "main"}});
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0) << app.stderr_text();
  }
  EXPECT_FALSE(std::filesystem::exists(home / "config/com.vellumcore.q7/.window-state.json"));
}

}  // namespace
}  // namespace q7
