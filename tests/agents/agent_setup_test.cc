/*
 * Runs agent setup from end to end in a sandboxed home: plan, connect, probe, status and removal,
 * both through the library calls and through `cli::agent_cli`. A typical test writes the user's
 * configuration, connects an agent, checks the files and the install manifest, then removes the
 * agent and compares the result with the start. The manifest joins the two halves: connecting
 * records files, folders and commands in it, and removal works from that record. Claude Code is
 * played by shell scripts that log their calls, so the commands and their order can be compared as
 * text.
 */
#include "agents/agent_setup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "agent_fixture.h"
#include "agents/bundle.h"
#include "agents/codex_config.h"
#include "agents/mcp_entry.h"
#include "agents/repo_block.h"
#include "cli/agent_cli.h"
#include "control/control_dir.h"
#include "support/silent_remote.h"
#include "util/json.h"

namespace q7::agents::test {
namespace {

// The id of a process that has ended and been reaped: no process has it until the kernel hands it out again.
uint32_t ended_process_id() {
  // The child leaves through `_exit`, which runs no exit handlers and flushes no buffers copied
  // from the test process. It must be waited for, because an ended child that nobody has reaped
  // still occupies its id. The answer 0 means that the fork or the wait failed.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0 || ::waitpid(child, nullptr, 0) != child) return 0;
  return static_cast<uint32_t>(child);
}

// Every regular file under the folders, with its bytes; q7's own data folder and Claude Code's plugin lists
// (written by the fake `claude`) are left out.
std::map<std::string, std::string> snapshot(const std::vector<fs::path>& roots) {
  // Folders are not recorded, so an empty folder left behind does not show in a comparison; the
  // tests check for those separately. A root that does not exist adds nothing, which lets a
  // snapshot be taken before q7 creates it.
  std::map<std::string, std::string> files;
  for (const auto& root : roots) {
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      std::string path = entry.path().string();
      if (!entry.is_regular_file() || path.find("/.claude/plugins") != std::string::npos) continue;
      files[path] = read_text(entry.path());
    }
  }
  return files;
}

class AgentSetupTest : public AgentSandbox {
 protected:
  // The places where the agents' files of the user live. q7's own folder for records and backups
  // lies under neither, so it does not disturb a before-and-after comparison.
  std::vector<fs::path> user_roots() const { return {home, q7::test::sandbox_dir() / "config"}; }

  // The parse result is dereferenced unchecked, so the file must hold valid JSON.
  Json json_at(const fs::path& path) { return *parse_json(read_text(path)); }
};

// Takes all agents through one round trip from starting files of different shapes: one-line and
// indented JSON, blanks only, a file with mode 0600, a TOML file with a comment, and no file at
// all. The `before` snapshot is the yardstick at the end, so everything the user owns has to be
// written before it is taken.
TEST_F(AgentSetupTest, SevenAgentsConnectThenRemoveRestoresEverything) {
  add_program("claude", kFakeClaude);
  AgentPaths p = paths();
  write_text(p.claude_code_config, R"({"theme":"dark","mcpServers":{"other":{"command":"x"}}})");
  write_text(claude_settings_file(p), "{\n  \"model\": \"opus\"\n}\n");
  write_text(p.codex_config, "# my settings\nmodel = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n");
  write_text(p.gemini_config, "{\"ui\": {\"theme\": \"x\"}}\n");
  ::chmod(p.gemini_config.c_str(), 0600);
  // A file of nothing but blanks is accepted like an empty configuration, and these exact bytes
  // have to be back after removal.
  write_text(p.cursor_config, "  \n");
  write_text(p.claude_desktop_config, R"({"mcpServers":{}})");
  write_text(p.agents_home / "skills/q7/SKILL.md", "my own skill\n");
  const auto before = snapshot(user_roots());

  for (AgentKind agent : kAllAgents) {
    auto outcome = connect_agent(agent, p, exe);
    ASSERT_TRUE(outcome) << agent_id(agent) << ": " << outcome.error();
    EXPECT_EQ(outcome->first, agent == AgentKind::kClaudeCode);
    EXPECT_TRUE(outcome->message.starts_with("Connected:")) << outcome->message;
  }

  // The entries, exactly.
  EXPECT_EQ(read_text(p.codex_config),
            "# my settings\nmodel = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n\n" + codex_block(exe));
  EXPECT_EQ(json_at(p.gemini_config)["mcpServers"]["q7"],
            *parse_json(R"({"args":["mcp"],"command":"/opt/q7/bin/q7"})"));
  EXPECT_EQ(json_at(p.gemini_config)["ui"]["theme"], "x");
  EXPECT_EQ(json_at(p.vscode_config),
            *parse_json(R"({"servers":{"q7":{"args":["mcp"],"command":"/opt/q7/bin/q7","type":"stdio"}}})"));
  Json opencode = json_at(p.opencode_config);
  EXPECT_EQ(opencode["$schema"], "https://opencode.ai/config.json");
  EXPECT_EQ(opencode["mcp"]["q7"]["command"], Json::array({exe, "mcp"}));
  for (const fs::path& written :
       {p.gemini_config, p.vscode_config, p.cursor_config, p.claude_desktop_config, p.opencode_config}) {
    EXPECT_TRUE(read_text(written).ends_with("}\n")) << written;
  }
  EXPECT_EQ(read_text(p.claude_desktop_config), R"({"mcpServers":{"q7":{"args":["mcp"],"command":"/opt/q7/bin/q7"}}})"
                                                "\n")
      << "a one-line file stays one line";
  EXPECT_TRUE(json_at(p.cursor_config)["mcpServers"].contains("q7"));
  EXPECT_TRUE(json_at(p.claude_desktop_config)["mcpServers"].contains("q7"));
  EXPECT_EQ(read_text(p.claude_code_config), R"({"theme":"dark","mcpServers":{"other":{"command":"x"}}})")
      << "Claude Code with plugins gets the plugin, not a file edit";
  // With plugins the server entry lives in the plugin's own .mcp.json, which is why the user's
  // .claude.json above kept its bytes.
  EXPECT_EQ(read_text(plugin_folder(p.agents_dir) / ".mcp.json"),
            "{\n  \"mcpServers\": {\n    \"q7\": {\n      \"args\": [\n        \"mcp\"\n      ],\n      \"command\": "
            "\"/opt/q7/bin/q7\"\n    }\n  }\n}\n");
  EXPECT_EQ(read_text(p.agents_home / "skills/q7/SKILL.md"), skill_file_text());
  // The whole log is compared, which proves the order, marketplace before plugin, and also that no
  // other `claude` command such as `mcp add` was run.
  EXPECT_EQ(calls(),
            "plugin marketplace add " + (p.agents_dir / "claude-marketplace").string() + "\nplugin install q7@q7\n");

  // The manifest records every agent; the user's own skill folder went to the backups once.
  Manifest manifest = *read_manifest(p);
  ASSERT_EQ(manifest.agents.size(), 7u);
  EXPECT_EQ(manifest.agents["claude-code"].via, "plugin");
  // The stamp of the installed bundle is stored with each agent so that a later run can tell an
  // outdated installation from a current one.
  EXPECT_EQ(manifest.agents["codex"].bundle, bundle_stamp());
  // The configuration file is the first item of Gemini's record; `std::get` throws if another kind
  // of item stands there.
  const auto& gemini_file = std::get<FileItem>(manifest.agents["gemini"].items.front());
  ASSERT_TRUE(gemini_file.backup);
  EXPECT_EQ(read_text(*gemini_file.backup), "{\"ui\": {\"theme\": \"x\"}}\n");
  EXPECT_EQ(mode_of(*gemini_file.backup), 0600u) << "a backup keeps the original's permissions";
  EXPECT_EQ(mode_of(p.gemini_config), 0600u);
  // Several agents share the skill folder under `agents_home`. Only the first of them finds the
  // user's version there; the later ones find q7's and must not back that up as if it were the
  // user's. Each matching name adds 1 to the count.
  int skill_backups = 0;
  for (const auto& entry : fs::directory_iterator(backups_dir(p))) {
    skill_backups += entry.path().filename().string().ends_with("-q7");
  }
  EXPECT_EQ(skill_backups, 1);

  // Claude Desktop is the one agent expected without the skill: the `!=` asks for `skill` true for
  // the other ids and false for this one.
  for (const AgentStatus& status : agent_statuses(p, exe)) {
    EXPECT_TRUE(status.connected && status.current && status.managed && status.skill != (status.id == "claude-desktop"))
        << status.id;
    EXPECT_FALSE(status.outdated) << status.id;
  }
  EXPECT_EQ(agent_statuses(p, exe)[0].via, "plugin");
  EXPECT_TRUE(agent_statuses(p, exe)[0].hook);

  for (AgentKind agent : kAllAgents) {
    auto removed = remove_agent_setup(agent, p);
    ASSERT_TRUE(removed) << agent_id(agent) << ": " << removed.error();
    EXPECT_TRUE(removed->starts_with("Removed: ")) << *removed;
  }
  // The .q7-backup side copies stay behind on purpose and were not there at the start, so they are
  // taken out before the two snapshots are compared.
  auto after = snapshot(user_roots());
  std::erase_if(after, [](const auto& file) { return file.first.ends_with(".q7-backup"); });
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(p.vscode_config.parent_path())) << "folders q7 created are gone";
  EXPECT_FALSE(fs::exists(p.opencode_config.parent_path()));
  EXPECT_FALSE(fs::exists(marketplace_dir(p)));
  EXPECT_TRUE(read_manifest(p)->agents.empty());
  // Removal undoes the commands in reverse: the plugin goes before the marketplace it came from.
  EXPECT_NE(calls().find("plugin uninstall q7@q7\nplugin marketplace remove q7\n"), std::string::npos) << calls();

