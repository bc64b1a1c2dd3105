// File and program helpers of agent setup: reading and writing agent programs' configuration files, the
// q7 entry in them, the status probe, and running an agent program's own command line.
//
// Writes are atomic (temporary file and rename). A configuration file reached through a symbolic link (a
// dotfile kept in a dotfiles repository) is written through to the link's target, so the link stays. Copies
// of files that may hold secrets keep the original's permission bits. A file that does not parse is never
// rewritten. Every function runs on the caller's thread and may block on the disk or on a child program.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/json.h"

namespace q7::agents {

/// How paths are shown and stored.
inline std::string display(const fs::path& path) { return path.string(); }

/// The system's words for an error (its errno text when it has one, else its message).
std::string error_words(const Error& error);

/// True when asking for the entry's metadata succeeds (links followed).
bool path_exists(const fs::path& path);
/// The same without following a final link.
bool lexists(const fs::path& path);

/// Where a write of `path` lands: the final target of a chain of symbolic links, else `path` itself.
fs::path write_destination(const fs::path& path);

/// Writes bytes atomically, through symbolic links, keeping the replaced file's permission bits.
/// `force_mode` sets the final bits instead. Failure: the system's error text.
std::expected<void, std::string> write_file_through(const fs::path& path, std::string_view bytes,
                                                    std::optional<unsigned> force_mode = std::nullopt);

/// The permission bits of an existing file, or none.
std::optional<unsigned> file_mode(const fs::path& path);

/// A configuration file as JSON: none when it does not exist, {} when blank, else the value. Failures:
/// "cannot read {path}: {error}", "{path} is not plain JSON ({error}); add q7 by hand with the snippet below".
std::expected<std::optional<Json>, std::string> read_json_config(const fs::path& path);

/// Writes new bytes; with `keep_backup` an existing file is first copied once to "<path>.q7-backup".
/// Failures: "cannot back up {path}: {error}", "cannot write {path}: {error}".
std::expected<void, std::string> write_config_file(const fs::path& path, std::string_view bytes, bool keep_backup);

/// Sets the member `q7` of the server table `table_key` and writes the file back with every other value as the
/// user laid it out, byte for byte (an entry already there keeps its place, a new one goes last in the file's
/// indentation; a new file: two spaces and a final line feed). Fails when the file is missing and `may_create` is off,
/// or is not an object, or the table is not.
std::expected<void, std::string> set_json_config_entry(const fs::path& path, std::string_view table_key, Json entry,
                                                       bool may_create, bool keep_backup);

/// The bytes `set_json_config_entry` would write, without writing anything; the same failures.
std::expected<std::string, std::string> json_config_with_entry(const fs::path& path, std::string_view table_key,
                                                               const Json& entry, bool may_create);

/// Why the write of q7's entry into the agent's configuration file as it is now would be refused (the file
/// does not parse, has comments, holds the entry in a form q7 does not edit), or none. Writes nothing.
std::optional<std::string> mcp_entry_refusal(AgentKind agent, const AgentPaths& paths, std::string_view exe);

/// Adds or replaces q7's entry in the agent's configuration (Claude Code with `claude` found: through its
/// command line). Answers the line that tells the user what happens next ("Connected: ...").
std::expected<std::string, std::string> write_mcp_entry(AgentKind agent, const AgentPaths& paths, std::string_view exe);

/// Takes q7's entry out of a JSON configuration; answers whether there was one. Writes nothing when not.
std::expected<bool, std::string> remove_json_entry(const fs::path& path, std::string_view table, bool keep_backup);

/// Takes q7's entry out of the agent's configuration: "Disconnected.", "q7 was not connected." or an error.
std::expected<std::string, std::string> remove_mcp_entry(AgentKind agent, const AgentPaths& paths);

/// One agent program's connection status; `managed` and the fields after it are filled by agent_statuses.
struct AgentStatus {
  std::string id;
  std::string name;
  bool installed = false;
  bool connected = false;
  bool current = false;
  std::string config_path;
  std::string snippet;
  std::string snippet_hint;
  std::optional<std::string> program;
  bool managed = false;
  bool skill = false;
  bool hook = false;
  std::string via;
  std::optional<std::string> installed_by;
  bool outdated = false;
};

/// Reads the agent's configuration: is q7's entry there and does it start `exe`. Never fails.
AgentStatus probe_agent(AgentKind agent, const AgentPaths& paths, std::string_view exe);

/// Runs an agent program's command line (program name first, looked up on the search list) without a shell,
/// with PATH set to the search list, empty standard input, its own process group and a 60 s limit.
/// Success: its standard output and error joined, trimmed. Failures: "`{name}` was not found on the PATH",
/// "cannot run {name}: {error}", "`{line}` did not finish within 60 s", "`{line}` failed: {output or exit N}".
std::expected<std::string, std::string> run_agent_command(const AgentPaths& paths,
                                                          const std::vector<std::string>& command);

/// The JSON reader's message for text that is not one plain JSON value, with line and column.
std::optional<std::string> json_parse_problem(std::string_view text);

}  // namespace q7::agents
