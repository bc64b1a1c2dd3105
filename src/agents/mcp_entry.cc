#include "agents/mcp_entry.h"

#include <array>

#include "util/base64.h"
#include "util/process.h"

namespace q7::agents {
namespace {

constexpr std::string_view kCursorHost = "anysphere.cursor-deeplink";

bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
}

Json args_command(std::string_view exe) {
  Json entry = Json::object();
  entry["args"] = Json::array({"mcp"});
  entry["command"] = std::string(exe);
  return entry;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  bool safe = !text.empty();
  for (char c : text) safe = safe && is_shell_safe(c);
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool data_home_from_environment() {
  auto value = env_value("XDG_DATA_HOME");
  return value && !value->empty() && (*value)[0] == '/';
}

std::string codex_env_vars(bool with_data_home) {
  Json names = Json::array();
  // The q7 terminal's variables are not listed: Codex warns of each one it lacks, and `q7 mcp` reads them
  // from the process that started it (the Codex under that terminal, or the shell above it).
  if (with_data_home) names.push_back("XDG_DATA_HOME");
  return to_compact(names);
}

std::string codex_block(std::string_view exe, bool with_data_home) {
  std::string block = "# Added by q7 (Settings > Connect agents)\n[mcp_servers.q7]\n";
  block += "command = " + to_compact(Json(std::string(exe))) + "\n";
  block += "args = [\"mcp\"]\n";
  if (with_data_home) block += "env_vars = " + codex_env_vars(true) + "\n";
  return block;
}

std::string codex_block(std::string_view exe) { return codex_block(exe, data_home_from_environment()); }

std::string_view json_server_table(AgentKind agent) {
  switch (agent) {
    case AgentKind::kOpenCode:
      return "mcp";
    case AgentKind::kVsCode:
      return "servers";
    default:
      return "mcpServers";
  }
}

Json json_entry_for(AgentKind agent, std::string_view exe) {
  switch (agent) {
    case AgentKind::kClaudeCode: {
      Json entry = args_command(exe);
      entry["env"] = Json::object();
      entry["type"] = "stdio";
      return entry;
    }
    case AgentKind::kOpenCode: {
      Json entry = Json::object();
      entry["command"] = Json::array({std::string(exe), "mcp"});
      entry["enabled"] = true;
      entry["type"] = "local";
      return entry;
    }
    case AgentKind::kVsCode: {
      Json entry = args_command(exe);
      entry["type"] = "stdio";
      return entry;
    }
    default:
      return args_command(exe);
  }
}

std::optional<std::string> json_entry_command(const Json& config, std::string_view table) {
  if (!config.is_object()) return std::nullopt;
  auto table_it = config.find(std::string(table));
  if (table_it == config.end() || !table_it->is_object()) return std::nullopt;
  auto entry = table_it->find("q7");
  if (entry == table_it->end()) return std::nullopt;
  if (!entry->is_object()) return std::string();
  auto command = entry->find("command");
  if (command == entry->end()) return std::string();
  if (command->is_string() && !command->get_ref<const std::string&>().empty()) return command->get<std::string>();
  if (command->is_array() && !command->empty() && (*command)[0].is_string() &&
      !(*command)[0].get_ref<const std::string&>().empty()) {
    return (*command)[0].get<std::string>();
  }
  return std::string();
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> install_link(AgentKind agent, std::string_view exe) {
  if (agent == AgentKind::kCursor) {
    std::string config = base64_encode(to_compact(args_command(exe)));
    return "cursor://" + std::string(kCursorHost) + "/mcp/install?name=q7&config=" + percent_encode(config);
  }
  if (agent == AgentKind::kVsCode) {
    OrderedJson entry = OrderedJson::object();
    entry["args"] = OrderedJson::array({"mcp"});
    entry["command"] = std::string(exe);
    entry["name"] = "q7";
    return "vscode:mcp/install?" + percent_encode(to_compact(entry));
  }
  return std::nullopt;
}

SetupInstructions setup_instructions(AgentKind agent, std::string_view exe) {
  Json servers_doc = Json::object();
  servers_doc["mcpServers"]["q7"] = args_command(exe);
  switch (agent) {
    case AgentKind::kClaudeCode:
      return {"claude mcp add --scope user q7 -- " + shell_quote(exe) + " mcp",
              "Run in a terminal (adds q7 for all your projects)."};
    case AgentKind::kCodex:
      return {codex_block(exe),
              "Add to ~/.codex/config.toml (the Codex CLI and the Codex app share it). Codex clears the environment "
              "of MCP servers: q7 finds the q7 terminal it runs in from the processes above it."};
    case AgentKind::kOpenCode: {
      Json doc = Json::object();
      doc["$schema"] = std::string(kOpenCodeSchema);
      doc["mcp"]["q7"] = json_entry_for(AgentKind::kOpenCode, exe);
      return {to_pretty(doc), "Merge into ~/.config/opencode/opencode.json."};
    }
    case AgentKind::kGemini:
      return {to_pretty(servers_doc), "Merge into ~/.gemini/settings.json."};
    case AgentKind::kCursor:
      return {install_link(agent, exe).value_or(""), "Open this link: Cursor asks to install the q7 MCP server."};
    case AgentKind::kVsCode:
      return {install_link(agent, exe).value_or(""), "Open this link: VS Code asks to install the q7 MCP server."};
    case AgentKind::kClaudeDesktop:
      return {to_pretty(servers_doc),
              "Merge into claude_desktop_config.json (Claude \u203a Settings \u203a Developer \u203a Edit Config), "
              "then restart Claude."};
  }
  return {};
}

}  // namespace q7::agents