  // Removing an agent that is no longer connected succeeds and says so. Codex and Gemini had a
  // file before q7 changed it, so a side copy exists and is named; the VS Code file was created by
  // q7 and has none.
  for (AgentKind agent : {AgentKind::kCodex, AgentKind::kGemini, AgentKind::kVsCode}) {
    auto again = remove_agent_setup(agent, p);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->starts_with("q7 was not connected.")) << *again;
    EXPECT_EQ(again->find("\nkept: ") != std::string::npos, agent != AgentKind::kVsCode) << "side copies are named";
  }
}

// The manifest is a plain file on disk, so removal checks its steps against the agent's own
// locations before it acts on them. Each row changes one thing in Gemini's record, and both the
// dry run and the real removal must refuse it and leave the disk as it was.
TEST_F(AgentSetupTest, EditedManifestCannotReachOutsideTheAgentsLocations) {
  AgentPaths p = paths();
  write_text(p.gemini_config, "{}\n");
  ASSERT_TRUE(connect_agent(AgentKind::kGemini, p, exe));
  // Kept so that each row starts from the intact record, and so that the real removal at the end
  // has something to work from.
  const std::string good = read_text(manifest_path(p));
  const fs::path victim = home / "important.txt";
  write_text(victim, "keep me");

  struct Edit {
    const char* name;
    std::function<void(InstallRecord&)> change;
  };
  const Edit edits[] = {
      {"a file elsewhere", [&](InstallRecord& r) { std::get<FileItem>(r.items[0]).path = victim.string(); }},
      {"a folder elsewhere",
       [&](InstallRecord& r) {
         r.items.push_back(DirItem{home.string(), std::nullopt, {}});
       }},
      {"a backup outside the backups",
       [&](InstallRecord& r) { std::get<FileItem>(r.items[0]).backup = (home / "x").string(); }},
      {"a backup escaping with ..",
       [&](InstallRecord& r) {
         // This path begins with the backups folder and leaves it again through "..", so a
         // comparison of leading text alone would let it pass.
         std::get<FileItem>(r.items[0]).backup = (backups_dir(p) / ".." / ".." / "x").string();
       }},
      {"another command",
       [&](InstallRecord& r) {
         r.items.push_back(CommandItem{{"rm", "-rf", "/"}, {"touch", victim.string()}});
       }},
  };
  for (const Edit& edit : edits) {
    Manifest manifest = *parse_manifest(good);
    edit.change(manifest.agents["gemini"]);
    ASSERT_TRUE(write_manifest(manifest, p.agents_dir));
    const std::string edited = read_text(manifest_path(p));
    // q7's own folder is included here, unlike in `user_roots()`, so a refused removal that
    // touched the backups or the manifest would show as well.
    const auto before = snapshot({home, q7::test::sandbox_dir() / "config", p.agents_dir});
    // The dry run foretells the refusal: the refused step marked, the real run's reason, the failing code.
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    cli::AgentCliContext context{out, err, in, false, p, exe, home.string()};
    EXPECT_EQ(cli::agent_cli({"remove", "gemini", "--dry-run"}, context), 1) << edit.name;
    EXPECT_TRUE(
        out.str().starts_with("Gemini CLI: would remove nothing; the install manifest asks for steps q7 "
                              "refuses\n"))
        << out.str();
    // Nothing runs, so only the refused steps are listed: no line reads as a step that would be taken.
    const std::string listed = out.str().substr(out.str().find('\n') + 1);
    EXPECT_FALSE(listed.empty()) << out.str();
    // Moves from line start to line start: `at` becomes the position after the next newline and
    // reaches the size after the last line. This relies on the list ending with a newline.
    for (size_t at = 0; at < listed.size(); at = listed.find('\n', at) + 1) {
      EXPECT_TRUE(listed.substr(at).starts_with("  refused: ")) << edit.name << ":\n" << out.str();
    }
    auto removed = remove_agent_setup(AgentKind::kGemini, p);
    ASSERT_FALSE(removed) << edit.name;
    EXPECT_NE(removed.error().find("not one of Gemini CLI's setup locations"), std::string::npos) << removed.error();
    // The dry run wrote its reason before the real removal was tried, so this equality shows that
    // both come to the same verdict in the same words.
    EXPECT_EQ(err.str(), "q7: Gemini CLI: " + removed.error() + "\n");
    EXPECT_EQ(snapshot({home, q7::test::sandbox_dir() / "config", p.agents_dir}), before) << edit.name;
    EXPECT_EQ(read_text(manifest_path(p)), edited) << edit.name;
  }
  ::unlink(manifest_path(p).c_str());
  write_text(manifest_path(p), good);
  // With the intact record back, the same removal goes through, so the refusals were caused by the
  // edits and left the setup usable.
  EXPECT_TRUE(remove_agent_setup(AgentKind::kGemini, p));
  EXPECT_EQ(read_text(victim), "keep me");
}

// Two things a removal must respect: a configuration that is a link into a dotfiles folder stays a
// link, and what the user added after the connect stays in the file.
TEST_F(AgentSetupTest, UserEditsSurviveRemovalAndSymlinkedDotfilesStayLinks) {
  AgentPaths p = paths();
  const fs::path real = home / "dotfiles/cursor-mcp.json";
  write_text(real, R"({"mcpServers":{"mine":{"command":"m"}}})");
  ::chmod(real.c_str(), 0600);
  fs::create_directories(p.cursor_config.parent_path());
  fs::create_symlink(real, p.cursor_config);

  ASSERT_TRUE(connect_agent(AgentKind::kCursor, p, exe));
  EXPECT_TRUE(fs::is_symlink(p.cursor_config)) << "the write goes through the link";
  EXPECT_TRUE(json_at(real)["mcpServers"].contains("q7"));
  EXPECT_EQ(mode_of(real), 0600u);

  // After this edit the file is no longer what q7 wrote. Putting the original back would lose
  // "added-later", so removal has to take out its own entry only.
  Json edited = json_at(real);
  edited["mcpServers"]["added-later"] = {{"command", "y"}};
  write_text(real, to_pretty(edited));
  auto removed = remove_agent_setup(AgentKind::kCursor, p);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_NE(removed->find("changed after q7 connected it, so only q7's entry was removed; the original is kept at "),
            std::string::npos)
      << *removed;
  Json left = json_at(real);
  EXPECT_FALSE(left["mcpServers"].contains("q7"));
  EXPECT_TRUE(left["mcpServers"].contains("added-later"));
  EXPECT_TRUE(fs::is_symlink(p.cursor_config));
}

