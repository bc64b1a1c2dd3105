// Percent-encoding of address segments and form values, and decoding of percent-encoded text and of
// form-encoded names and values (application/x-www-form-urlencoded, as in query strings).
#pragma once

#include <string>
#include <string_view>

#include "util/text.h"

namespace q7 {

/// ASCII letters, digits and "*-._" as they are, a space as `space` ("%20" in a path, "+" in a form), every
/// other byte as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view space);

/// "%XX" is a byte (either case of hex digits); a "%" without two hex digits stays as it is. The bytes come back
/// as they are.
std::string decode_percent_escapes(std::string_view text);

/// One name or value decoded: "+" is a space, "%XX" a byte; a "%" without two hex digits stays as it is. The
/// bytes come back as they are: callers that need text repair ill-formed UTF-8 themselves.
std::string form_decode(std::string_view text);

}  // namespace q7
