// Agent setup: status of the seven agent programs, the plan shown before anything changes, connecting one
// program, and removing exactly what q7 installed.
//
// Every operation takes the `AgentPaths` built at its start and reads and writes the install manifest whole.
// All run synchronously on the caller's thread (the command line, or a blocking job inside the application)
// and may wait up to 60 s for each agent-program command line they run.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/agent_files.h"
#include "agents/agents.h"
#include "agents/manifest.h"

namespace q7::agents {

// ----- status -----

/// The seven statuses, in the fixed order. Never fails: unreadable files count as absent.
std::vector<AgentStatus> agent_statuses(const AgentPaths& paths, std::string_view exe);
/// The statuses as pretty JSON (members in their documented order).
std::string write_agent_status_json(const std::vector<AgentStatus>& statuses);

enum class OutsideAccess { kAllowed, kNotAllowed, kUnknown };
/// Reads `external` from the control folder's config.json (missing file: not allowed; unreadable: unknown).
OutsideAccess outside_access_from_config(const AgentPaths& paths);

// ----- plans -----

struct PlanStep {
  std::string action;  // "create", "run", "write", "open"
  std::string target;
  std::string what;
};

struct AgentPlan {
  std::string agent;
  std::string name;
  std::string mode;  // "connect", "again", "update"
  std::vector<PlanStep> steps;
  std::vector<std::string> notes;
  std::string restart;
  std::string backups;
  std::optional<std::string> blocker;
};

AgentPlan build_agent_plan(AgentKind agent, const AgentPaths& paths, std::string_view exe);
std::vector<AgentPlan> plans_for_agents(const std::vector<AgentKind>& agents, const AgentPaths& paths,
                                        std::string_view exe);
std::string write_agent_plans_json(const std::vector<AgentPlan>& plans);
/// The step that asks the user to allow agents outside q7 terminals.
PlanStep outside_access_step();
/// The step for the skill, or none for a program without a skill folder.
std::optional<PlanStep> skill_plan_step(const AgentPaths& paths, AgentKind agent,
                                        const std::map<std::string, InstallRecord>& agents);
/// The `claude mcp add-json` line that puts back an existing user-scope q7 entry of Claude Code's file with
/// every member it had, or none.
std::optional<std::vector<std::string>> claude_entry_restore_command(const fs::path& config);
/// Ok for a missing, unreadable or blank file; else the JSON reader's message when it does not parse.
std::expected<void, std::string> check_json_file(const fs::path& path);

// ----- connecting -----

struct SetupOutcome {
  std::string message;
  std::string restart;
  std::optional<std::string> link;
  std::string agent;
  bool first = false;
};

std::expected<SetupOutcome, std::string> connect_agent(AgentKind agent, const AgentPaths& paths, std::string_view exe);

/// Runs an undo command; failures meaning "already gone" are ignored, others go to `notes`.
void run_undo_quietly(const AgentPaths& paths, const std::vector<std::string>& command,
                      std::vector<std::string>& notes);

// ----- removal -----

struct RunUndo {
  std::vector<std::string> command;
};
struct RestoreFile {
  std::string path;
  std::string backup;
};
struct DeleteFile {
  std::string path;
};
struct KeepChangedFile {
  std::string path;
  std::optional<std::string> backup;
};
struct KeepSharedFolder {
  std::string path;
  std::string other;
};
struct RemoveFolder {
  std::string path;
  std::optional<std::string> backup;
};
struct RemoveCreatedFolders {
  std::vector<std::string> folders;
};

using RemovalStep = std::variant<RunUndo, RestoreFile, DeleteFile, KeepChangedFile, KeepSharedFolder, RemoveFolder,
                                 RemoveCreatedFolders>;

/// Takes the agent's record out of `agents` (handing shared folders over) and answers its undo steps; none
/// when there is no record.
std::optional<std::vector<RemovalStep>> plan_agent_removal(std::map<std::string, InstallRecord>& agents,
                                                           AgentKind agent);

/// Checks that every step stays inside what q7 may touch for this agent: its configuration file, its skill
/// folder, the marketplace, backups under agents_dir/backups, folders above those, and the undo commands q7
/// itself records. The error names the first step it refuses.
std::expected<void, std::string> check_removal_steps(AgentKind agent, const AgentPaths& paths,
                                                     const std::vector<RemovalStep>& steps);
/// The refusal of one step by the same rules; none when the step may run.
std::optional<std::string> removal_step_refusal(AgentKind agent, const AgentPaths& paths, const RemovalStep& step);

/// One dry-run line for a step.
std::string removal_step_text(const RemovalStep& step);

/// Undoes the agent's setup by its record; without a record removes q7's MCP entry from its configuration.
std::expected<std::string, std::string> remove_agent_setup(AgentKind agent, const AgentPaths& paths);

// ----- selecting -----

/// The agents a word selects: a named one whatever its state, or ("all"/none) by status.
/// Error: "unknown agent `{}` (claude-code, codex, opencode, gemini, cursor, vscode, claude-desktop)".
std::expected<std::vector<AgentKind>, std::string> select_agents(const AgentPaths& paths, std::string_view exe,
                                                                 const std::optional<std::string>& word,
                                                                 bool for_setup);

}  // namespace q7::agents
