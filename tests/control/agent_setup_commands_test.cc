// The interface's agent set-up commands over the real set-up code, with the agents' files in the test's own
// HOME and XDG folders.
#include <gtest/gtest.h>

#include "control/agent_commands.h"
#include "control/control.h"
#include "control/control_state.h"
#include "fake_windows.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::control {
namespace {

namespace fs = std::filesystem;

// Runs the set-up commands against a real control state with a single open project. No server is
// started, because the commands are called through the table directly.
class AgentSetupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/usr/bin:/bin", 1);  // no agent program is found
    ControlOptions options;
    options.control_folder = dir_ / "control";
    options.version = "1.1.3";
    state_ = load_control_settings(options);
    windows_ = std::make_shared<test::FakeWindows>();
    set_control_windows(*state_, windows_);
    // The folder does not exist yet, so plain `canonical` would fail. Resolving it now keeps links
    // in the temporary path from making later comparisons with the open project fail.
    project_ = fs::weakly_canonical(dir_ / "project");
    fs::create_directories(project_ / "sub");
    // The lookup captures `this` and reads `project_` when it is called, so the table must not be
    // used after the fixture is gone.
    table_ = agent_setup_commands(state_, open_project_lookup([this] { return std::vector<fs::path>{project_}; }));
  }
  CommandResult command(std::string_view name, const Json& args = Json::object()) {
    return test::run_command(table_, windows_, name, args);
  }
  // Takes `config_mutex` itself, so a caller must not already hold it.
  bool external() {
    MutexLock lock(state_->config_mutex);
    return state_->config.external;
  }

  q7::test::TempDir dir_;
  fs::path project_;
  std::shared_ptr<ControlState> state_;
  std::shared_ptr<test::FakeWindows> windows_;
  CommandTable table_;
};

TEST_F(AgentSetupCommands, AgentWordsResolveByTheirSpellings) {
  struct Case {
    const char* word;
    // `nullopt` marks a word that names no agent.
    std::optional<std::string_view> id;
  } cases[] = {
      {"Claude", "claude-code"},  {"CLAUDECODE", "claude-code"},    {"code", "vscode"},
      {"codex-desktop", "codex"}, {"claude-app", "claude-desktop"}, {"Open-Code", "opencode"},
      {" claude", std::nullopt},  {"claude ", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_agent_id(c.word), c.id) << c.word;
  // Spaces are not trimmed, so the word fails and is echoed as given, which is why the message has
  // two spaces in a row.
  EXPECT_EQ(command("control_agent_plan", Json{{"agent", " Claude"}}).error(), "unknown agent  Claude");
  EXPECT_EQ(command("control_agent_remove", Json{{"agent", ""}}).error(), "unknown agent ");
  // An absent argument fails while the arguments are decoded; the empty string above gets as far
  // as the agent lookup.
  EXPECT_TRUE(command("control_agent_setup", Json::object())
                  .error()
                  .starts_with("invalid args `agent` for command `control_agent_setup`"));
}

TEST_F(AgentSetupCommands, ListAndPlanTheSevenAgents) {
  Json agents = command("control_agents").value();
  ASSERT_EQ(agents.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& a : agents) ids.push_back(a["id"]);
  // The order matters as well as the set, because the checks below pick agents by index: 4, 5 and
  // 6 are `cursor`, `vscode` and `claude-desktop`.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "opencode", "gemini", "cursor", "vscode",
                                           "claude-desktop"}));
  EXPECT_EQ(agents[0]["program"], "claude");
  for (int i : {4, 5, 6}) EXPECT_EQ(agents[i]["program"], nullptr);

  // Without a blocker and with outside agents off, the plan ends with the step that turns them on.
  Json plan = command("control_agent_plan", Json{{"agent", "claude-desktop"}}).value();
  EXPECT_EQ(plan["blocker"], nullptr);
  EXPECT_EQ(plan["mode"], "connect");
  EXPECT_EQ(
      plan["steps"].back(),
      Json::parse(
          R"({"action":"write","target":"Settings › Connect agents › “Allow agents outside q7”","what":"turns it on, so the agent can reach q7 from sessions outside q7 terminals too"})"));
  // `claude` resolves to an agent with a program, and `SetUp` narrowed `PATH` so that it is not
  // found. A blocked plan offers no steps.
  Json blocked = command("control_agent_plan", Json{{"agent", "claude"}}).value();
  EXPECT_NE(blocked["blocker"], nullptr);
  EXPECT_TRUE(blocked["steps"].empty());
  {
    // Sets the field directly, without saving or announcing it. The inner block frees the mutex
    // before the next command works out a plan from this setting.
    MutexLock lock(state_->config_mutex);
    state_->config.external = true;
  }
  size_t steps = plan["steps"].size();
  // One step fewer, because the closing step that turned outside agents on is no longer needed.
  EXPECT_EQ(command("control_agent_plan", Json{{"agent", "claude-desktop"}}).value()["steps"].size(), steps - 1);
}

