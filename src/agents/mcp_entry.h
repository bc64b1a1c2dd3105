// q7's MCP server entry in every form agent programs take: JSON members, the Codex TOML block, the Claude
// Code command line, install links for Cursor and VS Code, and the manual setup snippets.
//
// Every form names a server `q7` that starts the q7 executable with the single argument `mcp`. Nothing here
// reads or writes a file. Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/agents.h"
#include "util/json.h"

namespace q7::agents {

/// The word unchanged when it is made only of ASCII letters, digits and "+-./:@_", else in single quotes
/// (a quote inside becomes '\''). For command lines shown to people; never for commands q7 runs.
std::string shell_quote(std::string_view text);

/// True when $XDG_DATA_HOME names an absolute folder: q7's control folder then lies under it, and Codex, which
/// starts servers with little more than HOME and PATH, must pass it on for `q7 mcp` to find the same q7.
bool data_home_from_environment();
/// The five-line Codex block: marker comment, [mcp_servers.q7], command, args and env_vars.
std::string codex_block(std::string_view exe, bool with_data_home);
/// The same for this process's environment.
std::string codex_block(std::string_view exe);
/// The `env_vars` array text: the variables Codex passes through to q7's MCP server (XDG_DATA_HOME last when
/// `with_data_home`).
std::string codex_env_vars(bool with_data_home);

/// The server table an agent's JSON configuration keeps servers in ("mcpServers", "servers" or "mcp").
std::string_view json_server_table(AgentKind agent);
/// The JSON entry written into the agent's configuration file (Claude Code: its own file form).
Json json_entry_for(AgentKind agent, std::string_view exe);

/// Which q7 an entry starts: none when the table has no `q7`; its command (or "" when unknown) otherwise.
std::optional<std::string> json_entry_command(const Json& config, std::string_view table);

/// Percent-encoding of every byte except ASCII letters, digits and "-_.!~*'()".
std::string percent_encode(std::string_view text);
/// Cursor's or VS Code's link that asks the user to install q7's MCP server; none for other programs.
std::optional<std::string> install_link(AgentKind agent, std::string_view exe);

/// The web address of OpenCode's configuration schema, written as `$schema` into files q7 creates.
inline constexpr std::string_view kOpenCodeSchema = "https://opencode.ai/config.json";

struct SetupInstructions {
  std::string snippet;
  std::string note;
};
/// The manual way to connect `agent`: what to run, merge or open, and where.
SetupInstructions setup_instructions(AgentKind agent, std::string_view exe);

}  // namespace q7::agents
