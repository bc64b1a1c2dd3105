// Checks of the fields a host answer carries before they are kept: commit ids (applied to every answer on the
// host table's road, pulls/host_ops.h), titles, reply ids, ids. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace q7::forge {

/// 7 to 64 bytes, every one a hexadecimal digit.
std::optional<std::string> keep_commit_sha(std::optional<std::string> text);
/// 257 characters or more, or a line feed.
bool is_long_or_multiline(const std::optional<std::string>& text);
/// Present and empty, or not starting with "r" or "i": the id of a comment in a review thread, which a reply
/// answers in that thread, rather than of a review ("r…") or a general comment ("i…").
bool is_thread_comment_id(const std::optional<std::string>& text);
std::optional<uint64_t> json_id_u64(const Json* value);

}  // namespace q7::forge
