// The names that mark a secret, shared by the cookie store (cookies whose values stay hidden) and the network
// log's redaction. Pure; any thread.
#pragma once

#include <string_view>

namespace q7::browser {

/// Whether a parameter, cookie or JSON member name marks a secret; `in_address` adds key, pin, state and code.
bool is_secret_name(std::string_view name, bool in_address);

}  // namespace q7::browser
