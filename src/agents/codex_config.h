// q7's block in Codex's config.toml, edited as text so that everything else in the file stays byte for byte.
//
// A q7 block runs from an optional marker comment line through the header [mcp_servers.q7] and its sub-tables
// to the next other table header. The TOML reader (toml++) is used only to check the result and read the
// entry back. Nothing here touches a file. Threads: any.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::agents {

/// The byte range [first, second) of the first q7 block, or none.
std::optional<std::pair<size_t, size_t>> find_codex_block(std::string_view text);

/// The text with every q7 block cut out, leaving one blank line where a block stood between other text.
/// Fails when the rest is not valid TOML or still holds mcp_servers.q7 in a form that is not a block;
/// `verb` ("update" or "remove") goes into those messages.
std::expected<std::string, std::string> strip_codex_block(std::string_view text, std::string_view path,
                                                          std::string_view verb);

/// Parses the text: an error (its message) when it is not TOML, none when there is no mcp_servers.q7, else
/// the entry's command ("" when it has none that is a string).
std::expected<std::optional<std::string>, std::string> codex_entry_command(std::string_view text);

/// The names in mcp_servers.q7.env_vars (strings, or the `name` of tables), or none when the text does not parse
/// or has no such list.
std::optional<std::vector<std::string>> codex_entry_env_vars(std::string_view text);

/// Whether the text's q7 entry says `enabled = false` (the user turned it off; q7 keeps it off).
bool codex_entry_disabled(std::string_view text);

/// Reads the command of the first q7 block without a TOML reader (for files that do not parse).
std::optional<std::string> scan_codex_command(std::string_view text);

/// The file's new text with a fresh q7 block at its end, checked by reading it back. q7 sets the entry's
/// `command`, `args` and (when it passes variables) `env_vars`; every other member of the q7 entry it replaces
/// stays in the block as the user's (`enabled`, `disabled_tools`, `startup_timeout_sec`, per-tool tables, `env`
/// but for the variables q7 passes on itself, the user's `env_vars` names joined to q7's).
std::expected<std::string, std::string> add_codex_block(std::string_view text, std::string_view path,
                                                        std::string_view exe);

}  // namespace q7::agents
