// Edits of one member in a JSON configuration file made on its text, so that every other value keeps the user's
// own layout byte for byte (one-line arrays stay on one line, spacing and member order stay as written).
//
// The text must already be known to be one valid JSON object without comments (the caller parsed it); the
// functions answer none when it is not. New text is laid out with the file's indentation unit. Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q7::agents {

/// One level of indentation as the file writes it.
struct JsonIndent {
  char fill = ' ';
  int width = 2;
};

/// The text with `root[table][member]` set to the JSON text `value_json` (rendered in the file's indentation):
/// an existing member keeps its place, a new one goes last; a missing table is added last to the root. None
/// when the text is not an object or `table` is there but not an object.
std::optional<std::string> splice_json_member(std::string_view text, std::string_view table, std::string_view member,
                                              std::string_view value_json, JsonIndent indent);

/// The text without `root[table][member]`; a table left empty goes too. None when the text is not an object;
/// the text unchanged when there is no such member.
std::optional<std::string> cut_json_member(std::string_view text, std::string_view table, std::string_view member);

/// The text without the root's member `key`. None when the text is not an object; the text unchanged when there is
/// no such member.
std::optional<std::string> cut_json_root_member(std::string_view text, std::string_view key);

}  // namespace q7::agents
