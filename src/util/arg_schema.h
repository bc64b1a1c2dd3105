// The argument check every agent road shares: a call's arguments against the JSON schema of its action, as the
// catalogues write them (an object of `properties` with `required`; each property a `type` — one name or a list
// of them —, an `enum` or an `enumAnyCase` (its words with blanks around and case ignored), array `items`, nested
// object `properties` and `required`, integer `minimum` and `maximum`). A null value counts as absent. Unknown
// top-level arguments are refused; a nested object keeps members its schema does not name, as JSON Schema does.
//
// The interface's relay (ui/lib/registry.js `checkArgs`) follows the same rules with the same texts, so that a
// call is accepted or refused alike whichever road it takes. Threads: pure.
#pragma once

#include <optional>
#include <string>

#include "util/json.h"

namespace q7 {

/// Why `args` do not fit the action schema `schema`, or none when they do. The texts name the argument (a path
/// such as `at.x` or `modifiers[1]` inside it) and what it needs: "missing argument `value`", "unknown argument
/// `input` (expected: tab, ref, …)", "`submit` must be a boolean or a string", "`mode` must be one of auto, keys",
/// "`clickCount` must be an integer", "`limit` must be between 1 and 500", "args must be an object".
std::optional<std::string> argument_problem(const Json& schema, const Json& args);

}  // namespace q7