TEST_F(AgentSetupCommands, SetupTurnsOutsideAgentsOnOnceAndRemoveUndoesIt) {
  // A set-up that fails leaves the setting alone.
  fs::path config = fs::path(*env_value("XDG_CONFIG_HOME")) / "Claude" / "claude_desktop_config.json";
  // Puts a non-empty folder where the configuration file belongs, so it can be neither written as
  // a file nor replaced by one.
  fs::create_directories(config / "blocked");
  EXPECT_FALSE(command("control_agent_setup", Json{{"agent", "claude-desktop"}}));
  EXPECT_FALSE(external());
  fs::remove_all(config);

  Json done = command("control_agent_setup", Json{{"agent", "Claude-Desktop"}}).value();
  // The answer carries the agent's id, not the spelling that was passed in.
  EXPECT_EQ(done["agent"], "claude-desktop");
  EXPECT_EQ(done["first"], true);
  std::string message = done["message"];
  EXPECT_TRUE(message.ends_with(" \"Allow agents outside q7\" is now on.")) << message;
  EXPECT_TRUE(external());
  // The change has to be on disk too, not just in memory, to outlast this state.
  EXPECT_NE(q7::test::read_text(dir_ / "control" / "config.json").find("\"external\": true"), std::string::npos);
  auto event = windows_->take("control:config");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, Json::parse(R"({"confirm":"none","enabled":true,"external":true})"));
  EXPECT_NE(q7::test::read_text(config).find("mcp"), std::string::npos);

  Json again = command("control_agent_setup", Json{{"agent", "claude-desktop"}}).value();
  EXPECT_FALSE(again["message"].get<std::string>().ends_with("is now on.")) << again;
  EXPECT_EQ(again["first"], false);
  // The first event was taken above, so one found here would mean that an unchanged setting was
  // announced again.
  EXPECT_FALSE(windows_->take("control:config", std::chrono::milliseconds(50)));

  auto removed = command("control_agent_remove", Json{{"agent", "claude-desktop"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->is_string());
  // The quotes limit the search to the entry's own name; a path containing q7 would not count.
  EXPECT_EQ(q7::test::read_text(config).find("\"q7\""), std::string::npos);
}

TEST_F(AgentSetupCommands, TheRepositoryNoteIsWrittenOnlyInsideAnOpenProject) {
  auto init = [&](const fs::path& root, bool remove, bool dry_run) {
    return command("control_agent_init_repo", Json{{"root", root.string()}, {"remove", remove}, {"dryRun", dry_run}});
  };
  // A dry run reports what it would do and leaves the disk alone, even with `remove` set.
  EXPECT_TRUE(init(project_, false, true).value().get<std::string>().starts_with("Would add to "));
  EXPECT_FALSE(fs::exists(project_ / "AGENTS.md"));
  // The root may be a folder below the open project and need not be the project itself.
  EXPECT_TRUE(init(project_ / "sub", false, false));
  EXPECT_NE(q7::test::read_text(project_ / "sub" / "AGENTS.md").find("q7"), std::string::npos);
  EXPECT_TRUE(init(project_ / "sub", true, false));

  fs::path outside = dir_ / "elsewhere";
  fs::create_directories(outside);
  EXPECT_EQ(init(outside, false, false).error(), "project not open: " + outside.string());
  // As text this path starts with the project, yet it leads to `elsewhere`, so it must be resolved
  // before the comparison. The message still shows the path as it was given.
  EXPECT_EQ(init(project_ / ".." / "elsewhere", false, false).error(),
            "project not open: " + (project_ / ".." / "elsewhere").string());
  // A link inside the project that leads out of it is refused too.
  fs::create_symlink(outside / "AGENTS.md", project_ / "AGENTS.md");
  // The root itself is open, so the refusal comes from the file's real location and has its own
  // message. The link's target does not exist yet; writing through it would create the file
  // checked for below.
  auto through_link = init(project_, false, false);
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().starts_with("not inside the open project ")) << through_link.error();
  EXPECT_FALSE(fs::exists(outside / "AGENTS.md"));
  // Both booleans are required.
  EXPECT_TRUE(command("control_agent_init_repo", Json{{"root", project_.string()}, {"remove", false}})
                  .error()
                  .starts_with("invalid args `dryRun` for command `control_agent_init_repo`"));
}

}  // namespace
}  // namespace q7::control
