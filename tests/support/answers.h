// A command's answer as a JSON value for the tests that look inside it: a written answer read back from its text,
// any other as it is.
#pragma once

#include "core/command.h"
#include "util/json.h"

namespace q7 {

inline OrderedJson answer_value(const OrderedJson& answer) {
  return parse_ordered_json(answer_to_text(answer)).value_or(OrderedJson());
}

}  // namespace q7
