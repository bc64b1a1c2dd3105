// The strict reader behind parse_json and its siblings (util/json.h): one pass over the text, no recursion.
//
// Memory: every string is decoded straight into the string the document keeps (sized from its raw length
// before it is filled), and containers are moved into their parents, so reading a document needs its text and
// the finished value and little else. Large requests read from outside depend on this.
#pragma once

#include <optional>
#include <string_view>

#include "util/json.h"

namespace q7::json_detail {

/// Reads one document: the value, white space around it, an optional UTF-8 byte order mark in front. A key given
/// twice in one object fails the read, unless `noted` is given: then the shallowest such key (the first of
/// those) is noted there and the last value wins. More than kMaxJsonDepth arrays and objects open at once fail
/// the read before any deeper value exists; so does a value past the first `max_values` (scalars, arrays and
/// objects alike), before it is made.
template <class J>
Result<J> read_strict(std::string_view text, std::optional<DuplicateField>* noted, size_t max_values);

extern template Result<Json> read_strict<Json>(std::string_view, std::optional<DuplicateField>*, size_t);
extern template Result<OrderedJson> read_strict<OrderedJson>(std::string_view, std::optional<DuplicateField>*, size_t);

}  // namespace q7::json_detail
