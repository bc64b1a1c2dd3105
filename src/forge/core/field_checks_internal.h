// Checks of the fields a host answer carries before they are kept: commit ids, branch refs, titles, message
// texts, ids. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace q7::forge {

/// 7 to 64 bytes, every one a hexadecimal digit.
std::optional<std::string> keep_commit_sha(std::optional<std::string> text);
std::optional<std::string> keep_branch_ref(std::optional<std::string> ref);
bool contains_lt_or_newline(std::string_view text);
/// 257 characters or more, or a line feed.
bool is_long_or_multiline(const std::optional<std::string>& text);
bool lacks_r_i_prefix(const std::optional<std::string>& text);
std::optional<std::string> keep_if_differs(std::optional<std::string> text, std::string_view other);
std::optional<uint64_t> json_id_u64(const Json* value);

}  // namespace q7::forge