// Comments are not part of JSON and would be lost if such a file were parsed and written again, so
// q7 declines and leaves the bytes alone. Agents with an install link still succeed, with the link
// in place of the file edit.
TEST_F(AgentSetupTest, FilesThatAreNotPlainJsonAreNeverRewritten) {
  AgentPaths p = paths();
  const std::string with_comments = "{\n  // mine\n  \"mcpServers\": {}\n}\n";
  write_text(p.gemini_config, with_comments);
  auto gemini = connect_agent(AgentKind::kGemini, p, exe);
  ASSERT_FALSE(gemini);
  EXPECT_TRUE(gemini.error().ends_with("; add q7 by hand with the snippet below")) << gemini.error();
  EXPECT_EQ(read_text(p.gemini_config), with_comments);

  // Cursor and VS Code get an install link instead, and the skill.
  write_text(p.vscode_config, with_comments);
  auto vscode = connect_agent(AgentKind::kVsCode, p, exe);
  ASSERT_TRUE(vscode) << vscode.error();
  EXPECT_EQ(vscode->message, "Skill installed. Open the link to let VS Code install the q7 MCP server.");
  EXPECT_TRUE(vscode->link && vscode->link->starts_with("vscode:mcp/install?"));
  EXPECT_EQ(read_text(p.vscode_config), with_comments);

  struct Case {
    const char* text;
    const char* error_end;
  };
  // Both texts are valid JSON with no place for an entry: in the first the root is an array, in
  // the second the table is a string. The error names the obstacle and the file keeps its text.
  for (const Case& c : {Case{"[1]", " is not a JSON object"}, Case{R"({"mcpServers":"x"})", " is not an object"}}) {
    write_text(p.claude_desktop_config, c.text);
    auto result = set_json_config_entry(p.claude_desktop_config, "mcpServers", Json::object(), true, true);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().ends_with(c.error_end)) << result.error();
    EXPECT_EQ(read_text(p.claude_desktop_config), c.text);
  }
}

// Writes the entry twice, so that the second write finds a file q7 has already changed. The side
// copy must still hold the text from before the first write, or the user's original would be gone.
TEST_F(AgentSetupTest, EntryWritesKeepTheFirstSideCopyAndLeaveJsoncAlone) {
  AgentPaths p = paths();
  const std::string original = R"({"model": "x", "mcp": {"q7": {"command": ["/old/q7", "mcp"]}}})";
  write_text(p.opencode_config, original);
  ASSERT_TRUE(write_mcp_entry(AgentKind::kOpenCode, p, exe));
  ASSERT_TRUE(write_mcp_entry(AgentKind::kOpenCode, p, "/new/q7"));
  Json config = json_at(p.opencode_config);
  EXPECT_FALSE(config.contains("$schema")) << "only a file the write created gets the schema";
  EXPECT_EQ(config["model"], "x");
  EXPECT_EQ(config["mcp"]["q7"]["command"], Json::array({"/new/q7", "mcp"}));
  EXPECT_TRUE(read_text(p.opencode_config).ends_with("}\n"));
  EXPECT_EQ(read_text(p.opencode_config.string() + ".q7-backup"), original);

  // The mere presence of a .jsonc file beside the .json one is enough for a refusal: this one
  // holds only `{}` and no comment. Its name appears in the message, and the .json file is not
  // touched either.
  fs::path jsonc = p.opencode_config;
  jsonc.replace_extension("jsonc");
  write_text(jsonc, "{}");
  const std::string before = read_text(p.opencode_config);
  auto refused = write_mcp_entry(AgentKind::kOpenCode, p, exe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), jsonc.string() + " uses comments (JSONC); add q7 by hand with the snippet below");
  EXPECT_EQ(read_text(p.opencode_config), before);
}

// The entry is fitted into the text as the user laid it out, and taking it out again must give the
// old bytes. A parse and a fresh print would reorder the members and change the spacing.
TEST_F(AgentSetupTest, EntryWritesKeepTheUsersOrderAndIndentation) {
  AgentPaths p = paths();
  struct Case {
    std::string before;
    std::string after;  // with q7's entry
  };
  // The indentation follows the file: with four blanks per level the "q7" member sits at eight,
  // with tabs at two tabs. In a one-line file the entry goes on the same line. The last row has no
  // `mcpServers` and no final newline, so the table comes and goes as a whole and the missing
  // newline stays missing.
  const Case cases[] = {
      {"{\n    \"zeta\": 1,\n    \"mcpServers\": {\n        \"b\": {},\n        \"a\": {}\n    },\n    \"alpha\": "
       "\"x\"\n}\n",
       "{\n    \"zeta\": 1,\n    \"mcpServers\": {\n        \"b\": {},\n        \"a\": {},\n        \"q7\": {\n"
       "            \"args\": [\n                \"mcp\"\n            ],\n            \"command\": \"/opt/q7/bin/q7\"\n"
       "        }\n    },\n    \"alpha\": \"x\"\n}\n"},
      // Values q7 does not touch keep the user's layout: one-line objects and arrays stay on one line.
      {"{\n  \"ui\": { \"theme\": \"x\" },\n  \"tools\": [\"a\", \"b\"],\n  \"mcpServers\": {\n"
       "    \"other\": { \"command\": \"x\", \"args\": [\"1\"] }\n  }\n}\n",
       "{\n  \"ui\": { \"theme\": \"x\" },\n  \"tools\": [\"a\", \"b\"],\n  \"mcpServers\": {\n"
       "    \"other\": { \"command\": \"x\", \"args\": [\"1\"] },\n    \"q7\": {\n      \"args\": [\n"
       "        \"mcp\"\n      ],\n      \"command\": \"/opt/q7/bin/q7\"\n    }\n  }\n}\n"},
      {R"({"a": [1, 2], "mcpServers": {"o": {}}})"
       "\n",
       R"({"a": [1, 2], "mcpServers": {"o": {}, "q7": {"args":["mcp"],"command":"/opt/q7/bin/q7"}}})"
       "\n"},
      {"{\n\t\"z\": true,\n\t\"a\": false\n}",
       "{\n\t\"z\": true,\n\t\"a\": false,\n\t\"mcpServers\": {\n\t\t\"q7\": {\n\t\t\t\"args\": [\n\t\t\t\t\"mcp\"\n"
       "\t\t\t],\n\t\t\t\"command\": \"/opt/q7/bin/q7\"\n\t\t}\n\t}\n}"},
  };
  for (const Case& c : cases) {
    write_text(p.gemini_config, c.before);
    ASSERT_TRUE(write_mcp_entry(AgentKind::kGemini, p, exe));
    EXPECT_EQ(read_text(p.gemini_config), c.after);
    EXPECT_EQ(remove_mcp_entry(AgentKind::kGemini, p), "Disconnected.");
    EXPECT_EQ(read_text(p.gemini_config), c.before) << "only q7's lines came and went";
  }
}

// A plan must not promise what the setup would refuse. Each row has a form q7 does not edit: a
// commented JSON file, an inline TOML table, and a table that is a string. The plan's blocker and
// the error of the real attempt have to be the same text.
TEST_F(AgentSetupTest, AWriteThatWouldBeRefusedIsPlannedAsRefusedAndLeavesNothing) {
  AgentPaths p = paths();
  struct Case {
    AgentKind agent;
    std::string text;
  };
  const Case cases[] = {
      {AgentKind::kGemini, "{\n  // mine\n  \"mcpServers\": {}\n}\n"},
      {AgentKind::kCodex, "mcp_servers = { q7 = { command = \"/x\" } }\n"},
      {AgentKind::kClaudeDesktop, R"({"mcpServers": "x"})"},
  };
  for (const Case& c : cases) {
    const fs::path& config = p.config_for(c.agent);
    write_text(config, c.text);
    // Has to come before the connect, since the point is that the refusal is already known when
    // nothing has been tried.
    AgentPlan plan = build_agent_plan(c.agent, p, exe);
    ASSERT_TRUE(plan.blocker) << agent_id(c.agent) << ": the plan announces a write the setup refuses";
    EXPECT_TRUE(plan.steps.empty()) << agent_id(c.agent);
    auto connected = connect_agent(c.agent, p, exe);
    ASSERT_FALSE(connected) << agent_id(c.agent);
    EXPECT_EQ(connected.error(), *plan.blocker);
    EXPECT_EQ(read_text(config), c.text);
    EXPECT_FALSE(fs::exists(backups_dir(p))) << agent_id(c.agent) << ": no empty backups folder";
    EXPECT_FALSE(lexists(side_copy_path(config))) << agent_id(c.agent);
    EXPECT_FALSE(fs::exists(manifest_path(p))) << agent_id(c.agent);
  }
  // The empty folders an older q7 left after such a refusal go with the next removal.
  fs::create_directories(backups_dir(p));
  // Cursor was never connected here, yet its removal succeeds and also clears q7's empty folders.
  auto removed = remove_agent_setup(AgentKind::kCursor, p);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(p.agents_dir));
}

