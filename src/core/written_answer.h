// Answers an area writes itself as compact JSON text (a large listing): handed to the page as written rather
// than built as a value and written again. answer_to_text() gives the text as written.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace q7 {

/// A written answer holding `compact_json`, which must be one compact JSON value.
OrderedJson written_answer(std::string_view compact_json);
/// Appends answer_to_text(answer) to `out`; a written answer's bytes go in without a text of their own first.
void append_answer_text(std::string& out, const OrderedJson& answer);

}  // namespace q7
