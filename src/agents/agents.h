// The agent programs q7 connects to, and where each keeps its configuration on this computer.
//
// `AgentPaths` is resolved once at the start of one agent-setup operation (one command-line run, one interface
// command) and only read afterwards. Building it reads the environment and touches no disk. Paths from
// environment variables are used only when they are absolute; a relative or empty value counts as unset.
//
// Linux locations: HOME (absolute) or the passwd home is the home folder (the agent programs find their own
// files from HOME too); the XDG config home (absolute $XDG_CONFIG_HOME, else ~/.config) takes the place of the
// roaming application-data folder; q7's own agent-setup folder lies in its application data folder.
// Threads: any; nothing is shared.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::agents {

namespace fs = std::filesystem;

/// The seven agent programs, in their fixed order: every per-program list follows it.
enum class AgentKind { kClaudeCode, kCodex, kOpenCode, kGemini, kCursor, kVsCode, kClaudeDesktop };

inline constexpr std::array<AgentKind, 7> kAllAgents = {
    AgentKind::kClaudeCode, AgentKind::kCodex,  AgentKind::kOpenCode,     AgentKind::kGemini,
    AgentKind::kCursor,     AgentKind::kVsCode, AgentKind::kClaudeDesktop};

/// "claude-code", "codex", ... (the manifest and status key).
std::string_view agent_id(AgentKind agent);
/// "Claude Code", "Codex (CLI and app)", ...
std::string_view agent_name(AgentKind agent);
/// What to do after connecting so the program loads q7.
std::string_view agent_restart_text(AgentKind agent);
/// The program's own command line name for the status ("claude"...), none for the editors and Claude desktop.
std::optional<std::string_view> agent_program_name(AgentKind agent);

/// The program an accepted spelling names (ASCII case ignored, nothing else), or none.
std::optional<AgentKind> parse_agent_name(std::string_view text);
/// The display name of the program that `text` names, or `text` itself.
std::string agent_display_name(std::string_view text);
/// The program whose id equals `id` exactly.
std::optional<AgentKind> agent_from_id(std::string_view id);

struct AgentPaths {
  fs::path claude_code_config;
  fs::path codex_config;
  fs::path opencode_config;
  fs::path claude_desktop_config;
  fs::path gemini_config;
  fs::path cursor_config;
  fs::path vscode_config;
  /// Claude Code's configuration folder (skills, settings, plugin lists).
  fs::path claude_dir;
  /// The home folder the agents' files are found from ($HOME when absolute, else the password-database home).
  fs::path home;
  /// ~/.agents: the skill folder shared by five programs.
  fs::path agents_home;
  /// q7's own agent-setup folder: manifest.json, claude-marketplace, backups.
  fs::path agents_dir;
  fs::path control_dir;
  /// Folders searched for agent programs, ":"-separated.
  std::string search_path;
  std::vector<fs::path> app_dirs;
  bool keep_backup = true;

  /// The program's configuration file.
  const fs::path& config_for(AgentKind agent) const;
};

/// Resolves every location from the environment. Never fails: an unknown home falls back to the temp folder.
AgentPaths detect_agent_mcp_configs(std::string search_path);

/// The control folder: absolute $Q7_CONTROL_DIR, else the application data folder's "control".
fs::path resolve_control_dir();

/// The first regular file (links followed) named exactly `name` in a folder of the search list.
std::optional<fs::path> find_agent_program(const AgentPaths& paths, std::string_view name);
/// True when an entry named `name` exists in one of the application folders.
bool has_application(const AgentPaths& paths, std::string_view name);
/// The installed test: the program, its application or its configuration is there.
bool agent_installed(AgentKind agent, const AgentPaths& paths);

/// Claude Code's settings.json, where its plugin commands record q7's marketplace and plugin.
fs::path claude_settings_file(const AgentPaths& paths);
/// The side copy "<config>.q7-backup" an entry write keeps of a file as it was before q7 first changed it.
fs::path side_copy_path(const fs::path& config);

/// The backups folder: agents_dir/backups.
fs::path backups_dir(const AgentPaths& paths);
/// The Claude Code marketplace folder: agents_dir/claude-marketplace.
fs::path marketplace_dir(const AgentPaths& paths);
/// The plugin folder inside the marketplace.
fs::path plugin_folder(const fs::path& agents_dir);
/// The folder the program's q7 skill goes into, or none (Claude desktop).
std::optional<fs::path> skill_folder(AgentKind agent, const AgentPaths& paths);

}  // namespace q7::agents
