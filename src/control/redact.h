// Redaction of secrets before texts and values reach the activity log: credentials in URLs, vendor API tokens,
// JSON Web Tokens, credential headers, secrets in shell command lines and argument vectors, and JSON members
// whose key names a secret. Every secret becomes "(redacted)"; text with nothing to redact comes back unchanged.
// Pure functions; none fails; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
/// The values of credential headers ("Authorization: Bearer x", "Proxy-Authorization: Basic x", "Cookie: x",
/// "X-Api-Key: x", dashed names ending in -key, -token, -secret, -password or -auth): the value, after an
/// authentication scheme word when there is one, becomes "(redacted)". The value ends at the closing quote of a
/// quoted header, at the next blank when it follows the colon directly, else at the end of the line.
std::string redact_header_values(std::string_view text);
/// JSON Web Tokens (three or five base64url parts joined by ".", the first starting with "eyJ").
std::string redact_jwt_tokens(std::string_view text);
/// An argument vector, element by element with the rules of `redact_command_line` carried across elements
/// ("--token", "abc" → "--token", "(redacted)"), then the rules of `redact_text`.
std::vector<std::string> redact_argument_vector(const std::vector<std::string>& words);
/// Word by word: values of secret-named assignments and options (--password, --token, Bearer ..., -u
/// user:pass, mysql -p<pass>, sshpass -p <pass>), and URL secrets in every word.
std::string redact_command_line(std::string_view text);
/// Walks a JSON value: strings through `redact_text`, arrays made only of strings through
/// `redact_argument_vector`, members under secret-looking keys (password, token, apiKey, ...) become
/// "(redacted)", a member "__proto__" becomes "(removed)".
void redact_json_secrets(Json& value);
/// A free text for the activity log: URL, header, command-line, vendor-token and JWT redaction, then cut to 240
/// characters followed by "…".
std::string clean_display_text(std::string_view text);
/// URL, header, vendor-token and JWT redaction of a free text.
std::string redact_text(std::string_view text);

}  // namespace q7::control
