/*
 * Turns cookie input from a request or a saved storage state into checked CookieRecord values, and
 * filters stored cookies for listing and deletion. Both input paths share the character checks,
 * parse_same_site and the lower-casing and dot-stripping of domains. cookie_domain_matches_site is
 * the common site test: building, guest loads, cookies_of_site and, through that, deletion rely on
 * it. Nothing here touches a cookie store: results go back to the caller, and refusals are
 * returned as error texts. The functions share no mutable state, so they need no call order.
 */
#include "browser/data/cookies.h"

#include <algorithm>
#include <cmath>

#include "browser/address/url.h"
#include "browser/data/secret_names.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

constexpr size_t kMaxStateItems = 3000;
constexpr size_t kMaxCookieValueBytes = 4096;

// Trailing dots go in both modes; leading ones only on request, since a leading dot marks a domain
// cookie and some callers must keep it. ".example.com." becomes "example.com" with `leading` and
// ".example.com" without. A text of dots alone becomes empty.
std::string_view strip_cookie_dots(std::string_view text, bool leading) {
  if (leading) {
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Calls `each` with every code point of `text`; false when the text is not well-formed UTF-8 or `each` says stop.
template <class F>
bool each_cookie_code_point(std::string_view text, F each) {
  for (size_t at = 0; at < text.size();) {
    size_t n = utf8_sequence_length(text, at);
    // Zero means no well-formed sequence starts here. Stopping also matters for the loop, which
    // would not advance with a length of 0.
    if (n == 0) return false;
    auto b = [&](size_t i) { return char32_t(static_cast<unsigned char>(text[at + i])); };
    // The lead byte gives its low bits and each following byte six more. For C3 A9, (0x03 << 6) |
    // 0x29 gives U+00E9.
    char32_t c = n == 1   ? b(0)
                 : n == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                 : n == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                          : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (!each(c)) return false;
    at += n;
  }
  return true;
}

bool is_cookie_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// An empty value passes, because no code point is visited.
bool is_cookie_value(std::string_view value) {
  return each_cookie_code_point(value, [](char32_t c) { return !is_cookie_control(c) && c != ';'; });
}

bool is_cookie_path(std::string_view path) {
  return path.starts_with('/') &&
         each_cookie_code_point(path, [](char32_t c) { return !is_cookie_control(c) && c != ';'; });
}

// Empty when the origin does not parse or has no host. The site test refuses an empty host, so a
// guest load then skips each valid cookie.
std::string cookie_host_of_origin(std::string_view origin) {
  auto url = parse_url(origin);
  if (!url || !url->host) return "";
  return *url->host;
}

std::string origin_without_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// An absent member and one that is not a string both read as empty, so callers cannot tell them
// apart.
std::string state_text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_cookie_name(std::string_view name) {
  return each_cookie_code_point(name, [](char32_t c) {
    return !is_cookie_control(c) && c != ' ' && c != ',' && c != ';' && c != '=' && !is_unicode_space(c);
  });
}

// Only an absent value defaults to Lax. An empty or blank text is an error.
std::expected<CookieSameSite, std::string> parse_same_site(const std::optional<std::string>& text) {
  if (!text) return CookieSameSite::kLax;
  auto lowered = ascii_lower(trim_ascii_space(*text));
  if (lowered == "lax") return CookieSameSite::kLax;
  if (lowered == "strict") return CookieSameSite::kStrict;
  if (lowered == "none") return CookieSameSite::kNone;
  return std::unexpected("sameSite is Lax, Strict or None (got \xE2\x80\x9C" + lowered + "\xE2\x80\x9D)");
}

std::string_view same_site_text(CookieSameSite same_site) {
  switch (same_site) {
    case CookieSameSite::kLax:
      return "lax";
    case CookieSameSite::kStrict:
      return "strict";
    case CookieSameSite::kNone:
      break;
  }
  return "none";
}

// Two suffix tests bracket the domain: the host must lie under it, and it must lie under the
// host's site. With host "a.b.example.co.uk" and site "example.co.uk", "b.example.co.uk" passes
// both, while "co.uk" passes the first and fails the second.
bool cookie_domain_matches_site(std::string_view host_text, std::string_view domain_text, const SiteOfHost& site_of) {
  auto host = ascii_lower(strip_cookie_dots(host_text, false));
  auto domain = ascii_lower(strip_cookie_dots(trim_ascii_space(domain_text), true));
  if (host.empty() || domain.empty()) return false;
  auto under = [](std::string_view child, std::string_view parent) {
    // The character before the suffix must be a dot, so that only whole labels match:
    // "badexample.com" ends with "example.com", but has "d" at index 14 - 11 - 1 = 2.
    return child == parent ||
           (child.size() > parent.size() && child.ends_with(parent) && child[child.size() - parent.size() - 1] == '.');
  };
  if (!under(host, domain)) return false;
  auto bare = std::string_view(host);
  // An IPv6 host carries brackets in a URL; they come off for the address test only.
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  if (domain != host && is_ip_address(bare)) return false;
  // An empty answer from `site_of` admits nothing, since `domain` has lost its trailing dots and
  // cannot end in the dot that `under` would look for.
  return under(domain, site_of(host));
}

std::expected<CookieRecord, std::string> build_http_only_cookie(const HttpOnlyCookieRequest& r,
                                                                const SiteOfHost& site_of) {
  if (r.name.empty() || !is_cookie_name(r.name)) {
    return std::unexpected("\xE2\x80\x9C" + r.name +
                           "\xE2\x80\x9D is not a cookie name (no spaces, =, ; or control characters)");
  }
  if (r.value.size() > kMaxCookieValueBytes || !is_cookie_value(r.value)) {
    return std::unexpected(std::string("a cookie value has no ; or control characters and at most 4096 bytes"));
  }
  CookieRecord cookie{.name = r.name, .value = r.value, .http_only = true};
  auto host = ascii_lower(strip_cookie_dots(r.host, false));
  // A blank domain, or one of dots alone, ends up empty and is treated like an absent one: the
  // cookie becomes host-only.
  auto domain = r.domain ? ascii_lower(strip_cookie_dots(trim_ascii_space(*r.domain), true)) : std::string();
  if (!domain.empty()) {
    if (!cookie_domain_matches_site(host, domain, site_of)) {
      return std::unexpected(
          domain + " is not this tab's site (" + host +
          "): q7 writes cookies only for the tab's own site (a hard limit) \xE2\x80\x94 open a page of " + domain +
          " and write them there");
    }
    // The dot is what tells a domain cookie from a host-only one. On "app.example.com", the domain
    // "Example.com" is stored as ".example.com"; without a domain the record holds
    // "app.example.com".
    cookie.domain = "." + domain;
  } else {
    cookie.domain = host;
  }
  auto path = r.path ? std::string(trim_ascii_space(*r.path)) : std::string();
  if (path.empty()) path = "/";
  if (!is_cookie_path(path)) return std::unexpected("path " + path + " must start with /");
  cookie.path = path;
  auto same_site = parse_same_site(r.same_site);
  if (!same_site) return std::unexpected(same_site.error());
  cookie.same_site = *same_site;
  // Without an explicit choice, Secure follows the page's scheme. An explicit false does not win
  // over SameSite=None or the name prefixes below.
  bool wanted = r.secure.value_or(r.https);
  if (wanted || *same_site == CookieSameSite::kNone || r.name.starts_with("__Secure-") ||
      r.name.starts_with("__Host-")) {
    if (!r.https)
      return std::unexpected(
          std::string("a Secure cookie (SameSite=None, __Secure- / __Host- names) needs an https page"));
    cookie.secure = true;
  }
  // Tests the requested domain, not the stored one, so naming even the tab's own host is refused.
  if (r.name.starts_with("__Host-") && (!domain.empty() || path != "/")) {
    return std::unexpected(std::string("a __Host- cookie has no domain and path /"));
  }
  if (r.max_age) {
    // Must come before the clamp and the sum, which would otherwise put an infinite or NaN expiry
    // into the record.
    if (!std::isfinite(*r.max_age)) return std::unexpected(std::string("maxAge is a number of seconds"));
    // With now = 1000, a maxAge of 60 gives 1060. Zero and negative ages give 1000, an expiry that
    // is already reached.
    cookie.expires = r.now + std::max(*r.max_age, 0.0);
  }
  return cookie;
}

std::expected<StorageStateLoad, std::string> read_storage_state(const Json& given, std::string_view origin, bool guest,
                                                                const SiteOfHost& site_of) {
  // A copy, because a state given as text is replaced by its parsed form.
  Json state = given;
  if (given.is_string()) {
    auto parsed = parse_json(given.get<std::string>());
    if (!parsed) return std::unexpected("state is not JSON (" + parsed.error().text() + ")");
    state = std::move(*parsed);
  }
  if (!state.is_object()) {
    return std::unexpected(std::string("pass state: {cookies: [...], origins: [...]} (Playwright's storage state)"));
  }
  auto host = cookie_host_of_origin(origin);
  StorageStateLoad load;
  // A named empty array lets the selections below bind a reference without copying. A missing or
  // non-array member then simply yields no items.
  const Json none = Json::array();
  const Json& cookies = state.contains("cookies") && state["cookies"].is_array() ? state["cookies"] : none;
  for (size_t i = 0; i < cookies.size(); ++i) {
    const auto& c = cookies[i];
    auto refused = [&] {
      return "cookies[" + std::to_string(i) + "] needs a name, a value and a domain (no ; or control characters)";
    };
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string() || !c.contains("value") ||
        !c["value"].is_string() || !c.contains("domain") || !c["domain"].is_string()) {
      return std::unexpected(refused());
    }
    CookieRecord cookie{.name = c["name"].get<std::string>(), .value = c["value"].get<std::string>()};
    // Leading dots stay, unlike in build_http_only_cookie, because here they carry the file's
    // choice between domain and host-only: ".Example.com." becomes ".example.com".
    cookie.domain = ascii_lower(strip_cookie_dots(trim_ascii_space(c["domain"].get<std::string>()), false));
    if (cookie.name.empty() || !is_cookie_name(cookie.name) || !is_cookie_value(cookie.value) ||
        cookie.domain.find_first_not_of('.') == std::string::npos) {
      return std::unexpected(refused());
    }
    auto path = state_text_member(c, "path");
    cookie.path = path.starts_with('/') ? path : "/";
    // Zero and negative times leave `expires` unset; Playwright writes -1 for a session cookie.
    if (auto e = c.find("expires"); e != c.end() && e->is_number() && e->get<double>() > 0)
      cookie.expires = e->get<double>();
    // Kept optional instead of read with state_text_member, whose empty text for an absent member
    // would be refused by parse_same_site.
    std::optional<std::string> same_site_given;
    if (auto s = c.find("sameSite"); s != c.end() && s->is_string()) same_site_given = s->get<std::string>();
    auto same_site = parse_same_site(same_site_given);
    if (!same_site) return std::unexpected("cookies[" + std::to_string(i) + "]: " + same_site.error());
    cookie.same_site = *same_site;
    // Runs after the checks above, so a malformed cookie of another site still fails the whole
    // load instead of being skipped.
    if (guest && !cookie_domain_matches_site(host, cookie.domain, site_of)) {
      load.skipped.push_back(cookie.name + " (" + cookie.domain + ")");
      continue;
    }
    cookie.secure = c.value("secure", Json(false)) == true || *same_site == CookieSameSite::kNone;
    cookie.http_only = c.value("httpOnly", Json(false)) == true;
    load.cookies.push_back(std::move(cookie));
  }
  auto own = origin_without_slashes(origin);
  const Json& origins = state.contains("origins") && state["origins"].is_array() ? state["origins"] : none;
  for (const auto& o : origins) {
    if (!o.is_object()) continue;
    auto name = origin_without_slashes(state_text_member(o, "origin"));
    auto items = o.find("localStorage");
    // Unusable or foreign origins are passed over silently, whereas a bad cookie fails the load.
    // The filter applies to guest and other sessions alike.
    if (name.empty() || items == o.end() || !items->is_array() || items->empty() || name != own) continue;
    for (const auto& item : *items) {
      if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
      load.local_storage.push_back({item["name"].get<std::string>(), state_text_member(item, "value")});
    }
  }
  // Counts what would be written: skipped cookies and other origins' entries are left out. Exactly
  // 3000 passes.
  if (load.cookies.size() + load.local_storage.size() > kMaxStateItems) {
    return std::unexpected(std::string("at most 3000 cookies and storage entries in one load"));
  }
  return load;
}

std::vector<CookieRecord> cookies_of_site(const std::vector<CookieRecord>& all, std::string_view host,
                                          const SiteOfHost& site_of) {
  std::vector<CookieRecord> out;
  for (const auto& cookie : all) {
    if (cookie_domain_matches_site(host, cookie.domain, site_of)) out.push_back(cookie);
  }
  return out;
}

bool cookie_value_shown(const CookieRecord& cookie) {
  if (cookie.http_only || is_secret_name(cookie.name, false)) return false;
  // Session ids and sign-in tokens under names of their own (PHPSESSID, connect.sid, SAPISID, wordpress_logged_in_…).
  auto name = ascii_lower(cookie.name);
  static constexpr std::string_view kWords[] = {"sessid", "psid", "remember", "logged_in"};
  // The suffix test alone would miss names that go on after the id: "1PSIDTS" does not end in
  // "sid" but contains "psid".
  return !name.ends_with("sid") && std::ranges::none_of(kWords, [&](std::string_view w) { return name.contains(w); });
}

// A hidden value is replaced as a whole, so its length does not show either.
Json cookie_listing_value(const CookieRecord& cookie) {
  return {{"name", cookie.name},
          {"value", cookie_value_shown(cookie) ? cookie.value : std::string("(hidden)")},
          {"domain", cookie.domain},
          {"path", cookie.path},
          {"expires", cookie.expires ? Json(*cookie.expires) : Json()},
          {"httpOnly", cookie.http_only},
          {"secure", cookie.secure},
          {"sameSite", std::string(same_site_text(cookie.same_site))}};
}

std::vector<CookieRecord> http_only_cookies_to_delete(const std::vector<CookieRecord>& all, std::string_view host,
                                                      std::string_view name, const std::optional<std::string>& domain,
                                                      const std::optional<std::string>& path,
                                                      const SiteOfHost& site_of) {
  // Stripping leading dots on both sides lets "example.com" select the domain cookie
  // ".example.com" as well as the host-only one.
  auto bare = [](std::string_view d) { return ascii_lower(strip_cookie_dots(trim_ascii_space(d), true)); };
  std::vector<CookieRecord> out;
  for (const auto& cookie : cookies_of_site(all, host, site_of)) {
    if (!cookie.http_only || cookie.name != name) continue;
    // A blank filter counts as absent. A domain of dots alone is not blank; it reduces to empty
    // and matches nothing.
    if (domain && !trim_ascii_space(*domain).empty() && bare(*domain) != bare(cookie.domain)) continue;
    // Paths are compared exactly, so "/app" does not select a cookie stored with "/app/".
    if (path && !trim_ascii_space(*path).empty() && trim_ascii_space(*path) != cookie.path) continue;
    out.push_back(cookie);
  }
  return out;
}

}  // namespace q7::browser