// `connected` asks only whether a q7 entry exists, `current` also whether its command is this
// program. An entry for /elsewhere/q7 is therefore connected but not current, as is an entry
// without a command. A file that cannot be parsed counts as neither.
TEST_F(AgentSetupTest, ProbeTellsConnectedFromCurrent) {
  AgentPaths p = paths();
  struct Case {
    const char* config;
    bool connected;
    bool current;
  };
  const Case cases[] = {
      {R"({"mcpServers": {"q7": {"command": "/opt/q7/bin/q7", "args": ["mcp"]}}})", true, true},
      {R"({"mcpServers": {"q7": {"command": "/elsewhere/q7", "args": ["mcp"]}}})", true, false},
      {R"({"mcpServers": {"q7": {"args": ["mcp"]}}})", true, false},
      {R"({"mcpServers": {"other": {"command": "/opt/q7/bin/q7"}}})", false, false},
      {"{ // mine\n}", false, false},
  };
  for (const Case& c : cases) {
    write_text(p.gemini_config, c.config);
    AgentStatus status = probe_agent(AgentKind::kGemini, p, exe);
    EXPECT_EQ(status.connected, c.connected) << c.config;
    EXPECT_EQ(status.current, c.current) << c.config;
    EXPECT_EQ(status.via, c.connected ? "mcp" : "") << c.config;
    EXPECT_TRUE(status.installed) << "the folder of its configuration exists";
  }
}

// Anything but a yes declines: "no", a bare Enter, the end of input and the near miss "yess". "Yes
// " with a capital and a trailing blank is accepted. That row has to stay last, because it creates
// the file whose absence the earlier rows check.
TEST_F(AgentSetupTest, SetupAsksOnATerminalAndOnlyYesConnects) {
  fs::create_directories(home / ".gemini");
  AgentPaths p = paths();
  struct Case {
    const char* answer;
    int code;
  };
  // The declines first: each must leave the configuration untouched.
  for (const Case& c : {Case{"no\n", 1}, Case{"\n", 1}, Case{"", 1}, Case{"yess\n", 1}, Case{"Yes \n", 0}}) {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in(c.answer);
    // The `true` after the streams stands for a terminal, which makes the command ask; runs that
    // pass `false` get no question.
    cli::AgentCliContext context{out, err, in, true, p, exe, home.string()};
    EXPECT_EQ(cli::agent_cli({"setup", "gemini", "--json"}, context), c.code) << c.answer << err.str();
    EXPECT_NE(out.str().find("Gemini CLI: connect (not connected yet)\n"), std::string::npos)
        << "--json without --dry-run still shows the plan as text: " << out.str();
    EXPECT_NE(out.str().find("Connect? [y/N] "), std::string::npos) << out.str();
    // Declining gives exit code 1 rather than 0, so a script can tell it from a finished setup.
    if (c.code == 1) {
      EXPECT_TRUE(out.str().ends_with("Nothing changed.\n")) << out.str();
      EXPECT_FALSE(fs::exists(p.gemini_config)) << c.answer;
    }
  }
  EXPECT_TRUE(json_at(p.gemini_config)["mcpServers"].contains("q7"));
}

// Two cases at the command line: a setup that cannot succeed must return a failing code even after
// a yes, and a dry-run removal must recognise an entry for which the manifest has no record.
TEST_F(AgentSetupTest, BlockedSetupFailsWhateverTheAnswerAndDryRunRemovalNamesOldEntries) {
  AgentPaths p = paths();
  struct Run {
    int code;
    std::string out;
  };
  // Runs one command as if on a terminal, with `answer` as the typed input. Only the exit code and
  // standard output are handed back.
  auto run = [&](const std::vector<std::string>& words, const std::string& answer) {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in(answer);
    cli::AgentCliContext context{out, err, in, true, p, exe, home.string()};
    int code = cli::agent_cli(words, context);
    return Run{code, out.str()};
  };
  // No `claude` and no Claude Code configuration: nothing can be connected, yet the plan is shown and asked.
  for (const auto& [words, answer] :
       {std::pair{std::vector<std::string>{"setup", "claude-code"}, std::string("y\n")},
        std::pair{std::vector<std::string>{"setup", "claude-code", "--yes"}, std::string()}}) {
    Run blocked = run(words, answer);
    EXPECT_EQ(blocked.code, 1) << blocked.out;
    EXPECT_TRUE(blocked.out.starts_with("Claude Code\n  cannot connect: ")) << blocked.out;
    // The closing line of a successful setup must be missing, since no agent was connected.
    EXPECT_EQ(blocked.out.find("Agents in q7 terminals can use q7 now."), std::string::npos) << blocked.out;
  }
  EXPECT_FALSE(fs::exists(p.claude_dir));

  // An entry that q7 wrote without keeping a record (an older q7, or by hand from its snippet).
  write_text(p.cursor_config, R"({"mcpServers": {"q7": {"command": "/opt/q7/bin/q7", "args": ["mcp"]}}})");
  const std::string before = read_text(p.cursor_config);
  // With no manifest to go by, the entry is found by reading the configuration itself. Exit code 0
  // says that the real removal would have something to do and could do it.
  Run dry = run({"remove", "cursor", "--dry-run"}, "");
  EXPECT_EQ(dry.code, 0);
  EXPECT_EQ(dry.out, "Cursor: would remove its q7 MCP entry (connected by an older q7)\n");
  EXPECT_EQ(read_text(p.cursor_config), before);
}

// Only the JSON value true allows outside access; the string "true" does not. A file that breaks
// off in the middle gives `kUnknown`, and the status treats that like "not allowed" and shows its
// note.
TEST_F(AgentSetupTest, OutsideAccessNoteFollowsTheControlConfiguration) {
  AgentPaths p = paths();
  write_text(p.gemini_config, R"({"mcpServers": {"q7": {"command": "/opt/q7/bin/q7", "args": ["mcp"]}}})");
  const fs::path config = p.control_dir / "config.json";
  struct Case {
    std::optional<std::string> text;  // none: no file
    OutsideAccess access;
  };
  const Case cases[] = {
      {std::nullopt, OutsideAccess::kNotAllowed},
      {R"({"external": true})", OutsideAccess::kAllowed},
      {R"({"external": "true"})", OutsideAccess::kNotAllowed},
      {R"({"external": false})", OutsideAccess::kNotAllowed},
      {R"({"external": tr)", OutsideAccess::kUnknown},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // Each row starts without the file, so the row with no text does not read what an earlier row
    // left.
    fs::remove(config, ignored);
    if (c.text) write_text(config, *c.text);
    const std::string label = c.text.value_or("(no file)");
    EXPECT_EQ(outside_access_from_config(p), c.access) << label;
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    cli::AgentCliContext context{out, err, in, false, p, exe, home.string()};
    EXPECT_EQ(cli::agent_cli({"status"}, context), 0);
    const bool note = out.str().find("\nAgents in q7 terminals can use q7 now.") != std::string::npos;
    // The note is left out only when access is known to be allowed, so it also appears in the
    // unknown case.
    EXPECT_EQ(note, c.access != OutsideAccess::kAllowed) << label << ": " << out.str();
  }
}

