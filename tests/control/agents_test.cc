// The shared pieces of agent set-up.
#include "control/agents.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace q7::control {
namespace {

TEST(AgentWords, ResolveSpellingsIgnoringCase) {
  struct Case {
    const char* word;
    // An empty kind means the word names no agent. Case is ignored but spaces are not trimmed, so
    // " claude" fails, and "all" is no agent id: select_agents handles it.
    std::optional<AgentKind> kind;
  } cases[] = {
      {"Claude", AgentKind::kClaudeCode}, {"CLAUDECODE", AgentKind::kClaudeCode}, {"code", AgentKind::kVsCode},
      {"codex-desktop", AgentKind::kCodex}, {"claude-app", AgentKind::kClaudeDesktop},
      {"Open-Code", AgentKind::kOpenCode}, {" claude", std::nullopt}, {"", std::nullopt}, {"all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_agent_id(c.word), c.kind) << c.word;
  EXPECT_EQ(agent_display_name(AgentKind::kCodex), "Codex (CLI and app)");
  EXPECT_FALSE(agent_program(AgentKind::kCursor));
  EXPECT_EQ(agent_program(AgentKind::kGemini), "gemini");
}

TEST(AgentWords, SelectionFollowsTheWordThenTheState) {
  // The expectations below turn on the last two flags: the fourth is set for the first three
  // agents, the fifth only for the outdated one.
  std::vector<AgentStatusFlags> statuses{
      {AgentKind::kClaudeCode, true, true, true, true, false},    // fine
      {AgentKind::kCodex, true, true, true, true, true},          // outdated
      {AgentKind::kGemini, false, false, false, true, false},     // managed, gone
      {AgentKind::kCursor, true, false, false, false, false},     // needs set-up
  };
  // A named agent is returned whatever its state, here one with nothing to do.
  EXPECT_EQ(select_agents(statuses, "Claude", true).value(), std::vector<AgentKind>{AgentKind::kClaudeCode});
  // Unlike agent names, "all" must be in lower case; "ALL" is looked up as an agent and fails.
  EXPECT_EQ(select_agents(statuses, "ALL", true).error(),
            "unknown agent `ALL` (claude-code, codex, opencode, gemini, cursor, vscode, claude-desktop)");
  // With true, Claude Code (fine) and Gemini (gone) drop out, leaving the outdated agent and the
  // one needing set-up.
  EXPECT_EQ(select_agents(statuses, "all", true).value(),
            (std::vector<AgentKind>{AgentKind::kCodex, AgentKind::kCursor}));
  // With false, the fourth flag decides: Gemini stays although it is gone, and Cursor is left out.
  EXPECT_EQ(select_agents(statuses, std::nullopt, false).value(),
            (std::vector<AgentKind>{AgentKind::kClaudeCode, AgentKind::kCodex, AgentKind::kGemini}));
  // Nothing to do is a success with an empty list, not an error.
  EXPECT_TRUE(select_agents({statuses[0]}, std::nullopt, true).value().empty());
}

TEST(AgentFiles, JsonFilesAndRepositoryRoots) {
  q7::test::TempDir dir;
  q7::test::write_text(dir / "one.json", " {\"b\":1,\"a\":[]}\n");
  // A second value after the first makes the file invalid, while the surrounding whitespace in
  // one.json is accepted.
  q7::test::write_text(dir / "two.json", "{} {}");
  EXPECT_EQ(read_json_file(dir / "one.json").value()["b"], 1);
  EXPECT_FALSE(read_json_file(dir / "two.json"));
  EXPECT_FALSE(read_json_file(dir / "none.json"));
  EXPECT_EQ(pretty_json_text(Json::object()), "{}\n");
  // Keys come out sorted, not in the order they were parsed.
  EXPECT_EQ(pretty_json_text(Json::parse(R"({"b":1,"a":2})")), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");

  q7::test::write_text(dir / "repo" / ".git" / "HEAD", "x");
  // Here .git is a file, which marks a root just as the folder above does.
  q7::test::write_text(dir / "repo" / "wt" / ".git", "gitdir: elsewhere");
  std::filesystem::create_directories(dir / "repo" / "wt" / "src" / "deep");
  std::filesystem::create_directories(dir / "repo" / "lib");
  // The climb from deep passes src and stops at wt, the nearest root, before reaching repo.
  EXPECT_EQ(find_repo_root(dir / "repo" / "wt" / "src" / "deep"), dir / "repo" / "wt");
  EXPECT_EQ(find_repo_root(dir / "repo" / "lib"), dir / "repo");
  std::filesystem::create_directories(dir / "plain");
  // With no .git found on the way up, the starting folder is the answer.
  EXPECT_EQ(find_repo_root(dir / "plain").filename(), "plain");
  EXPECT_EQ(skill_installed_note(AgentKind::kCursor).note,
            "Skill installed. Open the link to let Cursor install the q7 MCP server.");
  EXPECT_EQ(cannot_remove_error("/x", "denied"), "cannot remove /x: denied");
}

}  // namespace
}  // namespace q7::control
