#include "agents/agents.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/app_dirs.h"
#include "platform/dirs.h"
#include "util/process.h"

namespace q7::agents {
namespace {

struct AgentInfo {
  std::string_view id;
  std::string_view name;
  std::string_view restart;
  std::optional<std::string_view> program;
};

constexpr std::array<AgentInfo, 7> kAgentInfo = {{
    {"claude-code", "Claude Code", "Restart Claude Code sessions to load q7: /exit, then `claude --continue`.",
     "claude"},
    {"codex", "Codex (CLI and app)",
     "Restart Codex sessions to load q7: /quit, then `codex resume --last`; restart the Codex app.", "codex"},
    {"opencode", "OpenCode", "Restart OpenCode sessions to load q7: /exit, then `opencode --continue`.", "opencode"},
    {"gemini", "Gemini CLI", "Restart Gemini CLI sessions to load q7: /quit, then `gemini`.", "gemini"},
    {"cursor", "Cursor", "Cursor loads q7 by itself; turn it on in Cursor's MCP settings if it asks.", std::nullopt},
    {"vscode", "VS Code", "Start q7 from VS Code's MCP server list (agent mode).", std::nullopt},
    {"claude-desktop", "Claude desktop", "Restart the Claude app to load q7.", std::nullopt},
}};

struct Spelling {
  std::string_view text;
  AgentKind agent;
};

constexpr std::array<Spelling, 17> kSpellings = {{
    {"claude", AgentKind::kClaudeCode},
    {"claudecode", AgentKind::kClaudeCode},
    {"claude-code", AgentKind::kClaudeCode},
    {"codex", AgentKind::kCodex},
    {"codex-cli", AgentKind::kCodex},
    {"codex-app", AgentKind::kCodex},
    {"codex-desktop", AgentKind::kCodex},
    {"opencode", AgentKind::kOpenCode},
    {"open-code", AgentKind::kOpenCode},
    {"gemini", AgentKind::kGemini},
    {"gemini-cli", AgentKind::kGemini},
    {"cursor", AgentKind::kCursor},
    {"code", AgentKind::kVsCode},
    {"vscode", AgentKind::kVsCode},
    {"vs-code", AgentKind::kVsCode},
    {"claude-app", AgentKind::kClaudeDesktop},
    {"claude-desktop", AgentKind::kClaudeDesktop},
}};

const AgentInfo& info(AgentKind agent) { return kAgentInfo[static_cast<size_t>(agent)]; }

// An environment variable that names an absolute path; anything else counts as unset.
std::optional<fs::path> absolute_env(const char* name) {
  auto value = env_value(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

fs::path home_folder() {
  if (auto home = absolute_env("HOME")) return *home;
  if (auto home = platform::user_home()) return *home;
  return platform::temp_dir();
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool parent_exists(const fs::path& path) {
  if (!path.has_parent_path() || path.parent_path() == path) return false;
  return entry_exists(path.parent_path());
}

}  // namespace

std::string_view agent_id(AgentKind agent) { return info(agent).id; }
std::string_view agent_name(AgentKind agent) { return info(agent).name; }
std::string_view agent_restart_text(AgentKind agent) { return info(agent).restart; }
std::optional<std::string_view> agent_program_name(AgentKind agent) { return info(agent).program; }

std::optional<AgentKind> parse_agent_name(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Spelling& spelling : kSpellings) {
    if (spelling.text == lowered) return spelling.agent;
  }
  return std::nullopt;
}

std::string agent_display_name(std::string_view text) {
  if (auto agent = parse_agent_name(text)) return std::string(agent_name(*agent));
  return std::string(text);
}

std::optional<AgentKind> agent_from_id(std::string_view id) {
  for (AgentKind agent : kAllAgents) {
    if (agent_id(agent) == id) return agent;
  }
  return std::nullopt;
}

const fs::path& AgentPaths::config_for(AgentKind agent) const {
  switch (agent) {
    case AgentKind::kClaudeCode:
      return claude_code_config;
    case AgentKind::kCodex:
      return codex_config;
    case AgentKind::kOpenCode:
      return opencode_config;
    case AgentKind::kGemini:
      return gemini_config;
    case AgentKind::kCursor:
      return cursor_config;
    case AgentKind::kVsCode:
      return vscode_config;
    case AgentKind::kClaudeDesktop:
      return claude_desktop_config;
  }
  return claude_code_config;
}

fs::path resolve_control_dir() {
  if (auto dir = absolute_env("Q7_CONTROL_DIR")) return *dir;
  if (auto data = app_data_dir()) return *data / "control";
  return platform::temp_dir() / std::string(kAppIdentifier) / "control";
}

AgentPaths detect_agent_mcp_configs(std::string search_path) {
  const fs::path home = home_folder();
  const fs::path config_home = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
  AgentPaths paths;
  auto claude_dir_env = absolute_env("CLAUDE_CONFIG_DIR");
  paths.claude_code_config = claude_dir_env ? *claude_dir_env / ".claude.json" : home / ".claude.json";
  paths.claude_dir = claude_dir_env ? *claude_dir_env : home / ".claude";
  paths.home = home;
  auto codex_home = absolute_env("CODEX_HOME");
  paths.codex_config = codex_home ? *codex_home / "config.toml" : home / ".codex" / "config.toml";
  paths.opencode_config = config_home / "opencode" / "opencode.json";
  paths.claude_desktop_config = config_home / "Claude" / "claude_desktop_config.json";
  paths.gemini_config = absolute_env("GEMINI_CLI_HOME").value_or(home) / ".gemini" / "settings.json";
  paths.cursor_config = home / ".cursor" / "mcp.json";
  paths.vscode_config = config_home / "Code" / "User" / "mcp.json";
  paths.agents_home = home / ".agents";
  auto data = app_data_dir();
  paths.agents_dir = (data ? *data : home / ".local" / "share" / std::string(kAppIdentifier)) / "agents";
  paths.control_dir = resolve_control_dir();
  paths.search_path = std::move(search_path);
  paths.app_dirs = {fs::path("/Applications"), home / "Applications"};
  paths.keep_backup = true;
  return paths;
}

std::optional<fs::path> find_agent_program(const AgentPaths& paths, std::string_view name) {
  std::string_view rest = paths.search_path;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

bool has_application(const AgentPaths& paths, std::string_view name) {
  return std::any_of(paths.app_dirs.begin(), paths.app_dirs.end(),
                     [&](const fs::path& dir) { return entry_exists(dir / name); });
}

bool agent_installed(AgentKind agent, const AgentPaths& paths) {
  auto program = [&](std::string_view name) { return find_agent_program(paths, name).has_value(); };
  auto app = [&](std::string_view name) { return has_application(paths, name); };
  switch (agent) {
    case AgentKind::kClaudeCode:
      return program("claude") || entry_exists(paths.claude_code_config);
    case AgentKind::kCodex:
      return program("codex") || app("Codex.app") || entry_exists(paths.codex_config);
    case AgentKind::kOpenCode:
      return program("opencode") || entry_exists(paths.opencode_config);
    case AgentKind::kGemini:
      return program("gemini") || parent_exists(paths.gemini_config);
    case AgentKind::kCursor:
      return app("Cursor.app") || program("cursor") || parent_exists(paths.cursor_config);
    case AgentKind::kVsCode:
      return app("Visual Studio Code.app") || program("code") || parent_exists(paths.vscode_config);
    case AgentKind::kClaudeDesktop:
      return app("Claude.app") || parent_exists(paths.claude_desktop_config);
  }
  return false;
}

fs::path claude_settings_file(const AgentPaths& paths) { return paths.claude_dir / "settings.json"; }
fs::path side_copy_path(const fs::path& config) { return fs::path(config.string() + ".q7-backup"); }

fs::path backups_dir(const AgentPaths& paths) { return paths.agents_dir / "backups"; }
fs::path marketplace_dir(const AgentPaths& paths) { return paths.agents_dir / "claude-marketplace"; }
fs::path plugin_folder(const fs::path& agents_dir) { return agents_dir / "claude-marketplace" / "plugins" / "q7"; }

std::optional<fs::path> skill_folder(AgentKind agent, const AgentPaths& paths) {
  switch (agent) {
    case AgentKind::kClaudeCode:
      return paths.claude_dir / "skills" / "q7";
    case AgentKind::kClaudeDesktop:
      return std::nullopt;
    default:
      return paths.agents_home / "skills" / "q7";
  }
}

}  // namespace q7::agents
