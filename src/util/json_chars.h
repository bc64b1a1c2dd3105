// Writing JSON string contents straight into a text, for answers too large to build as a JSON tree first.
// Threads: any.
#pragma once

#include <string>
#include <string_view>

namespace q7 {

/// Appends the characters of `text` as they stand inside a JSON string (quote, backslash and control characters
/// escaped, every other byte as it is: `text` is taken to be UTF-8); runs of plain characters go in one piece.
void append_json_chars(std::string& out, std::string_view text);

/// `append_json_chars` for bytes that need not be UTF-8 (file names): each ill-formed sequence is written as
/// U+FFFD.
void append_json_text(std::string& out, std::string_view text);

/// The two-character escape JSON has for `c` ("\\n" for a line feed), or "" when it has none.
std::string_view json_short_escape(unsigned char c);

}  // namespace q7
