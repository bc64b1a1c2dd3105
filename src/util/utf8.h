// UTF-8 checks and repair for text that comes from the system (paths, environment, process output).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q7 {

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// The length of the well-formed sequence starting at `at` (< text.size()), or 0 when it is ill-formed there.
size_t utf8_sequence_length(std::string_view text, size_t at);

/// Appends the UTF-8 form of the code point `c` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

/// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

/// `to_valid_utf8` for a string the caller gives up: well-formed text comes back without a copy.
std::string make_valid_utf8(std::string text);

/// Bytes that need not be UTF-8 (a file name) as text that keeps every one of them: "%" and each byte of an
/// ill-formed sequence written "%XX" (upper-case hex), everything else as it is. "caf\xFF%.txt" is
/// "caf%FF%25.txt".
std::string escape_raw_bytes(std::string_view bytes);

/// The bytes of a text `escape_raw_bytes` wrote: each "%XX" (either case) is that byte, everything else stands
/// for itself. None when a "%" is not followed by two hex digits.
std::optional<std::string> unescape_raw_bytes(std::string_view text);

}  // namespace q7
