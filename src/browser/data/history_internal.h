// What the two halves of the history (history.cc: the store; history_suggest.cc: suggestions) share.
// Pure functions; any thread.
#pragma once

#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace q7::browser {

// Code points of UTF-8 text; ill-formed bytes come out as negative values and are kept as they are.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's U8_NEXT advances its index inside its own condition
    U8_NEXT(s, i, n, c);
    f(c, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
}

}  // namespace q7::browser
