/*
 * Finds an installed app from a loosely typed key and handles the sign-in import, which ends in an
 * error on each path. The search itself works on a plain list; lookup_web_app adds loading the
 * store and holding the lock, and answers a copy that stays valid after the lock is released.
 */
#include "webapps/lookup.h"

#include "browser/address/address.h"
#include "browser/data/records.h"
#include "util/text.h"
#include "util/unicode_case.h"
#include "webapps/scopes.h"

namespace q7::webapps {
std::optional<WebApp> match_web_app(const std::vector<WebApp>& apps, std::string_view key) {
  auto t = trim_unicode_space(key);
  auto k = unicode_lowercase(t);
  auto first = [&](auto&& pred) -> std::optional<WebApp> {
    for (const auto& app : apps) {
      if (pred(app)) return app;
    }
    return std::nullopt;
  };
  // Each rule runs over the whole list before the next one starts, so an exact id beats another
  // app's equal label, even one earlier in the list. Among equal labels the first app wins.
  if (auto found = first([&](const WebApp& a) { return a.id == t; })) return found;
  if (auto found = first([&](const WebApp& a) { return unicode_lowercase(webapp_display_name(a)) == k; })) return found;
  if (auto found = first([&](const WebApp& a) { return unicode_lowercase(a.name) == k; })) return found;
  // The rest after the prefix is compared with case: "web:W1" does not find "w1".
  if (t.size() >= 4 && t.starts_with("web:")) return first([&](const WebApp& a) { return a.id == t.substr(4); });
  return std::nullopt;
}

std::expected<WebApp, std::string> lookup_web_app(WebAppsState& state, std::string_view key) {
  if (auto loaded = ensure_web_apps_loaded(state); !loaded) return std::unexpected(loaded.error());
  MutexLock lock(state.mutex);
  if (auto app = match_web_app(state.apps, key)) return std::move(*app);
  return std::unexpected("no web app \u201c" + std::string(key) + "\u201d \u2014 list them with webapps.list");
}

std::expected<void, std::string> check_sign_in_source(const Json& from) {
  // Requiring exactly one key also guarantees that begin() below has a key to name.
  if (!from.is_object() || from.size() != 1) return std::unexpected("expected an object with one key, tab or session");
  if (auto tab = from.find("tab"); tab != from.end()) {
    if (!tab->is_string())
      return std::unexpected("invalid type: " + std::string(tab->type_name()) + ", expected a string");
    return {};
  }
  if (auto session = from.find("session"); session != from.end()) {
    if (auto spec = browser::session_spec_from_value(*session); !spec) return std::unexpected(spec.error().message);
    return {};
  }
  return std::unexpected("unknown variant `" + from.begin().key() + "`, expected `tab` or `session`");
}

std::expected<Json, std::string> copy_sign_in_session(WebAppsState& state, std::string_view id) {
  auto app = lookup_web_app(state, id);
  if (!app) return std::unexpected(app.error());
  if (app->session.kind == AppSession::Kind::kProfile) {
    return std::unexpected(webapp_display_name(*app) + " already uses a browser profile's sign-ins");
  }
  return std::unexpected("copying a sign-in is not available in this version of q7 (separate app stores)");
}

}  // namespace q7::webapps
