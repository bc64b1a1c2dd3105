// Folder browser/address: web addresses as browsers read them (url.h), what the user types into the address
// field (this header) and the local development servers (dev_servers.h); the lowest room of the browser, so it
// knows no settings, tabs or engine (search suggestions, which follow the settings, are in data/search_suggest.h).
// Threads: the address checks are pure and run anywhere; the port probe blocks (call it off the main thread).
//
// What the user types into the address field, and the small address checks of the built-in browser.
//
// `classify_address_input` and the other checks are pure. `resolve_address_input` and `input_is_search`
// take the settings document (settings.json as read at the moment of the call; an empty object when it cannot
// be read) so that the choice of search engine and keyword list follows the latest settings without caching.
// Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace q7::browser {

struct AddressInput {
  enum class Kind { kUrl, kSearch, kError };
  Kind kind;
  std::string text;  // the address, the query, or the message
  bool operator==(const AddressInput&) const = default;
};

/// The address field's trim: `trim_unicode_space`.
inline std::string_view trim_unicode(std::string_view text) { return trim_unicode_space(text); }

bool looks_like_host(std::string_view text);
AddressInput classify_address_input(std::string_view text);
/// Puts the form-encoded query in place of the first "%s".
std::string fill_search_template(std::string_view templ, std::string_view query);

bool has_url_password(std::string_view text);
/// The address without its password; none when it has none.
std::optional<std::string> strip_url_password(std::string_view text);
/// The agent's refusal for an address that carries a sign-in; none otherwise.
std::optional<std::string> url_password_refusal(std::string_view text);
/// The refusal an agent gets for typing into a password field, from its leading space.
inline constexpr std::string_view kPasswordFieldRefusal =
    " is a password field: q7 does not let agents type passwords (only in clean sessions, for testing) — ask the "
    "user to sign in with browser.handoff {message: \"Sign in, then press Done\"}";

bool is_http_or_file_url(std::string_view text);
/// Whether a tab may show `address` as web content: http(s) off the application's own hosts and origins,
/// about:blank, about:srcdoc, blob: and data:.
bool is_browsable_address(std::string_view address, const std::vector<std::string>& internal_origins);
std::vector<std::string> read_search_suggestions(std::string_view reply, size_t max);

struct SearchEngine {
  std::string id;
  std::string url;
  std::optional<std::string> suggest;
};
struct Keyword {
  std::string keyword;
  std::string name;
  std::string url;
  bool operator==(const Keyword&) const = default;
};

const std::vector<SearchEngine>& builtin_search_engines();
const std::vector<Keyword>& builtin_keywords();
/// The template used when no engine is chosen or the chosen one is unusable.
inline constexpr std::string_view kFallbackSearchTemplate = "https://www.google.com/search?q=%s";

bool keyword_is_usable(const Keyword& keyword);
std::optional<std::string> expand_keyword(std::string_view text, const std::vector<Keyword>& keywords);
/// `browser.searchKeywords` when it is an array (usable entries only), else the built-in list.
std::vector<Keyword> load_keywords(const Json& settings);
/// The search template that `browser.searchEngine` and `browser.searchCustom` choose.
std::string search_template(const Json& settings);

/// A keyword shortcut, an address, or a search; errors are the classification's messages.
std::expected<std::string, std::string> resolve_address_input(const Json& settings, std::string_view text);
std::expected<bool, std::string> input_is_search(const Json& settings, std::string_view text);

}  // namespace q7::browser
