// Text rules of terminal output: UTF-8 decoding across reads, UTF-16 unit counts, window titles, id numbers.
//
// Pure functions, no state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::pty {

/// Appends `bytes` to `carry` and decodes the whole as UTF-8. Valid text is copied; each invalid sequence (one bad
/// byte, or the longest start of a sequence that cannot be completed) becomes one U+FFFD. A sequence cut off at the
/// very end that could still be completed stays in `carry` for the next call; otherwise `carry` ends up empty.
std::string decode_utf8_with_carry(std::string& carry, std::string_view bytes);
/// The same, the text kept in `bytes`' own buffer where it can be (a whole valid read, the common case): no copy.
std::string decode_utf8_reusing(std::string& carry, std::string&& bytes);

/// Length of valid UTF-8 `text` in UTF-16 code units: 2 for characters above U+FFFF, 1 for the others.
uint64_t utf16_units(std::string_view text);

/// The last complete OSC 0 or OSC 2 title in `text` (terminated by BEL or ESC), or none.
std::optional<std::string> last_osc_title(std::string_view text);

/// The number of a terminal id: every leading "pty-" removed, the rest read as an unsigned decimal number
/// (optional "+"); anything else, or a value beyond 64 bits, counts as 0.
uint64_t terminal_id_number(std::string_view id);

}  // namespace q7::pty
