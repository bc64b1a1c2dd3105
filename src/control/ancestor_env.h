// The q7 variables of a client started without them, read from the process that started it.
//
// Some agent programs start their MCP servers with a cleared environment, so a `q7 mcp` started by an agent
// inside a q7 terminal would not know that terminal. Its nearest ancestor that has the variables (the agent
// program itself, or the shell above it) still holds them in its own starting environment, which Linux shows
// in /proc/<pid>/environ. Only ancestors that run as the same user (real and effective uid) and see the same
// home folder (and data folder, when this process has one) count: the walk stops at the first other one, at
// the first ancestor that has the variables, and at process 1. Threads: any; reads /proc only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace q7::control {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// The ancestor that holds q7's variables, and those variables.
struct AncestorQ7Env {
  pid_t pid = 0;
  std::string program;  // its /proc comm name
  EnvPairs variables;   // the q7 names it has of Q7_TERMINAL, Q7_CONTROL_*, Q7_ROLE, Q7_MCP_TOOLS, Q7_CLI
};

/// True when the list holds Q7_TERMINAL or a Q7_CONTROL_* name with a non-empty value: the names that tell
/// how to reach q7.
bool has_q7_link_variables(const EnvPairs& env);

/// Where this process's q7 variables are looked for.
struct AncestorSearch {
  std::filesystem::path proc = "/proc";
  pid_t from = 0;  // the first process to look at (normally the parent)
  uid_t uid = 0;
  std::optional<std::string> home;
  std::optional<std::string> data_home;
};

/// The search for this process: its parent first, its own uid, HOME and XDG_DATA_HOME.
AncestorSearch ancestor_search_for_this_process();

/// The nearest ancestor holding q7's variables (a link name, Q7_ROLE or Q7_MCP_TOOLS), by the rules above; none
/// when there is none. An ancestor whose environment cannot be read (a program that made itself undumpable) is
/// passed over.
std::optional<AncestorQ7Env> find_ancestor_q7_env(const AncestorSearch& search);

/// The starting environment of this process (/proc/self/environ): what it was given, before any change.
EnvPairs starting_environment();

/// For a client or MCP run: when this process was given none of q7's link variables, sets those of the
/// nearest ancestor holding them in its own environment, and answers that ancestor. Call before threads start.
std::optional<AncestorQ7Env> adopt_ancestor_q7_env();

}  // namespace q7::control
