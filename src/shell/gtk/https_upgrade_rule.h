// Which plain-HTTP addresses the browser's HTTPS upgrade sends over HTTPS instead. Shared by the view's side and
// the web-process extension (which links GLib and WebKit only), so it is all here.
//
// An address goes to https when the upgrade is on for the tab's store, the address is http on the default port
// (a server on another port is a different server, not the same site over TLS), its host is not a loopback
// name or address (local servers rarely speak TLS), neither its site nor the page's site is one the user
// switched blocking off for, and its host has not already failed over HTTPS (then the plain address is used).
#pragma once

#include <glib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

struct HttpsUpgradeRules {
  bool on = false;
  std::vector<std::string> off_sites;    // as stored: an entry covers its host and every host below it
  std::vector<std::string> plain_hosts;  // hosts that failed over HTTPS after an upgrade
};

/// Whether `host` (lower case, IPv6 in brackets) is this machine: "localhost", a name under ".localhost",
/// 127.0.0.0/8, [::1] or 0.0.0.0.
inline bool is_loopback_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]" || host == "0.0.0.0") return true;
  if (!host.starts_with("127.")) return false;
  return std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

/// Whether a stored site entry (trimmed, leading "www." runs dropped, lowered) is `host` or a parent of it.
inline bool upgrade_site_covers(std::string_view host, std::string_view entry) {
  while (!entry.empty() && g_ascii_isspace(entry.front())) entry.remove_prefix(1);
  while (!entry.empty() && g_ascii_isspace(entry.back())) entry.remove_suffix(1);
  while (entry.starts_with("www.")) entry.remove_prefix(4);
  if (entry.empty()) return false;
  std::string lowered(entry);
  for (char& c : lowered) c = g_ascii_tolower(c);
  if (host.starts_with("www.")) host.remove_prefix(4);
  return host == lowered ||
         (host.size() > lowered.size() && host.ends_with(lowered) && host[host.size() - lowered.size() - 1] == '.');
}

/// The lower-case host of an http(s) address, IPv6 in brackets; none for other addresses.
inline std::optional<std::string> upgrade_host_of(const char* uri, std::string* scheme = nullptr, int* port = nullptr) {
  if (uri == nullptr) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> host;
  const char* s = g_uri_get_scheme(parsed);
  const char* h = g_uri_get_host(parsed);
  if (s != nullptr && h != nullptr && *h != '\0' &&
      (g_ascii_strcasecmp(s, "http") == 0 || g_ascii_strcasecmp(s, "https") == 0)) {
    std::string text(h);
    for (char& c : text) c = g_ascii_tolower(c);
    host = text.find(':') != std::string::npos ? "[" + text + "]" : text;
    if (scheme != nullptr) *scheme = g_ascii_strcasecmp(s, "http") == 0 ? "http" : "https";
    if (port != nullptr) *port = g_uri_get_port(parsed);
  }
  g_uri_unref(parsed);
  return host;
}

/// The https form of `uri` when the rules upgrade it on a page at `page_uri` (null or "" for a page's own
/// navigation); none otherwise.
inline std::optional<std::string> https_upgrade_of(const char* uri, const char* page_uri,
                                                   const HttpsUpgradeRules& rules) {
  if (!rules.on) return std::nullopt;
  std::string scheme;
  int port = -1;
  auto host = upgrade_host_of(uri, &scheme, &port);
  if (!host || scheme != "http" || (port != -1 && port != 80) || is_loopback_host(*host)) return std::nullopt;
  auto off = [&](const std::string& h) {
    return std::ranges::any_of(rules.off_sites,
                               [&](const std::string& entry) { return upgrade_site_covers(h, entry); });
  };
  if (off(*host) || std::ranges::find(rules.plain_hosts, *host) != rules.plain_hosts.end()) return std::nullopt;
  if (auto page = upgrade_host_of(page_uri); page && off(*page)) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return std::nullopt;
  GUri* secure = g_uri_build(g_uri_get_flags(parsed), "https", g_uri_get_userinfo(parsed), g_uri_get_host(parsed), -1,
                             g_uri_get_path(parsed), g_uri_get_query(parsed), g_uri_get_fragment(parsed));
  char* text = g_uri_to_string(secure);
  std::string out(text);
  g_free(text);
  g_uri_unref(secure);
  g_uri_unref(parsed);
  return out;
}

/// The rules as one GVariant "(basas)", for the web process.
inline GVariant* https_upgrade_variant(const HttpsUpgradeRules& rules) {
  GVariantBuilder off, plain;
  g_variant_builder_init(&off, G_VARIANT_TYPE("as"));
  for (const auto& s : rules.off_sites) g_variant_builder_add(&off, "s", s.c_str());
  g_variant_builder_init(&plain, G_VARIANT_TYPE("as"));
  for (const auto& s : rules.plain_hosts) g_variant_builder_add(&plain, "s", s.c_str());
  return g_variant_new("(basas)", gboolean(rules.on), &off, &plain);
}

/// The rules back from `https_upgrade_variant`'s form; all off for anything else.
inline HttpsUpgradeRules https_upgrade_from_variant(GVariant* value) {
  HttpsUpgradeRules rules;
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE("(basas)"))) return rules;
  gboolean on = FALSE;
  GVariantIter* off = nullptr;
  GVariantIter* plain = nullptr;
  g_variant_get(value, "(basas)", &on, &off, &plain);
  rules.on = on != FALSE;
  const char* s = nullptr;
  while (g_variant_iter_next(off, "&s", &s)) rules.off_sites.emplace_back(s);
  while (g_variant_iter_next(plain, "&s", &s)) rules.plain_hosts.emplace_back(s);
  g_variant_iter_free(off);
  g_variant_iter_free(plain);
  return rules;
}

}  // namespace q7
