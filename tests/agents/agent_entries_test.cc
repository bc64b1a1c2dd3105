/*
 * Checks the text-producing side of agent setup: where each agent's configuration lives, how agent
 * names are read, what entry, link or snippet q7 generates, and what its plugin bundle holds. The
 * path tests run in the sandbox fixture because they change environment variables and create
 * files, while the rest pass strings in and compare strings out. Several checks work in both
 * directions: a block built by `codex_block` is read back by the entry readers, and an install
 * link is undone by the two decoders defined here. Expected texts are exact, so a change in a
 * generated entry must be repeated here.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent_fixture.h"
#include "agents/bundle.h"
#include "agents/codex_config.h"
#include "agents/mcp_entry.h"
#include "util/json.h"

namespace q7::agents::test {
namespace {

using AgentPathsTest = AgentSandbox;

// Takes three snapshots through `paths()`, each after another change to the environment. Variables
// set in one block stay set for the next, so the blocks cannot be reordered freely.
TEST_F(AgentPathsTest, LocationsFollowAbsoluteVariablesOnly) {
  AgentPaths plain = paths();
  EXPECT_EQ(plain.claude_code_config, home / ".claude.json");
  EXPECT_EQ(plain.claude_dir, home / ".claude");
  EXPECT_EQ(plain.codex_config, home / ".codex/config.toml");
  EXPECT_EQ(plain.opencode_config, q7::test::sandbox_dir() / "config/opencode/opencode.json");
  EXPECT_EQ(plain.vscode_config, q7::test::sandbox_dir() / "config/Code/User/mcp.json");
  EXPECT_EQ(plain.claude_desktop_config, q7::test::sandbox_dir() / "config/Claude/claude_desktop_config.json");
  EXPECT_EQ(plain.gemini_config, home / ".gemini/settings.json");
  EXPECT_EQ(plain.cursor_config, home / ".cursor/mcp.json");
  EXPECT_EQ(plain.agents_dir, q7::test::sandbox_dir() / "data/com.vellumcore.q7/agents");

  ::setenv("CLAUDE_CONFIG_DIR", "/srv/claude", 1);
  ::setenv("CODEX_HOME", "/srv/codex", 1);
  ::setenv("GEMINI_CLI_HOME", "/srv/gemini", 1);
  // The overrides replace different levels. CODEX_HOME and CLAUDE_CONFIG_DIR name the agent's own
  // folder, so config.toml and .claude.json sit directly in it, while GEMINI_CLI_HOME stands for
  // the home folder and still gets a .gemini below it.
  AgentPaths moved = paths();
  EXPECT_EQ(moved.claude_code_config, fs::path("/srv/claude/.claude.json"));
  EXPECT_EQ(moved.claude_dir, fs::path("/srv/claude"));
  EXPECT_EQ(moved.codex_config, fs::path("/srv/codex/config.toml"));
  EXPECT_EQ(moved.gemini_config, fs::path("/srv/gemini/.gemini/settings.json"));

  // Relative or empty values would put files wherever the command happens to run: ignored.
  ::setenv("CLAUDE_CONFIG_DIR", "relative/claude", 1);
  ::setenv("CODEX_HOME", "", 1);
  ::setenv("XDG_CONFIG_HOME", "cfg", 1);
  // The ignored XDG_CONFIG_HOME falls back to .config under the home folder, not to the sandbox's
  // config folder seen in the first block, because "cfg" has replaced that value.
  AgentPaths ignored = paths();
  EXPECT_EQ(ignored.claude_code_config, home / ".claude.json");
  EXPECT_EQ(ignored.codex_config, home / ".codex/config.toml");
  EXPECT_EQ(ignored.opencode_config, home / ".config/opencode/opencode.json");
}

// Letter case is ignored but blanks are not: "CLAUDE" is accepted, " claude" and "claude code" are
// not. `agent_display_name` hands an unknown id back unchanged, where `parse_agent_name` answers
// nothing.
TEST(AgentNames, AcceptedSpellings) {
  struct Case {
    const char* text;
    std::optional<AgentKind> agent;
  };
  const Case cases[] = {
      {"Claude-Code", AgentKind::kClaudeCode},
      {"CLAUDE", AgentKind::kClaudeCode},
      {"ClaudeCode", AgentKind::kClaudeCode},
      {" claude", std::nullopt},
      {"claude code", std::nullopt},
      {"", std::nullopt},
      {"code", AgentKind::kVsCode},
      {"codex-desktop", AgentKind::kCodex},
      {"claude-app", AgentKind::kClaudeDesktop},
      {"open-code", AgentKind::kOpenCode},
      {"gemini-cli", AgentKind::kGemini},
      {"tools", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_agent_name(c.text), c.agent) << c.text;
  EXPECT_EQ(agent_display_name("vs-code"), "VS Code");
  EXPECT_EQ(agent_display_name("tools"), "tools");
}

// Only a file with exactly the wanted name counts as a program, so neither the folder `claude` nor
// `codex.exe` is found. The installed test then shows that each agent has its own kind of
// evidence.
TEST_F(AgentPathsTest, ProgramLookupAndInstalledTest) {
  fs::create_directories(bin / "claude");  // a folder of that name is no program
  write_text(bin / "codex.exe", "");
  AgentPaths p = paths();
  // The empty elements around `bin` must not stop the lookup: `gemini` is still found in the one
  // real folder of the list.
  p.search_path = "::" + bin.string() + ":";
  EXPECT_FALSE(find_agent_program(p, "claude"));
  EXPECT_FALSE(find_agent_program(p, "codex"));
  write_text(bin / "gemini", "");
  EXPECT_EQ(find_agent_program(p, "gemini"), bin / "gemini");

  EXPECT_FALSE(agent_installed(AgentKind::kOpenCode, p));
  fs::create_directories(p.opencode_config.parent_path());
  EXPECT_FALSE(agent_installed(AgentKind::kOpenCode, p)) << "the folder alone is not OpenCode";
  fs::create_directories(p.cursor_config.parent_path());
  EXPECT_TRUE(agent_installed(AgentKind::kCursor, p)) << "Cursor's folder is enough";
  fs::create_directories(home / "Applications/Claude.app");
  EXPECT_TRUE(agent_installed(AgentKind::kClaudeDesktop, p));
}

// An empty word needs quotes or it would vanish from the command line. A single quote cannot stand
// inside single quotes, so the text closes them, adds an escaped quote and opens them again. Bytes
// outside ASCII cause quoting but are not changed.
TEST(McpEntry, ShellQuote) {
  EXPECT_EQ(shell_quote("/opt/q7/bin/q7"), "/opt/q7/bin/q7");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("/home/a b/q7"), "'/home/a b/q7'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("/opt/\xc3\xa9/q7"), "'/opt/\xc3\xa9/q7'");
}

TEST(McpEntry, CodexBlockAndEntryForms) {
  // No q7 names: `q7 mcp` reads the terminal's from the processes above it, and Codex warns of each one unset.
  EXPECT_EQ(
      codex_block("/opt/q\"7", false),
      "# Added by q7 (Settings > Connect agents)\n[mcp_servers.q7]\ncommand = \"/opt/q\\\"7\"\nargs = [\"mcp\"]\n");
  // A data folder of its own goes through, or `q7 mcp` started by Codex finds no q7.
  EXPECT_TRUE(codex_block("/q7", true).ends_with("args = [\"mcp\"]\nenv_vars = [\"XDG_DATA_HOME\"]\n"));
  // The list may mix plain strings and tables. A table counts by its `name`, so "A" and the table
  // for "B" read back as A, B and the `source` member is left out.
  EXPECT_EQ(codex_entry_env_vars(codex_block("/q7", true)), (std::vector<std::string>{"XDG_DATA_HOME"}));
  EXPECT_EQ(codex_entry_env_vars("[mcp_servers.q7]\nenv_vars = [\"A\", { name = \"B\", source = \"local\" }]\n"),
            (std::vector<std::string>{"A", "B"}));
  // The result is an optional within an optional, hence the double dereference. The backslashes
  // have to survive being escaped for TOML and parsed again.
  auto back = codex_entry_command(codex_block("C:\\q7\\q7.exe"));
  ASSERT_TRUE(back);
  EXPECT_EQ(**back, "C:\\q7\\q7.exe");
  EXPECT_EQ(to_compact(json_entry_for(AgentKind::kVsCode, "/q7")),
            R"({"args":["mcp"],"command":"/q7","type":"stdio"})");
  // OpenCode takes the program and its arguments as one array under `command`, unlike the other
  // entries, which keep `args` apart.
  EXPECT_EQ(to_compact(json_entry_for(AgentKind::kOpenCode, "/q7")),
            R"({"command":["/q7","mcp"],"enabled":true,"type":"local"})");
  EXPECT_EQ(json_entry_for(AgentKind::kGemini, "/q7"), json_entry_for(AgentKind::kClaudeDesktop, "/q7"));
  EXPECT_TRUE(json_entry_for(AgentKind::kClaudeCode, "/q7").contains("env"));
}

// There are three kinds of answer: the command's text, an empty string when a q7 entry exists
// without a readable command, and nothing when there is no entry. A table that is an array instead
// of an object counts as having no entry.
TEST(McpEntry, JsonEntryCommand) {
  auto cmd = [](const char* text, const char* table) { return json_entry_command(*parse_json(text), table); };
  EXPECT_EQ(cmd(R"({"mcp":{"q7":{"command":["/q7","mcp"]}}})", "mcp"), "/q7");
  EXPECT_EQ(cmd(R"({"mcpServers":{"q7":"x"}})", "mcpServers"), "");
  EXPECT_EQ(cmd(R"({"mcpServers":{"q7":{"command":[1]}}})", "mcpServers"), "");
  EXPECT_EQ(cmd(R"({"mcpServers":{"q7":{}}})", "mcpServers"), "");
  EXPECT_EQ(cmd(R"({"mcpServers":[]})", "mcpServers"), std::nullopt);
  EXPECT_EQ(cmd(R"({"other":{}})", "mcpServers"), std::nullopt);
}

// Turns each percent sign and its two hex digits into one byte, so "%C3%A9" becomes the two bytes
// of one UTF-8 letter. Both digits must be present.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits; the loop's own step then passes the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Collects six bits per character and emits a byte as soon as eight are held. For "TQ==", T is 19
// and Q is 16, which makes 1232 in twelve bits; shifted right by four that is 77, the letter M,
// and the four spare bits are dropped at the padding. Characters outside the alphabet are not
// expected.
std::string base64_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    buffer = (buffer << 6) | static_cast<uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

TEST(McpEntry, InstallLinks) {
  const std::string exe = "/home/a b/\xc3\xa9/q7";
  EXPECT_FALSE(install_link(AgentKind::kCodex, exe));
  std::string cursor = *install_link(AgentKind::kCursor, exe);
  const std::string prefix = "cursor://anysphere.cursor-deeplink/mcp/install?name=q7&config=";
  ASSERT_TRUE(cursor.starts_with(prefix));
  std::string config = cursor.substr(prefix.size());
  // These three base64 characters have a meaning of their own in a query string, so they must
  // arrive percent-encoded.
  EXPECT_EQ(config.find_first_of("+/="), std::string::npos);
  // Decoding runs in the reverse order of encoding: percent signs first, then base64. The expected
  // text is split because a raw string would not turn \xc3\xa9 into bytes.
  EXPECT_EQ(base64_decode(percent_decode(config)), R"({"args":["mcp"],"command":"/home/a b/)"
                                                   "\xc3\xa9"
                                                   R"(/q7"})");
  // This link carries the JSON itself, percent-encoded without base64, and names the server inside
  // it rather than in a separate parameter.
  std::string vscode = *install_link(AgentKind::kVsCode, exe);
  EXPECT_EQ(
      vscode,
      "vscode:mcp/install?%7B%22args%22%3A%5B%22mcp%22%5D%2C%22command%22%3A%22%2Fhome%2Fa%20b%2F%C3%A9%2Fq7%22%2C"
      "%22name%22%3A%22q7%22%7D");
  EXPECT_EQ(install_link(AgentKind::kVsCode, exe), vscode);
}

TEST(McpEntry, SetupInstructions) {
  // The `--` ends the options of `claude mcp add`, so what follows is taken as the server's
  // command line.
  EXPECT_EQ(setup_instructions(AgentKind::kClaudeCode, "/a b/q7").snippet,
            "claude mcp add --scope user q7 -- '/a b/q7' mcp");
  auto gemini = setup_instructions(AgentKind::kGemini, "/a b/q7");
  auto desktop = setup_instructions(AgentKind::kClaudeDesktop, "/a b/q7");
  EXPECT_EQ(gemini.snippet, desktop.snippet);
  EXPECT_NE(gemini.note, desktop.note);
  EXPECT_EQ(gemini.snippet,
            "{\n  \"mcpServers\": {\n    \"q7\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
            "      \"command\": \"/a b/q7\"\n    }\n  }\n}");
  EXPECT_TRUE(setup_instructions(AgentKind::kOpenCode, "/q7").snippet.starts_with("{\n  \"$schema\""));
}

// Each case: the file before, then after a connect (empty: refused), then after removal.
struct CodexCase {
  const char* name;
  std::string before;
  std::string connected;
};

// In the accepted cases the fresh block ends up last, followed only by the variables taken over
// from an old entry. Only string variables are carried: TOKEN and "a.b" return as literal strings,
// the nested `deep` does not.
TEST(CodexBlock, ConnectAndStrip) {
  const std::string block = codex_block("/q7");
  const CodexCase cases[] = {
      {"empty file", "", block},
      {"other tables around an old block",
       "# mine\n[a]\nx = 1\n\n# Added by q7 (Settings > Connect agents)\n[mcp_servers.q7]\ncommand = \"/old\"\n"
       "[mcp_servers.q7.env]\nA = \"1\"\n\n\n[b]\ny = 2\n",
       "# mine\n[a]\nx = 1\n\n[b]\ny = 2\n\n" + block + "[mcp_servers.q7.env]\nA = '1'\n"},
      {"the user's own entry keeps its variables",
       "[mcp_servers.q7]\ncommand = \"/mine\"\nenv = { TOKEN = \"s e\", \"a.b\" = \"2\", deep = { x = 1 } }\n",
       block + "[mcp_servers.q7.env]\nTOKEN = 's e'\n'a.b' = '2'\n"},
      {"marker separated by a blank line stays",
       "# Added by q7 (Settings > Connect agents)\n\n[ mcp_servers . 'q7' ]\ncommand = \"/old\"\n",
       "# Added by q7 (Settings > Connect agents)\n\n" + block},
      {"q70 is not q7", "[mcp_servers.q70]\ncommand = \"/x\"\n", "[mcp_servers.q70]\ncommand = \"/x\"\n\n" + block},
      {"two blocks in a row", block + block + "[c]\n", "[c]\n\n" + block},
      {"carriage returns kept elsewhere", "[a]\r\nx = 1\r\n", "[a]\r\nx = 1\r\n\n" + block},
      {"inline table", "mcp_servers = { q7 = { command = \"/x\" } }\n", ""},
      {"syntax error", "[a\nx = \n", ""},
  };
  for (const CodexCase& c : cases) {
    auto added = add_codex_block(c.before, "/cfg/config.toml", "/q7");
    // An empty text can stand for a refusal because a successful connect yields at least the block
    // itself.
    if (c.connected.empty()) {
      EXPECT_FALSE(added) << c.name;
      continue;
    }
    ASSERT_TRUE(added) << c.name << ": " << added.error();
    EXPECT_EQ(*added, c.connected) << c.name;
  }
  // The last argument is the verb of the message: "remove" here and "update" below end up in the
  // advice given to the user.
  auto inline_table = strip_codex_block("mcp_servers = { q7 = { command = \"/x\" } }\n", "/cfg/config.toml", "remove");
  EXPECT_EQ(inline_table.error(),
            "q7 is set up in /cfg/config.toml in a form q7 does not edit; remove the q7 entry by hand (see the snippet "
            "below)");
  auto broken = strip_codex_block("[a\n", "/cfg/config.toml", "update");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("/cfg/config.toml is not valid TOML (")) << broken.error();
  EXPECT_TRUE(broken.error().ends_with("); fix it, or update q7 by hand")) << broken.error();
}

// The unclosed `[a` keeps these texts from parsing as TOML, so the command is picked out by
// scanning. Single quotes keep backslashes as they are, double quotes have them unescaped, so
// "C:\\\\q7" in the source gives C:\q7. An entry without a command gives an empty string, no entry
// gives nothing.
TEST(CodexBlock, ScanReadsBrokenFiles) {
  EXPECT_EQ(scan_codex_command("[a\n[mcp_servers.q7]\ncommand='C:\\q7\\q7.exe'\n"), "C:\\q7\\q7.exe");
  EXPECT_EQ(scan_codex_command("[a\n[mcp_servers.q7]\ncommand = \"C:\\\\q7\"\n"), "C:\\q7");
  EXPECT_EQ(scan_codex_command("[a\n[mcp_servers.q7]\nargs = []\n"), "");
  EXPECT_EQ(scan_codex_command("[a]\n"), std::nullopt);
}

TEST(Bundle, FilesAndStamp) {
  // The line with the version is counted apart from the rest of the script, since its length
  // follows from `plugin_version()`.
  EXPECT_EQ(session_start_script().size(), 1019u + ("# q7 " + plugin_version() + "\n").size());
  EXPECT_EQ(bundle_stamp().size(), 12u);
  EXPECT_EQ(plugin_version(), "1.1.3+" + bundle_stamp());
  std::string skill = skill_file_text();
  std::vector<std::string> lines;
  // Collects only lines ended by a newline; text after the last one would be left out.
  for (size_t start = 0, nl; (nl = skill.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(skill.substr(start, nl - start));
  }
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines[3], "---");
  EXPECT_TRUE(lines[4].starts_with("<!-- q7 " + plugin_version() + ": installed by q7;")) << lines[4];
  auto files = build_plugin_files("C:\\Program Files\\q7.exe");
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files[0].relative_path, ".claude-plugin/marketplace.json");
  // The script has to be executable, and its `#!` line has to stay first, so the version comes on
  // the second line.
  EXPECT_EQ(files[5].mode, 0755u);
  EXPECT_TRUE(files[5].content.starts_with("#!/bin/sh\n# q7 " + plugin_version() + "\n"));
  EXPECT_NE(files[2].content.find(R"("command": "C:\\Program Files\\q7.exe")"), std::string::npos);
  EXPECT_TRUE(files[1].content.find("\"author\"") < files[1].content.find("\"description\""));
  EXPECT_TRUE(files[0].content.ends_with("}\n"));
}

}  // namespace
}  // namespace q7::agents::test
