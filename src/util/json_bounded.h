// Reading JSON from outside with a bound on the values it may make. A document costs many times its text, most
// for many small values ("1," is two bytes of text and sixteen and more as a value), so a reader of large
// untrusted lines bounds the values as well as the bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/json.h"

namespace q7 {

/// `parse_json_noting_duplicate` that fails with "too many values" when the text holds more than `max_values`
/// values (scalars, arrays and objects alike, the document itself counted), before the next one is made.
Result<JsonNotingDuplicate> parse_bounded_json_noting_duplicate(std::string_view text, size_t max_values);

}  // namespace q7
