// What lies inside a web app: address parsing, scope tests, wildcard extra scopes, the sign-in hosts, the
// navigation scope of an app's tab, display labels and the turning of typed text into an app address.
//
// Every comparison is on addresses parsed by the browser's URL parser, never on raw text. Threads: pure, any
// thread (the catalogue copy behind `catalog_derived_scopes` is built once, on first use).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "webapps/records.h"

namespace q7::webapps {

/// A web-app tab's navigation scope: addresses on `origin` under `pathPrefix`, or on any origin of `also`.
struct NavScope {
  std::string origin;
  std::vector<std::string> also;
  std::optional<std::string> pathPrefix;
  bool operator==(const NavScope&) const = default;
};
Json nav_scope_to_value(const NavScope& scope);

/// The serialized address when `text` (trimmed) is an http(s) address with a host and no user name or password.
std::optional<std::string> parse_http_url(std::string_view text);
/// The origin text ("null" for opaque origins); none when the text does not parse.
std::optional<std::string> origin_of(std::string_view text);
/// The address without query and fragment, its path "/" or, with `keep_directory`, cut after its last "/".
/// A text that does not parse comes back unchanged.
std::string default_scope(std::string_view text, bool keep_directory);
/// Same origin, and the address's path begins (byte for byte) with the scope's path.
bool url_within_scope(std::string_view address, std::string_view scope);
/// The extra-scope test: "https://*.d/" covers d and its sub-domains; plain patterns need the same host.
bool scope_pattern_matches(std::string_view address, std::string_view pattern);
bool is_valid_extra_scope(std::string_view text);
/// The scopes an app on a catalogued origin inherits from the catalogue entry.
std::vector<std::string> catalog_derived_scopes(std::string_view scope);
std::vector<std::string> webapp_extra_scopes(const WebApp& app);
/// The app's scope first, then its extra scopes.
std::vector<std::string> webapp_all_scopes(const WebApp& app);
bool webapp_scope_contains(const WebApp& app, std::string_view address);
/// Addresses of the sign-in providers that apps may pass through.
bool is_sign_in_address(std::string_view address);
NavScope webapp_nav_scope(const WebApp& app);
/// The name, or "name · account".
std::string webapp_display_name(const WebApp& app);
/// What the user typed as a site's address, as an app address, or the message for the user.
std::expected<std::string, std::string> normalize_app_address(std::string_view text);

}  // namespace q7::webapps
