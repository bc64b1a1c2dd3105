// The rules for cookies that agents write into a tab's session, and the reading of a saved storage state
// (`{cookies: [...], origins: [...]}`, the test tools' format) into cookies and local-storage entries.
//
// The site of a host (its registrable domain) comes from the caller, so these checks stay free of the
// public-suffix data. Threads: pure.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::browser {

enum class CookieSameSite { kLax, kStrict, kNone };

/// One cookie as it is written into a session's cookie store.
struct CookieRecord {
  std::string name;
  std::string value;
  std::string domain;  // a host (host-only) or "." and a domain
  std::string path = "/";
  std::optional<double> expires;  // Unix seconds; none for a session cookie
  CookieSameSite same_site = CookieSameSite::kLax;
  bool secure = false;
  bool http_only = false;
  bool operator==(const CookieRecord&) const = default;
};

struct StorageEntry {
  std::string name;
  std::string value;
  bool operator==(const StorageEntry&) const = default;
};

/// What a storage state holds for one tab: the cookies to write, the local storage of the tab's own origin,
/// and "<name> (<domain>)" for each cookie a guest session passes over.
struct StorageStateLoad {
  std::vector<CookieRecord> cookies;
  std::vector<StorageEntry> local_storage;
  std::vector<std::string> skipped;
};

/// The registrable domain of a lower-case host ("a.b.example.co.uk" → "example.co.uk").
using SiteOfHost = std::function<std::string(std::string_view host)>;

/// False for a name holding controls, spaces (any Unicode white space), ",", ";" or "=". The empty name is
/// the caller's to refuse.
bool is_cookie_name(std::string_view name);
/// "lax" when absent; lax, strict or none in any case with blanks around. Error "sameSite is Lax, Strict or
/// None (got “…”)".
std::expected<CookieSameSite, std::string> parse_same_site(const std::optional<std::string>& text);
/// "lax", "strict" or "none".
std::string_view same_site_text(CookieSameSite same_site);
/// Whether `domain` may carry cookies for a tab on `host`: the host or one of its parents down to its site, and
/// only the host itself for an IP address.
bool cookie_domain_matches_site(std::string_view host, std::string_view domain, const SiteOfHost& site_of);

/// What the `cookies` action gives for an HttpOnly cookie.
struct HttpOnlyCookieRequest {
  std::string host;    // the tab's host
  bool https = false;  // the tab's page is an https page
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<double> max_age;  // seconds
  std::optional<std::string> same_site;
  std::optional<bool> secure;
  double now = 0;  // Unix seconds
};
/// The HttpOnly cookie record, or the first refusal (name, value, domain, path, sameSite, Secure, __Host-,
/// maxAge, in that order).
std::expected<CookieRecord, std::string> build_http_only_cookie(const HttpOnlyCookieRequest& request,
                                                                const SiteOfHost& site_of);

/// Reads a storage state (an object, or a text holding one) for a tab on `origin`. A guest session takes only
/// cookies of the tab's site (others are listed as skipped); a clean session takes all. Fails as a whole before
/// anything is written: not JSON, not an object, a cookie without name, value or domain, a bad sameSite, more
/// than 3000 cookies and entries.
std::expected<StorageStateLoad, std::string> read_storage_state(const Json& state, std::string_view origin, bool guest,
                                                                const SiteOfHost& site_of);

/// The cookies of `all` that a tab on `host` belongs with: those whose domain is the host or one of its parents
/// down to its site (an IP address: the address only), in the order given.
std::vector<CookieRecord> cookies_of_site(const std::vector<CookieRecord>& all, std::string_view host,
                                          const SiteOfHost& site_of);
/// Whether an agent may read a cookie's value: never an HttpOnly one nor one whose name looks like a
/// credential (session, token, auth, a name ending in sid, ...).
bool cookie_value_shown(const CookieRecord& cookie);
/// One cookie as an agent reads it: name, domain, path, expires (Unix seconds, null for a session cookie),
/// httpOnly, secure, sameSite, and value, "(hidden)" where `cookie_value_shown` says no.
Json cookie_listing_value(const CookieRecord& cookie);
/// The cookies of the HttpOnly delete of `name` on `host`: HttpOnly cookies of the tab's site by that name, only
/// of `domain` and `path` when given.
std::vector<CookieRecord> http_only_cookies_to_delete(const std::vector<CookieRecord>& all, std::string_view host,
                                                      std::string_view name, const std::optional<std::string>& domain,
                                                      const std::optional<std::string>& path,
                                                      const SiteOfHost& site_of);

}  // namespace q7::browser