// A Codex entry of the user's own named q7: the plan says it is replaced, its variables stay while q7 is connected,
// and removal puts the entry back as it was.
TEST_F(AgentSetupTest, TheUsersOwnCodexEntryIsReplacedKeepingItsVariables) {
  AgentPaths p = paths();
  const std::string mine = "[mcp_servers.q7]\ncommand = \"/mine/q7\"\nenv = { API_KEY = \"k\" }\n";
  write_text(p.codex_config, mine);
  AgentPlan plan = build_agent_plan(AgentKind::kCodex, p, exe);
  ASSERT_FALSE(plan.steps.empty());
  EXPECT_TRUE(plan.steps[0].what.starts_with("replaces the [mcp_servers.q7] entry there with the q7 MCP server"))
      << plan.steps[0].what;
  ASSERT_TRUE(connect_agent(AgentKind::kCodex, p, exe));
  const std::string connected = read_text(p.codex_config);
  // `value_or` flattens the nested optional: a missing entry and an entry without a command both
  // become an empty value, which is not equal to `exe`.
  EXPECT_EQ(codex_entry_command(connected).value_or(std::nullopt), exe);
  EXPECT_TRUE(connected.ends_with("[mcp_servers.q7.env]\nAPI_KEY = 'k'\n")) << connected;
  // Run again, q7's own block is rewritten, not "replaced", and the variables still stay.
  EXPECT_TRUE(build_agent_plan(AgentKind::kCodex, p, exe).steps[0].what.starts_with("adds [mcp_servers.q7]"));
  ASSERT_TRUE(connect_agent(AgentKind::kCodex, p, exe));
  // Connecting twice must give the same bytes. A second block or a doubled env table would show
  // here.
  EXPECT_EQ(read_text(p.codex_config), connected);
  ASSERT_TRUE(remove_agent_setup(AgentKind::kCodex, p));
  // The original comes back although two connects ran, so the second one must not have recorded
  // q7's own version as the text to restore.
  EXPECT_EQ(read_text(p.codex_config), mine);
  fs::remove(p.codex_config);
  fs::remove(side_copy_path(p.codex_config));
}

// The user's own limits on an entry they wrote stay while q7 is connected: in each form of entry every member
// q7 does not set reads back as it was, an entry turned off stays off, and removal restores the file byte for
// byte.
TEST_F(AgentSetupTest, TheUsersOwnCodexEntryKeepsEveryMemberQ7DoesNotSet) {
  // Each form spreads the user's members differently: inline tables, plain keys, sub-tables and
  // dotted keys. They are compared as parsed values while q7 is connected, and as bytes after
  // removal.
  const char* forms[] = {
      // Turned off, with a start-up limit and its own variables inline.
      "[mcp_servers.q7]\ncommand = \"/mine/q7\"\nargs = [\"mcp\", \"--x\"]\nenabled = false\n"
      "startup_timeout_sec = 20\nenv = { API_KEY = \"k\" }\n",
      // Tools allowed and refused by name, a tool time limit.
      "# mine\n[mcp_servers.q7]\ncommand = \"/mine/q7\"\ndisabled_tools = [\"q7_run\", \"terminal_run\"]\n"
      "enabled_tools = [\"q7_status\"]\ntool_timeout_sec = 90.5\n\n[other]\nx = 1\n",
      // Per-tool approval tables and an env table of its own.
      "[mcp_servers.q7]\ncommand = \"/mine/q7\"\n[mcp_servers.q7.env]\nTOKEN = \"t\"\n"
      "[mcp_servers.q7.tools.q7_run]\napproval_mode = \"prompt\"\n[mcp_servers.q7.tools.terminal_run]\n"
      "approval_mode = \"approve\"\n",
      // Dotted keys, a working folder and variables passed by name.
      "[mcp_servers.q7]\ncommand = \"/mine/q7\"\ncwd = \"/work\"\nenv_vars = [\"HOME_TOKEN\", "
      "{ name = \"B\", source = \"local\" }]\ntools.q7_run.approval_mode = \"prompt\"\nrequired = true\n",
  };
  // Parses the text and hands back a copy of the q7 table, since `root` ends with the lambda. The
  // entry must exist, because the table pointer is dereferenced unchecked.
  auto entry = [](const std::string& text) {
    toml::table root = toml::parse(text);
    return *root["mcp_servers"]["q7"].as_table();
  };
  // Prints a value of whatever kind as the single member "v" of a new table, so that two values
  // can be compared as text. A plain list comes out as "v = [ 'mcp' ]".
  auto shown = [](const toml::node& value) {
    toml::table wrap;
    wrap.insert("v", value);
    // An inline table and a table of the same members are the same member.
    if (toml::table* table = wrap["v"].as_table()) table->is_inline(false);
    std::ostringstream out;
    out << toml::toml_formatter(wrap);
    return out.str();
  };
  for (const char* form : forms) {
    AgentPaths p = paths();
    const std::string mine = form;
    write_text(p.codex_config, mine);
    AgentPlan plan = build_agent_plan(AgentKind::kCodex, p, exe);
    EXPECT_NE(plan.steps[0].what.find("q7 sets its command, args and env_vars"), std::string::npos) << form;
    auto connected = connect_agent(AgentKind::kCodex, p, exe);
    ASSERT_TRUE(connected) << form << ": " << connected.error();
    const std::string text = read_text(p.codex_config);
    toml::table before = entry(mine);
    toml::table after = entry(text);
    EXPECT_EQ(after["command"].value<std::string>(), exe) << text;
    EXPECT_EQ(shown(*after.get("args")), "v = [ 'mcp' ]") << text;
    for (const auto& [key, value] : before) {
      // These two belong to q7 while it is connected and were checked above; the other members
      // have to read back as the user wrote them.
      if (key == "command" || key == "args") continue;
      if (key == "env_vars" && after.contains("env_vars") && shown(value) != shown(*after.get("env_vars"))) {
        // Joined after q7's own names: the user's, in their order.
        std::string all = shown(*after.get("env_vars"));
        // Cuts the list down to its elements: six characters go at the front and two at the end,
        // so "v = [ 'A', 'B' ]" leaves "'A', 'B'". Finding that piece in the joined list shows
        // that the names are all there, side by side and in their order.
        std::string theirs = shown(value).substr(6);  // "v = [ " ... " ]"
        theirs.resize(theirs.size() - 2);
        EXPECT_NE(all.find(theirs), std::string::npos) << theirs << " lost from " << all;
        continue;
      }
      EXPECT_TRUE(after.contains(key)) << key << " lost from\n" << text;
      if (after.contains(key)) {
        EXPECT_EQ(shown(*after.get(key)), shown(value)) << key << " changed in\n" << text;
      }
    }
    // `value<bool>()` is empty when the member is missing, and an empty value is not equal to
    // false, so only the form with an explicit `enabled = false` gets in here.
    if (before["enabled"].value<bool>() == false) {
      EXPECT_EQ(after["enabled"].value<bool>(), false) << "never turned on";
      EXPECT_NE(plan.steps[0].what.find("stays turned off"), std::string::npos) << plan.steps[0].what;
    }
    ASSERT_TRUE(remove_agent_setup(AgentKind::kCodex, p));
    EXPECT_EQ(read_text(p.codex_config), mine) << "restored byte for byte";
    // The next form needs a clean start. A side copy is kept from the first change on, so one left
    // here would belong to the wrong text, and an old manifest would make the next connect an
    // update.
    fs::remove(p.codex_config);
    fs::remove(side_copy_path(p.codex_config));
    fs::remove_all(p.agents_dir);
  }
}

