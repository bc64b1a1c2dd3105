// `q7 agent status|setup|remove|init-repo`: the command-line face of "Connect agents".
//
// Works on the agent programs' files directly (no running q7 needed), shows every plan before it changes
// anything, and connects only with --yes or a "y" on a terminal. Exit codes: 0 done, 1 failed or declined,
// 2 usage. Single-threaded; may wait on agent programs' command lines.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "agents/agents.h"

namespace q7::cli {

struct AgentCliContext {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool stdin_is_terminal = false;
  const agents::AgentPaths& paths;
  std::string exe;
  std::string cwd;
};

int agent_cli(const std::vector<std::string>& words, AgentCliContext& context);

}  // namespace q7::cli
