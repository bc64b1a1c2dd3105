// Small text readers shared by the git readers: trimming, splitting, lenient numbers, character classes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"
#include "util/text_pieces.h"

namespace q7::git {

/// At most `max_fields` pieces; the last takes the rest of the text.
std::vector<std::string_view> split_n(std::string_view text, char separator, size_t max_fields);
/// Lines split at "\n" with a "\r" before it removed; a final line feed gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

/// Lenient decimal readers: an optional "+" (and "-" for the signed kind); anything else reads as 0. The strict
/// unsigned one is util's `read_u32`.
uint32_t read_u32_or_zero(std::string_view text);
int64_t read_i64_or_zero(std::string_view text);

/// Code points of valid UTF-8 text; an invalid byte reads as U+FFFD.
std::vector<char32_t> code_points(std::string_view text);
/// C0 and C1 control characters (U+0000 to U+001F, U+007F to U+009F).
bool is_control(char32_t c);

/// Pieces of the compact JSON text of the answers written straight (status_text, commit_detail_text): a quoted
/// string, a quoted string or null, a count or null.
void append_json_string(std::string& out, std::string_view text);
void append_json_string_or_null(std::string& out, const std::optional<std::string>& text);
void append_json_count(std::string& out, const std::optional<uint32_t>& count);

}  // namespace q7::git
