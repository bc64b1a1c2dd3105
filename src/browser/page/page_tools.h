// Find in page and the pickers the system does not offer here.
//
// Threads: pure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace q7::browser {

struct FindResult {
  bool found = false;
  uint32_t count = 0;
};

/// The find script: counts the query in the page's visible text (up to 9999, case-insensitive) and moves the
/// selection to the next (or previous) match with `window.find`, unless the page is hidden.
std::string find_script(std::string_view query, bool backwards);
/// The find script's function of (query, backwards) (find_in_page.js), as compiled in.
std::string_view find_in_page_function();
/// The script's answer (the web view's JSON text of the string it gave). Error: the JSON reader's text.
std::expected<FindResult, std::string> parse_find_answer(std::string_view text);

}  // namespace q7::browser
