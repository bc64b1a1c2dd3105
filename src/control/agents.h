// Small shared pieces of agent set-up (connecting coding agents to q7): which agents there are, how a typed
// agent word maps to one, which agents a command works on, and the readers and writers of agents' JSON files.
//
// Threads: any; nothing here keeps state. `read_json_file` and `find_repo_root` touch the file system.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::control {

enum class AgentKind { kClaudeCode, kCodex, kOpenCode, kGemini, kCursor, kVsCode, kClaudeDesktop };

/// The seven agents in list order.
inline constexpr AgentKind kAllAgents[] = {AgentKind::kClaudeCode, AgentKind::kCodex,  AgentKind::kOpenCode,
                                           AgentKind::kGemini,     AgentKind::kCursor, AgentKind::kVsCode,
                                           AgentKind::kClaudeDesktop};

std::string_view agent_id(AgentKind kind);            // "claude-code"
std::string_view agent_display_name(AgentKind kind);  // "Claude Code"
/// The agent's command-line program ("claude"); none for cursor, vscode and claude-desktop.
std::optional<std::string_view> agent_program(AgentKind kind);

/// The agent for a typed word (ASCII case ignored, nothing trimmed): "claude", "claudecode", "claude-code",
/// "codex", "codex-cli", "codex-app", "codex-desktop", "opencode", "open-code", "gemini", "gemini-cli",
/// "cursor", "code", "vscode", "vs-code", "claude-app", "claude-desktop"; none for anything else.
std::optional<AgentKind> parse_agent_id(std::string_view word);

/// The flags of one agent's state that the selection reads.
struct AgentStatusFlags {
  AgentKind kind;
  bool installed = false;
  bool connected = false;
  bool current = false;
  bool managed = false;
  bool outdated = false;
};

/// The agents a command works on. A word other than "all" names one agent whatever its state (unknown:
/// "unknown agent `<word>` (claude-code, codex, opencode, gemini, cursor, vscode, claude-desktop)"). Otherwise,
/// for set-up: installed agents that need work (outdated, unmanaged, unconnected or not current); for removal:
/// managed agents. In list order; may be empty.
std::expected<std::vector<AgentKind>, std::string> select_agents(const std::vector<AgentStatusFlags>& statuses,
                                                                 const std::optional<std::string>& word, bool setup);

/// The file's JSON value; none when it cannot be read or does not hold exactly one JSON value.
std::optional<Json> read_json_file(const std::filesystem::path& path);
/// Two-space pretty JSON, keys sorted, with a line end.
std::string pretty_json_text(const Json& value);
/// `folder` or the nearest folder above it holding an entry ".git"; `folder` itself when none does.
std::filesystem::path find_repo_root(const std::filesystem::path& folder);

struct SkillNote {
  std::string note;
  std::string via;  // "mcp"
};
SkillNote skill_installed_note(AgentKind kind);
std::string cannot_remove_error(const std::filesystem::path& path, std::string_view error);
std::string cannot_restore_error(const std::filesystem::path& path, std::string_view error);
std::string secrets_corrupt_error(std::string_view error);

}  // namespace q7::control
