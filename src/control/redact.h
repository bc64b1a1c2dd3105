// Redaction of secrets before texts and values reach the activity log: credentials in URLs, vendor API tokens,
// and JSON members whose key names a secret. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace q7::control {

/// Replaces each token (a run of ASCII letters, digits, "-" and "_") that starts with a known vendor prefix and
/// enough letters and digits after it by "(redacted)".
std::string redact_vendor_tokens(std::string_view text);
/// In every "scheme://" URL: the password (or the whole user part) before "@" and every query or fragment
/// parameter value become "(redacted)".
std::string redact_url_secrets(std::string_view text);
/// Walks a JSON value: strings through the two text redactors, members under secret-looking keys (password,
/// token, apiKey, ...) become "(redacted)", a member "__proto__" becomes "(removed)".
void redact_json_secrets(Json& value);
/// URL and vendor-token redaction of a free text.
std::string redact_text(std::string_view text);

}  // namespace q7::control