// Starts with no configuration at all, so whatever the connect creates has to be gone after
// removal. The second half repeats this with a file of the user's, where a side copy has to stay.
TEST_F(AgentSetupTest, AFreshHomeIsLeftAsItWasAndSideCopiesAreNamed) {
  add_program("claude", kFakeClaude);
  AgentPaths p = paths();
  ASSERT_TRUE(connect_agent(AgentKind::kClaudeCode, p, exe));
  ASSERT_TRUE(connect_agent(AgentKind::kCodex, p, exe));
  EXPECT_TRUE(fs::exists(claude_settings_file(p)));
  auto claude = remove_agent_setup(AgentKind::kClaudeCode, p);
  ASSERT_TRUE(claude) << claude.error();
  // The fake `claude` leaves this file with two empty tables after the uninstall. As it did not
  // exist before the connect, nothing in it is the user's and it can go.
  EXPECT_FALSE(fs::exists(claude_settings_file(p))) << "the file Claude Code's plugin commands created goes";
  // The uninstall only marks the cached copy with a file named .orphaned_at, so q7 has to delete
  // the folder itself.
  EXPECT_FALSE(fs::exists(p.claude_dir / "plugins/cache/q7")) << "so do its orphaned copies of q7's plugin";
  EXPECT_TRUE(fs::exists(manifest_path(p))) << "Codex is still recorded";
  ASSERT_TRUE(remove_agent_setup(AgentKind::kCodex, p));
  // The manifest lives as long as one agent is recorded. Codex was the last one, so the whole
  // folder goes with it.
  EXPECT_FALSE(fs::exists(p.agents_dir)) << "no manifest, no empty folder of q7's left";
  EXPECT_FALSE(fs::exists(p.codex_config));

  // A file of the user's: the plan names the side copy, removal says it is kept, and it has the file's mode.
  write_text(p.gemini_config, "{}\n");
  ::chmod(p.gemini_config.c_str(), 0640);
  const fs::path side = p.gemini_config.string() + ".q7-backup";
  // Checked before the connect: the user learns where the side copy will be while it does not
  // exist yet.
  EXPECT_NE(build_agent_plan(AgentKind::kGemini, p, exe).steps[0].what.find(side.string()), std::string::npos);
  ASSERT_TRUE(connect_agent(AgentKind::kGemini, p, exe));
  EXPECT_EQ(mode_of(side), 0640u);
  auto gemini = remove_agent_setup(AgentKind::kGemini, p);
  ASSERT_TRUE(gemini);
  EXPECT_TRUE(
      gemini->ends_with("\nkept: " + side.string() +
                        " (the file as it was before q7 first changed it; delete it when you no longer need it)"))
      << *gemini;
  EXPECT_EQ(read_text(p.gemini_config), "{}\n");

  // A refused write leaves no backup anywhere.
  fs::remove(side);
  // The side copy was deleted just before, so if it exists after the refusal, the refused write
  // made it.
  write_text(p.gemini_config, "{ // mine\n}\n");
  ASSERT_FALSE(connect_agent(AgentKind::kGemini, p, exe));
  EXPECT_FALSE(fs::exists(side));
  EXPECT_TRUE(!fs::exists(backups_dir(p)) || fs::is_empty(backups_dir(p)));
}

// Goes through what the command prints and compares each claim with the real state: a dry run must
// not speak of things as done, and the status must not report an entry, a skill or a running q7
// that is not there.
TEST_F(AgentSetupTest, DryRunHelpAndStatusSayOnlyWhatIsTrue) {
  AgentPaths p = paths();
  fs::create_directories(home / ".gemini");
  // Returns standard output only. The exit code is dropped, as these checks are about the wording.
  auto run = [&](const std::vector<std::string>& words) {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    cli::AgentCliContext context{out, err, in, false, p, exe, home.string()};
    cli::agent_cli(words, context);
    return out.str();
  };
  std::string dry = run({"setup", "gemini", "--dry-run"});
  EXPECT_EQ(dry.find("can use q7 now"), std::string::npos) << "nothing was done yet: " << dry;
  EXPECT_NE(dry.find("After setup, agents in q7 terminals can use q7."), std::string::npos) << dry;
  EXPECT_NE(dry.find("Agent files: under " + home.string() +
                     ". q7's records (install manifest, backups): " + p.agents_dir.string() + "."),
            std::string::npos)
      << "both homes are named: " << dry;
  EXPECT_FALSE(fs::exists(p.gemini_config));

  std::string help = run({"--help"});
  EXPECT_NE(help.find("q7 agent remove [agent|all] [--dry-run] [--yes]"), std::string::npos) << help;

  // An entry that does not pass this process's own data folder is pointed out (the sandbox sets one).
  write_text(p.codex_config, "[mcp_servers.q7]\ncommand = \"/opt/q7/bin/q7\"\nenv_vars = [\"Q7_ROLE\"]\n");
  // One entry triggers two separate notes: XDG_DATA_HOME is missing from its `env_vars`, and
  // Q7_ROLE, a variable of q7's terminals, is listed there.
  const std::string old_entry = run({"status"});
  EXPECT_NE(old_entry.find("\nCodex: its q7 entry does not pass XDG_DATA_HOME ("), std::string::npos);
  EXPECT_NE(old_entry.find("\nCodex: its q7 entry lists q7's terminal variables in env_vars"), std::string::npos)
      << old_entry;
  fs::remove(p.codex_config);

  // Codex's skill lands in the folder Cursor and VS Code share: only the connected program reports it.
  ASSERT_TRUE(connect_agent(AgentKind::kCodex, p, exe));
  // A new entry from `connect_agent` must avoid both notes, which shows that the advice of
  // reconnecting would settle them.
  const std::string fresh = run({"status"});
  EXPECT_EQ(fresh.find("does not pass XDG_DATA_HOME"), std::string::npos);
  EXPECT_EQ(fresh.find("terminal variables in env_vars"), std::string::npos);
  // No q7 has published its endpoint here: the status does not claim a road to it.
  EXPECT_NE(fresh.find("\nq7 window: none found: q7 is not running (no "), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("found through"), std::string::npos) << fresh;
  // An endpoint file is believed only while its process lives and something listens at its address.
  q7::test::SilentRemote listening;
  // A second socket that gives a port number known to be free once it is closed. It is opened
  // while the first is still listening, so the two ports differ.
  q7::test::SilentRemote refusing;
  ASSERT_NE(listening.port, 0);
  ASSERT_NE(refusing.port, 0);
  ::shutdown(refusing.fd.get(), SHUT_RDWR);
  refusing.fd.reset();  // the port is free again: connecting is refused
  const uint32_t gone_pid = ended_process_id();
  ASSERT_NE(gone_pid, 0u);
  auto tcp = [](int port) { return "tcp:127.0.0.1:" + std::to_string(port); };
  const auto self = static_cast<uint32_t>(::getpid());
  struct EndpointCase {
    const char* name;
    uint32_t pid;
    std::string endpoint;
    const char* says;
    bool found;
  };
  // Each stale row has exactly one thing wrong: the second a dead process with a live port, the
  // third a live process with a dead port. The reason printed can therefore come only from that
  // one check.
  const EndpointCase endpoint_cases[] = {
      {"a live q7", self, tcp(listening.port), "\nq7 window: found through ", true},
      {"its process is gone", gone_pid, tcp(listening.port), "endpoint.json is stale (its process ", false},
      {"nothing listens", self, tcp(refusing.port), "endpoint.json is stale (nothing answers at tcp:", false},
  };
  for (const EndpointCase& c : endpoint_cases) {
    ASSERT_TRUE(control::write_endpoint_file(
        p.control_dir, {.endpoint = c.endpoint, .pid = c.pid, .version = "1", .token = std::string("t")}));
    const std::string said = run({"status"});
    EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
    // "found through" must be missing for stale files, so a status cannot name the reason and
    // still claim a way to q7.
    EXPECT_EQ(said.find("found through") != std::string::npos, c.found) << c.name << ": " << said;
  }
  fs::remove(p.control_dir / "endpoint.json");
  Json statuses = *parse_json(run({"status", "--json"}));
  for (const Json& status : statuses) {
    // Programs that share the skill folder but are not connected must report no skill, even though
    // the files lie where they would look.
    EXPECT_EQ(status["skill"], status["id"] == "codex") << status["id"];
  }
}

