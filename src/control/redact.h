// Redaction of secrets before texts and values reach the activity log: credentials in URLs, vendor API tokens,
// secrets in shell command lines, and JSON members whose key names a secret. Every secret becomes "(redacted)";
// text with nothing to redact comes back unchanged. Pure functions; none fails; any thread.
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
/// The run of shell separators ("&", ";", "|") at the end of `word`; empty when the first of them is escaped
/// with a backslash.
std::string_view trailing_separators(std::string_view word);
/// "user:pass" → "user:(redacted)" (keeping trailing shell separators); text without ":" unchanged.
std::string redact_user_password(std::string_view text);
/// Word by word: values of secret-named assignments and options (--password, --token, Bearer ..., -u
/// user:pass, mysql -p<pass>, sshpass -p <pass>), and URL secrets in every word.
std::string redact_command_line(std::string_view text);
/// Walks a JSON value: strings through the URL and vendor-token redactors, members under secret-looking keys
/// (password, token, apiKey, ...) become "(redacted)", a member "__proto__" becomes "(removed)".
void redact_json_secrets(Json& value);
/// A free text for the activity log: URL, command-line and vendor-token redaction, then cut to 240 characters
/// followed by "…".
std::string clean_display_text(std::string_view text);
/// URL and vendor-token redaction of a free text.
std::string redact_text(std::string_view text);

}  // namespace q7::control
