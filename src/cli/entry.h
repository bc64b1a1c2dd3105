// The process entry's first question: is this run the command-line client, the MCP server or the desktop?
//
// Decided from the program's own name and the first word, without the network or any state; the only outside
// look is whether a file or folder of the first word's name exists, so `q7 notes.md` opens a file in the
// application while `q7 git.status` runs an action.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q7::cli {

enum class EntryMode { kDesktop, kClient, kMcp };

struct EntryDecision {
  EntryMode mode = EntryMode::kDesktop;
  /// The words for the client (after "ctl"/"cli" when one of those was given).
  std::vector<std::string> words;
};

/// Decides the mode for `args` (the program path first). `exists` answers whether a path relative to the
/// working folder names a file or folder.
EntryDecision decide_entry(std::span<const std::string> args, const std::function<bool(const std::string&)>& exists);

/// True when the ASCII-lowered text equals one of the known file extensions ("md", "json", "pdf"...).
bool is_known_file_extension(std::string_view extension);

/// The desktop executable's call in place of `cli_entry`: a client or MCP run is handed by exec to the light
/// client program `q7` next to this executable, which loads none of the window libraries. Runs in this process
/// when that program is missing, is this very program, or cannot be started. Answers none for a desktop run.
std::optional<int> desktop_cli_entry(std::span<const std::string> args);

/// The light client program's whole run: a client or MCP run in this process; a desktop run (only when the
/// program was renamed) is handed by exec to `q7-desktop` next to it.
int client_program_main(std::span<const std::string> args);

}  // namespace q7::cli
