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

}  // namespace q7::browser
