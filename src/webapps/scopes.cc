/*
 * Answers whether an address belongs to a web app by parsing both sides and comparing origin or
 * host, scheme, port and path prefix. The app's own scope is held to one origin, while extra
 * scopes are patterns that may carry a wildcard host. Stored extra scopes are merged with those of
 * a matching catalogue entry, and the containment test and the navigation scope both draw on that
 * merged list. One table of sign-in hosts serves the sign-in test and the navigation scope.
 */
#include "webapps/scopes.h"

#include <array>
#include <cstdlib>
#include <mutex>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "util/text.h"
#include "webapps/catalog.h"

namespace q7::webapps {
namespace {

using browser::parse_url;
using browser::Url;

constexpr std::string_view kWildcardMark = "://*.";
constexpr std::string_view kWildcardLabel = "wildcard.";

bool http_scheme(const Url& url) { return url.scheme == "http" || url.scheme == "https"; }
bool is_wildcard(std::string_view pattern) { return pattern.find(kWildcardMark) != std::string_view::npos; }

std::string replace_wildcards(std::string_view pattern) {
  std::string out(pattern);
  for (size_t at = out.find(kWildcardMark); at != std::string::npos; at = out.find(kWildcardMark, at)) {
    out.replace(at, kWildcardMark.size(), "://wildcard.");
    at += 3;
  }
  return out;
}

std::string base_domain(std::string host) {
  while (host.starts_with(kWildcardLabel)) host.erase(0, kWildcardLabel.size());
  return host;
}

uint16_t effective_port(const Url& url) {
  if (url.port) return *url.port;
  return url.scheme == "https" ? 443 : url.scheme == "http" ? 80 : 0;
}

// The sign-in providers' published hosts.
enum class Rule { kExact, kSuffix };
// A kSuffix host starts with a dot, so ".okta.com" takes "acme.okta.com" but neither "okta.com"
// nor "notokta.com".
struct SignInHost {
  std::string_view host;
  Rule rule;
  bool in_also;  // also a navigation-scope origin of every app
};
constexpr std::array<SignInHost, 29> kSignInHosts = {{
    {"accounts.google.com", Rule::kExact, true},
    {"accounts.youtube.com", Rule::kExact, true},
    {"login.microsoftonline.com", Rule::kExact, true},
    {"login.microsoft.com", Rule::kExact, true},
    {"login.live.com", Rule::kExact, true},
    {"login.windows.net", Rule::kExact, true},
    {"login.microsoftonline.us", Rule::kExact, true},
    {"login.partner.microsoftonline.cn", Rule::kExact, true},
    {"autologon.microsoftazuread-sso.com", Rule::kExact, true},
    {"account.live.com", Rule::kExact, true},
    {"signup.live.com", Rule::kExact, true},
    {"id.atlassian.com", Rule::kExact, true},
    {"auth.atlassian.com", Rule::kExact, true},
    {"appleid.apple.com", Rule::kExact, true},
    {"idmsa.apple.com", Rule::kExact, true},
    {"login.chinacloudapi.cn", Rule::kExact, false},
    {".login.microsoftonline.com", Rule::kSuffix, false},
    {".b2clogin.com", Rule::kSuffix, false},
    {".okta.com", Rule::kSuffix, false},
    {".oktapreview.com", Rule::kSuffix, false},
    {".okta-emea.com", Rule::kSuffix, false},
    {".auth0.com", Rule::kSuffix, false},
    {".onelogin.com", Rule::kSuffix, false},
    {".duosecurity.com", Rule::kSuffix, false},
    {".pingidentity.com", Rule::kSuffix, false},
    {".pingone.com", Rule::kSuffix, false},
    {".jumpcloud.com", Rule::kSuffix, false},
    {".workos.com", Rule::kSuffix, false},
    {".accounts.dev", Rule::kSuffix, false},
}};

bool path_starts_with_any(std::string_view path, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

const std::vector<CatalogEntry>& catalogue_copy() {
  static const std::vector<CatalogEntry> copy = webapp_catalog();  // initialised once, read-only afterwards
  return copy;
}

}  // namespace

Json nav_scope_to_value(const NavScope& scope) {
  return Json{{"origin", scope.origin},
              {"also", scope.also},
              {"pathPrefix", scope.pathPrefix ? Json(*scope.pathPrefix) : Json()}};
}

std::optional<std::string> parse_http_url(std::string_view text) {
  auto url = parse_url(trim_unicode_space(text));
  if (!url || !http_scheme(*url) || !url->host || !url->username.empty() || !url->password.empty()) {
    return std::nullopt;
  }
  return url->serialize();
}

std::optional<std::string> origin_of(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  return url->origin();
}

std::string default_scope(std::string_view text, bool keep_directory) {
  auto url = parse_url(text);
  if (!url) return std::string(text);
  url->query.reset();
  url->fragment.reset();
  if (!keep_directory) {
    url->path = "/";
  } else if (auto slash = url->path.rfind('/'); slash != std::string::npos) {
    url->path.resize(slash + 1);
  }
  return url->serialize();
}

bool url_within_scope(std::string_view address, std::string_view scope) {
  auto a = parse_url(address);
  auto s = parse_url(scope);
  if (!a || !s) return false;
  auto origin = a->origin();
  // Opaque origins all read "null", so without this test two unrelated addresses of that kind
  // would count as one origin.
  if (origin == "null" || origin != s->origin()) return false;
  return a->path.starts_with(s->path);
}

bool scope_pattern_matches(std::string_view address, std::string_view pattern) {
  auto a = parse_url(address);
  auto p = parse_url(replace_wildcards(pattern));
  if (!a || !p || !a->host || !p->host) return false;
  if (is_wildcard(pattern)) {
    auto base = base_domain(*p->host);
    // The dot before the base keeps "nota.test" from passing as a sub-domain of "a.test".
    if (*a->host != base && !a->host->ends_with("." + base)) return false;
  } else if (*a->host != *p->host) {
    return false;
  }
  if (a->scheme != p->scheme || effective_port(*a) != effective_port(*p)) return false;
  return a->path.starts_with(p->path);
}

bool is_valid_extra_scope(std::string_view text) {
  auto url = parse_url(replace_wildcards(text));
  if (!url || !http_scheme(*url) || !url->username.empty()) return false;
  if (!is_wildcard(text)) return true;
  return url->host && base_domain(*url->host).find('.') != std::string::npos;
}

// An entry matches when its scope or one of its plain extra scopes shares the origin of `scope`.
// Its scopes are then handed on, wildcards included, apart from `scope` itself and texts already
// collected.
std::vector<std::string> catalog_derived_scopes(std::string_view scope) {
  std::vector<std::string> out;
  auto origin = origin_of(scope);
  if (!origin) return out;
  for (const auto& entry : catalogue_copy()) {
    if (entry.scope.find('{') != std::string::npos) continue;
    std::vector<std::string> candidates{entry.scope};
    candidates.insert(candidates.end(), entry.extraScopes.begin(), entry.extraScopes.end());
    bool matches = std::ranges::any_of(candidates,
                                       [&](const std::string& c) { return !is_wildcard(c) && origin_of(c) == origin; });
    if (!matches) continue;
    for (auto& c : candidates) {
      if (c != scope && std::ranges::find(out, c) == out.end()) out.push_back(std::move(c));
    }
  }
  return out;
}

// The app's stored extra scopes come first in their own order; a derived one is added only when
// its text is not there yet.
std::vector<std::string> webapp_extra_scopes(const WebApp& app) {
  auto out = app.extraScopes;
  for (auto& derived : catalog_derived_scopes(app.scope)) {
    if (std::ranges::find(out, derived) == out.end()) out.push_back(std::move(derived));
  }
  return out;
}

std::vector<std::string> webapp_all_scopes(const WebApp& app) {
  std::vector<std::string> out{app.scope};
  auto extra = webapp_extra_scopes(app);
  out.insert(out.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return out;
}

bool webapp_scope_contains(const WebApp& app, std::string_view address) {
  if (url_within_scope(address, app.scope)) return true;
  return std::ranges::any_of(webapp_extra_scopes(app),
                             [&](const std::string& p) { return scope_pattern_matches(address, p); });
}

// End-to-end tests stand a loopback host in for a sign-in provider: Q7_TEST_SIGN_IN_HOST, read once, and only
// with Q7_TEST_HOOKS=1.
namespace {
const std::optional<std::string>& test_sign_in_host() {
  static const std::optional<std::string> host = []() -> std::optional<std::string> {
    const char* hooks = std::getenv("Q7_TEST_HOOKS");
    const char* named = std::getenv("Q7_TEST_SIGN_IN_HOST");
    if (hooks == nullptr || std::string_view(hooks) != "1" || named == nullptr || *named == '\0') return std::nullopt;
    return std::string(named);
  }();
  return host;
}
}  // namespace

bool is_sign_in_address(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return false;
  auto host = ascii_lower(url->host.value_or(""));
  if (const auto& stand_in = test_sign_in_host(); stand_in && host == *stand_in) return true;
  const auto& path = url->path;
  for (const auto& rule : kSignInHosts) {
    if (rule.rule == Rule::kExact ? host == rule.host : host.ends_with(rule.host)) return true;
  }
  // These hosts serve far more than sign-in, so the path has to fit too: "/login/oauth/authorize"
  // passes on github.com, "/acme/tool" does not.
  if (host == "github.com" && path_starts_with_any(path, {"/login", "/session"})) return true;
  if (host == "gitlab.com" && path_starts_with_any(path, {"/oauth", "/users/sign_in"})) return true;
  if ((host == "slack.com" || host.ends_with(".slack.com")) &&
      path_starts_with_any(path, {"/oauth", "/openid", "/signin"})) {
    return true;
  }
  // The dialog path can follow a version segment, as in "/v1.0/dialog/oauth", hence a search
  // instead of a prefix test.
  return host == "www.facebook.com" && path.find("/dialog/oauth") != std::string::npos;
}

NavScope webapp_nav_scope(const WebApp& app) {
  NavScope nav;
  if (auto scope = parse_url(app.scope)) {
    nav.origin = scope->origin();
    if (scope->path != "/") nav.pathPrefix = scope->path;
  }
  std::vector<std::string> also;
  for (const auto& p : webapp_extra_scopes(app)) {
    // `also` lists single origins, which cannot express a wildcard. A plain extra scope is reduced
    // to its origin, so its path does not limit navigation.
    if (is_wildcard(p)) continue;
    if (auto origin = origin_of(p)) also.push_back(std::move(*origin));
  }
  for (const auto& rule : kSignInHosts) {
    if (rule.in_also) also.push_back("https://" + std::string(rule.host));
  }
  for (auto& origin : also) {
    if (nav.also.empty() || nav.also.back() != origin) nav.also.push_back(std::move(origin));
  }
  return nav;
}

std::string webapp_display_name(const WebApp& app) {
  if (!app.account) return app.name;
  return app.name + " \u00b7 " + *app.account;
}

std::expected<std::string, std::string> normalize_app_address(std::string_view text) {
  auto trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected("enter the site's address");
  auto input = browser::classify_address_input(trimmed);
  switch (input.kind) {
    case browser::AddressInput::Kind::kUrl:
      if (auto address = parse_http_url(input.text)) return *address;
      return std::unexpected("only http(s) sites can be installed");
    case browser::AddressInput::Kind::kSearch:
      return std::unexpected("\u201c" + std::string(trimmed) + "\u201d is not a web address");
    case browser::AddressInput::Kind::kError:
      break;
  }
  // A text the classifier refused may still parse, for instance with a scheme other than http(s);
  // then the scheme message is given instead of the classifier's own message in `input.text`.
  if (parse_url(trimmed)) return std::unexpected("only http(s) sites can be installed");
  return std::unexpected(input.text);
}

}  // namespace q7::webapps
