// The interface's agent set-up commands (Settings › Connect agents): control_agents, control_agent_plan,
// control_agent_setup, control_agent_remove and control_agent_init_repo. The work itself is the agent set-up
// the command line uses too (agents/agent_setup.h, agents/repo_block.h); these commands resolve the agent word,
// gather the agent programs' locations and run the operation on the blocking pool. A set-up made here also turns on
// "Allow agents outside q7" (saved, endpoint rotated, "control:config" emitted).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"

namespace q7::control {

struct ControlState;

/// The agent that an agent word names, by the accepted spellings ("claude", "code", "codex-desktop", ...; ASCII
/// case ignored, nothing trimmed), as its id ("claude-code", "vscode", ...); none for anything else.
std::optional<std::string_view> parse_agent_id(std::string_view word);

/// Answers the open project folder that holds `folder` (canonical paths), or none. The repository note is
/// written only there.
using OpenProjectLookup = std::function<std::optional<std::filesystem::path>(const std::filesystem::path& folder)>;

/// A lookup over the open projects' root folders (canonical), as `roots` lists them at each call.
OpenProjectLookup open_project_lookup(std::function<std::vector<std::filesystem::path>()> roots);

/// The five commands. `open_project` decides where control_agent_init_repo may write; empty: nowhere.
CommandTable agent_setup_commands(std::shared_ptr<ControlState> state, OpenProjectLookup open_project);

}  // namespace q7::control
