/*
 * Answers which coding agents exist, what a typed word means and which agents a command should
 * work on, and adds small JSON, path and message helpers. One constant table, indexed by
 * AgentKind, feeds the id, display name and program lookups. select_agents uses parse_agent_id for
 * a named agent and otherwise filters the status flags its caller passes in. Nothing is kept
 * between calls, so their order does not matter.
 */
#include "control/agents.h"

#include "util/files.h"

namespace q7::control {
namespace {

struct AgentRow {
  AgentKind kind;
  std::string_view id;
  std::string_view name;
  std::optional<std::string_view> program;
};

// Row order must follow the AgentKind enumerators, because row() uses the kind's number as the
// index: kGemini is 3 and must find the fourth row. A new enumerator without a row would read past
// the end.
constexpr AgentRow kRows[] = {
    {AgentKind::kClaudeCode, "claude-code", "Claude Code", "claude"},
    {AgentKind::kCodex, "codex", "Codex (CLI and app)", "codex"},
    {AgentKind::kOpenCode, "opencode", "OpenCode", "opencode"},
    {AgentKind::kGemini, "gemini", "Gemini CLI", "gemini"},
    {AgentKind::kCursor, "cursor", "Cursor", std::nullopt},
    {AgentKind::kVsCode, "vscode", "VS Code", std::nullopt},
    {AgentKind::kClaudeDesktop, "claude-desktop", "Claude desktop", std::nullopt},
};

const AgentRow& row(AgentKind kind) { return kRows[static_cast<size_t>(kind)]; }

}  // namespace

std::string_view agent_id(AgentKind kind) { return row(kind).id; }
std::string_view agent_display_name(AgentKind kind) { return row(kind).name; }
std::optional<std::string_view> agent_program(AgentKind kind) { return row(kind).program; }

std::optional<AgentKind> parse_agent_id(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    // Converted by hand, so only ASCII letters change and the locale plays no part: "VS-Code"
    // becomes "vs-code" and matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::pair<std::string_view, AgentKind> kSpellings[] = {
      {"claude", AgentKind::kClaudeCode},     {"claudecode", AgentKind::kClaudeCode},
      {"claude-code", AgentKind::kClaudeCode}, {"codex", AgentKind::kCodex},
      {"codex-cli", AgentKind::kCodex},        {"codex-app", AgentKind::kCodex},
      {"codex-desktop", AgentKind::kCodex},    {"opencode", AgentKind::kOpenCode},
      {"open-code", AgentKind::kOpenCode},     {"gemini", AgentKind::kGemini},
      {"gemini-cli", AgentKind::kGemini},      {"cursor", AgentKind::kCursor},
      {"code", AgentKind::kVsCode},            {"vscode", AgentKind::kVsCode},
      {"vs-code", AgentKind::kVsCode},         {"claude-app", AgentKind::kClaudeDesktop},
      {"claude-desktop", AgentKind::kClaudeDesktop},
  };
  for (const auto& [spelling, kind] : kSpellings) {
    if (lower == spelling) return kind;
  }
  return std::nullopt;
}

std::expected<std::vector<AgentKind>, std::string> select_agents(const std::vector<AgentStatusFlags>& statuses,
                                                                 const std::optional<std::string>& word, bool setup) {
  if (word && *word != "all") {
    auto kind = parse_agent_id(*word);
    if (!kind) {
      return std::unexpected("unknown agent `" + *word +
                             "` (claude-code, codex, opencode, gemini, cursor, vscode, claude-desktop)");
    }
    return std::vector<AgentKind>{*kind};
  }
  std::vector<AgentKind> out;
  // Walking kAllAgents instead of `statuses` fixes the output order and yields an agent at most
  // once; one without a status is left out.
  for (AgentKind kind : kAllAgents) {
    auto it = std::find_if(statuses.begin(), statuses.end(), [kind](const auto& s) { return s.kind == kind; });
    if (it == statuses.end()) continue;
    // An installed agent that is managed, connected, current and not outdated needs no set-up.
    // Removal looks at `managed` alone, so an agent that is managed but no longer installed is
    // still chosen.
    bool wanted = setup ? it->installed && (it->outdated || !it->managed || !it->connected || !it->current)
                        : it->managed;
    if (wanted) out.push_back(kind);
  }
  return out;
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  // The `false` makes the parser report bad text as a discarded value instead of throwing.
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string pretty_json_text(const Json& value) { return to_pretty(value) + "\n"; }

std::filesystem::path find_repo_root(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::path at = folder;; at = at.parent_path()) {
    // symlink_status does not follow links, so even a dangling ".git" link counts, as does the
    // plain ".git" file of a git worktree.
    if (std::filesystem::exists(std::filesystem::symlink_status(at / ".git", ec))) return at;
    // The parent of "/" is "/" itself, which ends the walk; a relative folder ends at the empty
    // path.
    if (at == at.parent_path() || at.empty()) break;
  }
  return folder;
}

SkillNote skill_installed_note(AgentKind kind) {
  return {"Skill installed. Open the link to let " + std::string(agent_display_name(kind)) +
              " install the q7 MCP server.",
          "mcp"};
}

std::string cannot_remove_error(const std::filesystem::path& path, std::string_view error) {
  return "cannot remove " + path.string() + ": " + std::string(error);
}

std::string cannot_restore_error(const std::filesystem::path& path, std::string_view error) {
  return "cannot restore " + path.string() + ": " + std::string(error);
}

std::string secrets_corrupt_error(std::string_view error) { return "secrets.json is corrupt: " + std::string(error); }

}  // namespace q7::control
