// Diagnostics on standard error, one line at a time.
//
// Lines start with the area's prefix ("q7: ", "q7 headless: ", "q7 control: ", "updates: ") and are written with
// a single write so that lines from several threads never interleave. Never pass a secret to these functions.
#pragma once

#include <fmt/core.h>

#include <string_view>
#include <utility>

namespace q7 {

/// Writes `line` and a line break to standard error in one write. A closed standard error loses the line.
void log_line(std::string_view line);

template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace q7
