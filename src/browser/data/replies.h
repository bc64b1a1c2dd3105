// Small shared helpers of the browser: the wall clock in Unix milliseconds, Base64 for pictures, and the
// compact JSON bodies of four common answers. Threads: pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser/data/records.h"

namespace q7::browser {

/// Milliseconds since 1970-01-01 UTC; 0 for a clock set before 1970.
uint64_t now_unix_ms();

/// null, or the JSON string.
std::string to_json_opt_string(const std::optional<std::string>& text);
/// {"found":…,"count":…}
std::string to_json_find_result(uint64_t count, bool found);
std::string to_json_tab_info(const TabInfo& tab);
std::string to_json_u64(uint64_t value);

}  // namespace q7::browser