// Claude Code's uninstall notes q7's plugin as declined in ~/.claude.json: removal takes out what q7 caused, so
// the file is back byte for byte as it was before the removal (members Claude Code added meanwhile stay).
TEST_F(AgentSetupTest, RemovalTakesQ7OutOfClaudeCodesDeclinedPlugins) {
  // The rows reach both ways in which the fake `claude` notes the plugin: put at the front of an
  // existing `declinedPlugins` list, or as a new list appended as the last member. Removal has to
  // undo either one without changing the text around it.
  add_program("claude", kFakeClaude);
  AgentPaths p = paths();
  struct Case {
    std::string before;
    std::string claude_meanwhile;  // a member Claude Code adds while q7 is connected (appended at the end)
  };
  const std::string own = "{\n  \"declinedPlugins\": [\n    \"mine@m\"\n  ],\n  \"theme\": \"dark\"\n}";
  const Case cases[] = {
      {R"({"theme":"dark"})", ""},
      {own, ""},
      {R"({"theme":"dark"})", R"("numStartups":2)"},
      {own, R"("numStartups":2)"},
      {"{\n  \"declinedPlugins\": [\n    \"q7@q7\"\n  ]\n}", ""},  // the user's own no to q7's plugin stays
  };
  for (const Case& c : cases) {
    write_text(p.claude_code_config, c.before);
    ASSERT_TRUE(connect_agent(AgentKind::kClaudeCode, p, exe));
    if (!c.claude_meanwhile.empty()) {
      std::string text = read_text(p.claude_code_config);
      // Puts the member before the last closing brace, so {"theme":"dark"} becomes
      // {"theme":"dark","numStartups":2}.
      write_text(p.claude_code_config, text.substr(0, text.rfind('}')) + "," + c.claude_meanwhile + "}");
    }
    // The yardstick is the text right before removal, not `c.before`, since a member added in the
    // meantime has to stay. In the last row "q7@q7" is already in this text, so removal must leave
    // it there.
    const std::string connected = read_text(p.claude_code_config);
    ASSERT_TRUE(remove_agent_setup(AgentKind::kClaudeCode, p));
    EXPECT_EQ(read_text(p.claude_code_config), connected) << c.before << " + " << c.claude_meanwhile;
  }
}

// A `claude` whose plugin commands edit the user's settings in place, as Claude Code does, and whose marketplace
// removal fails while the file `market-fails` next to the call log exists.
constexpr const char* kStepwiseClaude = R"(#!/bin/sh
echo "$*" >> "$FAKE_LOG"
dir="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
case "$1 $2 $3" in
  "plugin marketplace add") exit 0 ;;
  "plugin marketplace remove")
    if [ -f "${FAKE_LOG%/*}/market-fails" ]; then echo "marketplace is busy" >&2; exit 1; fi
    /bin/sed -i 's/"q7": {}//' "$dir/settings.json"; exit 0 ;;
  "plugin install q7@q7") /bin/mkdir -p "$dir"; exit 0 ;;
  "plugin uninstall q7@q7") /bin/sed -i 's/"q7@q7": true//' "$dir/settings.json"; exit 0 ;;
esac
case "$1 $2" in
  "mcp remove") echo "No MCP server found with name: q7" >&2; exit 1 ;;
  "mcp add") exit 0 ;;
esac
exit 3
)";

// The plugin goes, then the marketplace's removal fails: q7 says what went and what is left, and the retry
// finishes with the user's settings file as they wrote it, byte for byte, without q7's tables.
TEST_F(AgentSetupTest, AHalfDoneRemovalSaysWhatWentAndItsRetryKeepsTheUsersSettingsBytes) {
  add_program("claude", kStepwiseClaude);
  AgentPaths p = paths();
  // This fake writes no settings on install; the test adds them below in the user's own layout,
  // with q7's two members in place.
  ASSERT_TRUE(connect_agent(AgentKind::kClaudeCode, p, exe));
  const fs::path settings = home / ".claude/settings.json";
  // The four-blank indentation and the three blanks after "theme" are there to give away a
  // rewrite: parsing and printing the file would not keep them.
  write_text(settings,
             "{\n    \"theme\":   \"dark\",\n    \"enabledPlugins\": {\"q7@q7\": true},\n"
             "    \"extraKnownMarketplaces\": {\"q7\": {}}\n}\n");
  const fs::path fails = q7::test::sandbox_dir() / "market-fails";
  // Makes only the second undo command fail. The plugin's uninstall comes first and succeeds,
  // which leaves the removal half done.
  write_text(fails, "");
  auto first = remove_agent_setup(AgentKind::kClaudeCode, p);
  ASSERT_FALSE(first) << *first << "\n" << calls();
  EXPECT_EQ(first.error().find("Nothing was removed"), std::string::npos) << first.error();
  // The error has to list what is already undone and give the command for the retry, since the
  // user would otherwise not know which state Claude Code is in.
  EXPECT_NE(first.error().find("Removed so far: what `claude plugin uninstall q7@q7` undid"), std::string::npos)
      << first.error();
  EXPECT_NE(first.error().find("Run `q7 agent remove claude"), std::string::npos) << first.error();
  fs::remove(fails);
  // The retry has to cope with a plugin that is already gone and continue with the marketplace.
  auto second = remove_agent_setup(AgentKind::kClaudeCode, p);
  ASSERT_TRUE(second) << second.error();
  // The fake empties the two tables and leaves `{}` in each. q7 takes out the empty tables with
  // the comma before them, and the odd spacing of the remaining line shows that nothing else was
  // touched.
  EXPECT_EQ(read_text(settings), "{\n    \"theme\":   \"dark\"\n}\n");
}

// This `claude` answers `plugin` with "unknown command", and q7 then registers the server through
// `claude mcp add` and installs the skill folder itself.
TEST_F(AgentSetupTest, ClaudeCodeWithoutPluginsFallsBackToMcpAdd) {
  add_program("claude", kOldClaude);
  AgentPaths p = paths();
  auto outcome = connect_agent(AgentKind::kClaudeCode, p, exe);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->message,
            "Connected: Claude Code can use q7 (MCP server and skill; this Claude Code has no plugins, so no hook).");
  EXPECT_FALSE(fs::exists(marketplace_dir(p)));
  InstallRecord record = read_manifest(p)->agents["claude-code"];
  ASSERT_EQ(record.items.size(), 3u);
  // The undo command is stored at connect time, so removal follows the record and does not have to
  // find out again which way was taken.
  EXPECT_EQ(std::get<CommandItem>(record.items[0]).undo,
            (std::vector<std::string>{"claude", "mcp", "remove", "--scope", "user", "q7"}));
  EXPECT_EQ(std::get<DirItem>(record.items[1]).path, (p.claude_dir / "skills/q7").string());
  EXPECT_EQ(std::get<FileItem>(record.items[2]).path, claude_settings_file(p).string());
  ASSERT_TRUE(remove_agent_setup(AgentKind::kClaudeCode, p));
  EXPECT_FALSE(fs::exists(p.claude_dir));
}

// Follows the plans through their states: a connect that replaces an older entry, a blocked one,
// and an update. Building a plan changes nothing on disk, so several can be built in a row from
// the same files.
TEST_F(AgentSetupTest, PlansShowTheStepsBeforeAnythingChanges) {
  add_program("claude", kFakeClaude);
  AgentPaths p = paths();
  write_text(p.claude_code_config,
             R"({"mcpServers":{"q7":{"type":"stdio","command":"/old/q7","args":["mcp",1,"x"],"env":{"A":"1"}}}})");
  AgentPlan plan = build_agent_plan(AgentKind::kClaudeCode, p, "/home/a b/q7");
  EXPECT_EQ(plan.mode, "connect");
  // The entry for /old/q7 accounts for the last step: it is removed because the plugin brings a
  // server of its own.
  ASSERT_EQ(plan.steps.size(), 4u);
  EXPECT_EQ(plan.steps[1].target, "claude plugin marketplace add " + (p.agents_dir / "claude-marketplace").string());
  EXPECT_EQ(plan.steps[3].target, "claude mcp remove --scope user q7");
  // The earlier entry is kept as a whole JSON text for `add-json`. The args hold the number 1
  // among strings, which would not keep its type if the entry were rebuilt as command line words.
  EXPECT_EQ(claude_entry_restore_command(p.claude_code_config),
            (std::vector<std::string>{"claude", "mcp", "add-json", "--scope", "user", "q7",
                                      R"({"type":"stdio","command":"/old/q7","args":["mcp",1,"x"],"env":{"A":"1"}})"}))
      << "every member of the earlier entry comes back, in its order";
  EXPECT_NE(plan.notes.front().find("'/home/a b/q7'"), std::string::npos);

  ::unlink((bin / "claude").c_str());
  ::unlink(p.claude_code_config.c_str());
  // Both the program and the configuration file are gone now, so nothing points to Claude Code on
  // this computer.
  AgentPlan blocked = build_agent_plan(AgentKind::kClaudeCode, p, exe);
  EXPECT_EQ(blocked.blocker, "Claude Code was not found on this computer. Install it, or copy the setup command.");
  EXPECT_TRUE(blocked.steps.empty());
  EXPECT_FALSE(connect_agent(AgentKind::kClaudeCode, p, exe));

  Json plans = *parse_json(write_agent_plans_json({blocked, build_agent_plan(AgentKind::kCodex, p, exe)}));
  // A blocked plan has an empty array of steps, not null, and a plan without an obstacle has a
  // null blocker, so both members are there for a reader in either case.
  EXPECT_EQ(plans[0]["steps"], Json::array());
  EXPECT_EQ(plans[0]["blocker"], blocked.blocker.value());
  EXPECT_TRUE(plans[1]["blocker"].is_null());
  EXPECT_EQ(plans[1]["steps"][0]["what"],
            "adds [mcp_servers.q7]: the q7 MCP server for the Codex CLI and app (new file)");

  // A record from an older bundle is an update, and says from which q7.
  ASSERT_TRUE(connect_agent(AgentKind::kCodex, p, exe));
  Manifest manifest = *read_manifest(p);
  // Stands in for an older installation: any stamp other than the current `bundle_stamp()` turns
  // the next plan into an update. The version is cleared as well, so the note can only speak of
  // "an older q7".
  manifest.agents["codex"].bundle = "000000000000";
  manifest.agents["codex"].version.clear();
  ASSERT_TRUE(write_manifest(manifest, p.agents_dir));
  AgentPlan update = build_agent_plan(AgentKind::kCodex, p, exe);
  EXPECT_EQ(update.mode, "update");
  EXPECT_TRUE(update.notes.front().starts_with("Updates what an older q7 installed to q7 1.1.3"))
      << update.notes.front();
  auto again = connect_agent(AgentKind::kCodex, p, exe);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->message.starts_with("Updated:")) << again->message;
}

