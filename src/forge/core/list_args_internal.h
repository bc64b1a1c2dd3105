// The list commands' shared arguments and orders: the `author` filter and the order of people candidates.
// Pure functions; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "forge/core/pulls_internal.h"
#include "util/unicode_case.h"

namespace q7::forge {

/// The `author` argument: none when absent or null; an object tagged by "kind" or the array form.
std::expected<std::optional<Author>, std::string> read_author_arg(const Json& args, std::string_view command);
/// Logins that start with `prefix` (lower-cased) first, then by lower-cased login.
bool people_candidate_less(std::string_view prefix, std::string_view a, std::string_view b);
/// Full Unicode lower-casing in the root locale.
inline std::string unicode_lower(std::string_view text) { return unicode_lowercase(text); }

}  // namespace q7::forge