// Codex connects first and backs up the user's skill folder; Gemini then finds q7's folder and
// records no backup. If Codex leaves first, its backup must pass to Gemini, or the user's folder
// could not be restored at the end.
TEST_F(AgentSetupTest, SharedSkillFolderIsHandedOverOnRemoval) {
  AgentPaths p = paths();
  write_text(p.agents_home / "skills/q7/SKILL.md", "mine\n");
  ASSERT_TRUE(connect_agent(AgentKind::kCodex, p, exe));
  ASSERT_TRUE(connect_agent(AgentKind::kGemini, p, exe));
  Manifest manifest = *read_manifest(p);
  const std::string skill = (p.agents_home / "skills/q7").string();
  // The agent named in the call is left out of the answer, so an empty list would mean that nobody
  // else uses the folder.
  EXPECT_EQ(dir_item_holders(manifest.agents, "codex", skill), std::vector<std::string>{"gemini"});
  EXPECT_FALSE(std::get<DirItem>(manifest.agents["gemini"].items[1]).backup) << "the shared folder is q7's already";

  // Planning also changes the records it is given: the backup moves to Gemini's item. Here that
  // affects only the copy in memory; the real removal below reads the manifest from disk and does
  // the same again.
  auto steps = plan_agent_removal(manifest.agents, AgentKind::kCodex);
  ASSERT_TRUE(steps);
  EXPECT_EQ(removal_step_text((*steps)[0]),
            "keep " + skill + ": Gemini CLI still uses it (removing Gemini CLI puts back what was there)");
  EXPECT_TRUE(std::get<DirItem>(manifest.agents["gemini"].items[1]).backup) << "Gemini takes over the backup";

  ASSERT_TRUE(remove_agent_setup(AgentKind::kCodex, p));
  // While Gemini is still connected the folder keeps q7's skill; the user's text returns only with
  // the last removal.
  EXPECT_EQ(read_text(p.agents_home / "skills/q7/SKILL.md"), skill_file_text());
  auto last = remove_agent_setup(AgentKind::kGemini, p);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->ends_with("; what was there before is back.")) << *last;
  EXPECT_EQ(read_text(p.agents_home / "skills/q7/SKILL.md"), "mine\n");
}

// Every entry under `root` as it is on disk: a link by its target text (never followed), a file by its bytes
// and mode, a folder by its name.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), root).string();
    // Links are tested first because `is_directory` follows them and would report a link to a
    // folder as a folder.
    if (it->is_symlink()) {
      out[name] = "link -> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      out[name] = "folder";
    } else {
      // The mask keeps the permission bits and the three special bits above them, and the text
      // shows them in octal, so a script that lost its 0755 would differ.
      auto mode = static_cast<unsigned>(fs::status(it->path()).permissions()) & 07777;
      out[name] = fmt::format("file {:o} {}", mode, read_text(it->path()));
    }
  }
  return out;
}

// Uses the four sorts of link a skill folder may hold. A backup that followed links would turn
// them into files, copy the notes folder, or stumble over the one that points to nothing.
TEST_F(AgentSetupTest, ASkillFolderHoldingLinksComesBackLinkForLink) {
  AgentPaths p = paths();
  const fs::path skill = p.agents_home / "skills/q7";
  write_text(skill / "SKILL.md", "my own skill\n");
  write_text(home / "notes/shared.md", "kept elsewhere\n");
  write_text(skill / "scripts/run.sh", "#!/bin/sh\n");
  ::chmod((skill / "scripts/run.sh").c_str(), 0755);
  fs::create_symlink(home / "notes/shared.md", skill / "shared.md");  // absolute, to a file outside
  fs::create_symlink("SKILL.md", skill / "README.md");                // relative, inside
  fs::create_symlink("../../../notes", skill / "notes");              // to a folder: not followed
  fs::create_symlink("gone/nowhere", skill / "dangling");             // to nothing
  // Taken before the connect and compared after the removal, with links recorded by their target
  // text. A relative link must come back with the same text, even though it would point elsewhere
  // from the place of the backup.
  auto before = tree_of(skill);

  ASSERT_TRUE(connect_agent(AgentKind::kCodex, p, exe));
  EXPECT_EQ(read_text(skill / "SKILL.md"), skill_file_text());
  EXPECT_FALSE(fs::is_symlink(skill / "shared.md")) << "q7's folder holds only its own files";
  auto removed = remove_agent_setup(AgentKind::kCodex, p);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->contains("what was there before is back")) << *removed;
  EXPECT_EQ(tree_of(skill), before);
  EXPECT_EQ(read_text(home / "notes/shared.md"), "kept elsewhere\n") << "what a link points at is not touched";
}

// The two flags of `init_repo_block` are removal and dry run, in that order. The test goes through
// adding, adding again and removing for a file that holds only the block, then for one with text
// of the user's.
TEST(RepoBlock, AddAndRemove) {
  q7::test::TempDir dir;
  const fs::path file = dir / "AGENTS.md";
  const std::string block = std::string(kRepoMarkerLine) + "\n" + std::string(kRepoInstructionLine) + "\n";
  EXPECT_EQ(*init_repo_block(dir.path(), false, true), "Would add to " + file.string() + ":\n" + block);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(init_repo_block(dir.path(), false, false));
  EXPECT_EQ(read_text(file), block);
  EXPECT_EQ(*init_repo_block(dir.path(), false, false), file.string() + " already has the q7 block.");
  // A file that would be empty without the block is deleted, since it holds nothing of the user's.
  EXPECT_EQ(*init_repo_block(dir.path(), true, false), "Removed " + file.string() + " (it held only the q7 block).");
  EXPECT_FALSE(fs::exists(file));

  write_text(file, "# Notes\r\nline");
  ASSERT_TRUE(init_repo_block(dir.path(), false, false));
  // The last line had no newline, so one is added, then a blank line, then the block. The carriage
  // return in the first line stays.
  EXPECT_EQ(read_text(file), "# Notes\r\nline\n\n" + block);
  // Holds a marker line with blanks around it and no instruction after it, and a complete block
  // with blank lines behind. Both markers go, "other" stays because it is not the instruction
  // line, and the text then ends with a single newline.
  write_text(file, "  " + std::string(kRepoMarkerLine) + "  \nother\n# Notes\r\n" + block + "\n\n");
  EXPECT_EQ(*init_repo_block(dir.path(), true, false), "Removed the q7 block from " + file.string() + ".");
  EXPECT_EQ(read_text(file), "other\n# Notes\n");
  EXPECT_EQ(*init_repo_block(dir.path(), true, false), file.string() + " has no q7 block.");
}

}  // namespace
}  // namespace q7::agents::test
