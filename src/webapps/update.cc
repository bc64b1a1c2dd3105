/*
 * Turns JSON patches into checked changes to the installed apps, and removes, clears, reorders and
 * searches them. A patch is read into optional fields, may be filled with facts fetched from the
 * site, and is then applied to a copy of the record that replaces the listed one only when every
 * check passed. Changes to the list happen under the state lock and are written before it is
 * released; the "webapps:changed" event follows without the lock. Browser work such as closing
 * tabs or dropping session data also runs outside that lock.
 */
#include "webapps/update.h"

#include <array>
#include <cmath>

#include "browser/engine/engine.h"
#include "core/command.h"
#include "webapps/badges.h"
#include "webapps/install.h"
#include "webapps/lookup.h"
#include "webapps/normalize.h"
#include "webapps/pages.h"
#include "webapps/popups.h"
#include "webapps/scopes.h"
#include "webapps/site_probe.h"

namespace q7::webapps {
namespace {

using Fault = std::unexpected<std::string>;

// The order is the positional form of a patch: value i of an array goes to name i here. Moving a
// name would silently send values to the wrong field, and the last one is the value a 12-value
// array leaves out.
constexpr std::array<std::string_view, 13> kPatchFields = {
    "name",       "startUrl",    "scope", "icon",    "themeColor", "account",       "notifications",
    "background", "restoreLast", "zoom",  "session", "refresh",    "restartAboveMb"};
constexpr std::string_view kRestartText = "restartAboveMb is a number of MB (0: never, else at least 256) or null";

// For the number 5 given as a name this reads: invalid type: number, expected a string for `name`.
std::string invalid_type(const Json& value, std::string_view expected, std::string_view key) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected) + " for `" +
         std::string(key) + "`";
}

// Stores one member in the patch after checking its JSON type. A null leaves the field unset,
// which the apply step reads as "keep the app's value", and an unknown key is accepted without
// effect.
std::expected<void, std::string> read_member(Patch& patch, std::string_view key, const Json& value) {
  if (value.is_null()) return {};
  auto text = [&](std::optional<std::string>& out) -> std::expected<void, std::string> {
    if (!value.is_string()) return Fault(invalid_type(value, "a string", key));
    out = value.get<std::string>();
    return {};
  };
  auto flag = [&](std::optional<bool>& out) -> std::expected<void, std::string> {
    if (!value.is_boolean()) return Fault(invalid_type(value, "a boolean", key));
    out = value.get<bool>();
    return {};
  };
  if (key == "name") return text(patch.name);
  if (key == "startUrl") return text(patch.startUrl);
  if (key == "scope") return text(patch.scope);
  if (key == "icon") return text(patch.icon);
  if (key == "themeColor") return text(patch.themeColor);
  if (key == "account") return text(patch.account);
  if (key == "notifications") return flag(patch.notifications);
  if (key == "background") return flag(patch.background);
  if (key == "restoreLast") return flag(patch.restoreLast);
  if (key == "refresh") return flag(patch.refresh);
  if (key == "zoom") {
    if (!value.is_number()) return Fault(invalid_type(value, "a number", key));
    patch.zoom = value.get<double>();
    return {};
  }
  if (key == "session") {
    auto session = read_app_session(value);
    if (!session) return Fault(session.error());
    patch.session = *session;
    return {};
  }
  // Kept as raw JSON, since the type and range are checked only when the patch is applied.
  if (key == "restartAboveMb") patch.restartAboveMb = value;
  return {};
}

bool different_session(const AppSession& a, const AppSession& b) { return !(a == b); }

// The state holds the browser weakly, so this is null once the browser is gone or was never set;
// callers test it before use.
std::shared_ptr<browser::BrowserEngine> update_engine_of(WebAppsState& state) { return state.browser.lock(); }

}  // namespace

// Takes an object with any subset of the fields, or an array with the values in the order of
// `kPatchFields`. The first bad member fails the whole patch.
std::expected<Patch, std::string> read_patch(const Json& value) {
  Patch patch;
  if (value.is_array()) {
    // The length check also keeps the index below within the 13 names.
    if (value.size() != 12 && value.size() != 13) {
      return Fault("invalid length " + std::to_string(value.size()) + ", expected 12 or 13 values");
    }
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto read = read_member(patch, kPatchFields[i], value[i]); !read) return Fault(read.error());
    }
    return patch;
  }
  if (!value.is_object()) return Fault("invalid type: " + std::string(value.type_name()) + ", expected a patch");
  for (const auto& [key, member] : value.items()) {
    if (auto read = read_member(patch, key, member); !read) return Fault(read.error());
  }
  return patch;
}

// Every refusal returns before the listed record is assigned, so a bad field leaves both the list
// and the file as they were, even when earlier fields of the patch were fine.
std::expected<WebApp, std::string> apply_web_app_patch(WebAppsState& state, std::string_view id, const Patch& patch) {
  if (patch.session) {
    if (auto checked = check_app_session(state, *patch.session); !checked) return Fault(checked.error());
  }
  if (auto loaded = ensure_web_apps_loaded(state); !loaded) return Fault(loaded.error());
  WebApp cleaned;
  {
    MutexLock lock(state.mutex);
    if (state.readOnly) return Fault(*state.readOnly);
    auto it = std::ranges::find(state.apps, id, &WebApp::id);
    if (it == state.apps.end()) return Fault("no such web app");
    // Edits go to this copy, never to the list entry itself.
    WebApp app = *it;
    if (patch.name) {
      auto name = clean_display_text(*patch.name);
      if (!name) return Fault("a web app needs a name");
      app.name = *name;
      app.nameSource = patch.name_from_site ? NameSource::kSite : NameSource::kUser;
    }
    if (patch.startUrl) {
      auto address = normalize_app_address(*patch.startUrl);
      if (!address) return Fault(address.error());
      app.startUrl = *address;
      // A new start address outside the old scope brings its own default scope. This runs before
      // the patch's scope is looked at, so a patch that carries both has its scope checked against
      // the new address.
      if (!url_within_scope(app.startUrl, app.scope)) app.scope = default_scope(app.startUrl, false);
    }
    if (patch.scope) {
      auto scope = parse_http_url(*patch.scope);
      if (!scope) return Fault("the scope must be an http(s) address");
      if (!url_within_scope(app.startUrl, *scope)) return Fault("the scope must contain the start address");
      app.scope = *scope;
    }
    if (patch.icon) {
      // An empty text removes the icon, while an absent field keeps it.
      if (patch.icon->empty()) {
        app.icon.reset();
      } else {
        auto icon = keep_data_image_url(*patch.icon);
        if (!icon) return Fault("the icon must be an image under 256 kB");
        app.icon = *icon;
      }
    }
    if (patch.themeColor) app.themeColor = clean_hex_color(*patch.themeColor);
    // Text with nothing left after cleaning clears the account, whereas the same in a name is
    // refused.
    if (patch.account) app.account = clean_display_text(*patch.account);
    if (patch.notifications) app.notifications = *patch.notifications;
    if (patch.background) app.background = *patch.background;
    if (patch.restoreLast) app.restoreLast = *patch.restoreLast;
    if (patch.restartAboveMb) {
      const Json& mb = *patch.restartAboveMb;
      if (mb.is_null()) {
        app.restartAboveMb.reset();
      } else if (mb.is_number_unsigned() || (mb.is_number_integer() && mb.get<int64_t>() >= 0)) {
        auto n = mb.get<uint64_t>();
        // 0 stays 0 (never restart), 100 is raised to 256, and 300 is kept. Negative and
        // fractional numbers fail above.
        app.restartAboveMb = n == 0 ? 0 : std::max<uint64_t>(n, 256);
      } else {
        return Fault(std::string(kRestartText));
      }
    }
    if (patch.zoom) app.zoom = std::min(std::max(*patch.zoom, 0.25), 5.0);
    if (patch.session) {
      // The last address belongs to the earlier session, so it is dropped on a real change;
      // sending the same session again keeps it.
      if (different_session(*patch.session, app.session)) app.lastUrl.reset();
      app.session = *patch.session;
    }
    // The same check that loading the file applies: a record it rejects would be skipped at the
    // next load, so it is refused here instead.
    auto normalized = normalize_web_app(std::move(app));
    if (!normalized) return Fault("invalid web app");
    *it = *normalized;
    cleaned = *normalized;
    write_web_apps_store(state);
  }
  emit_webapps_event(state, "webapps:changed", nullptr);
  return cleaned;
}

// Fetches site facts if asked, applies the patch, then brings the open page in line with a changed
// session.
std::expected<WebApp, std::string> update_web_app(WebAppsState& state, std::string_view id, Patch patch,
                                                  SiteReach reach) {
  auto before = lookup_web_app(state, id);
  if (!before) return Fault(before.error());
  // Only the exact id is accepted for a change, even if the lookup found an app by other text.
  if (before->id != id)
    return Fault("no web app \u201c" + std::string(id) + "\u201d \u2014 list them with webapps.list");
  if (patch.refresh.value_or(false)) {
    // Runs before the patch is applied and without the state lock, because it blocks on the
    // network. If it fails, nothing has been changed. Values given in the patch win over the
    // site's.
    auto facts = refresh_site_facts(before->startUrl, reach);
    if (!facts) return Fault(facts.error());
    if (!patch.name && facts->name) {
      patch.name = facts->name;
      // Makes the apply step record the name as coming from the site rather than from the user.
      patch.name_from_site = true;
    }
    if (!patch.icon && facts->icon) patch.icon = facts->icon;
  }
  auto changed = apply_web_app_patch(state, id, patch);
  if (!changed) return changed;
  if (different_session(before->session, changed->session)) {
    reset_app_page_state(state, changed->id);
    // A page already open still runs in the previous session, so its tab is closed.
    if (auto tab = webapp_open_page_label(state, changed->id)) {
      if (auto engine = update_engine_of(state)) (void)engine->close_tab(*tab, {});
    }
  }
  return changed;
}

std::expected<void, std::string> uninstall_web_app(WebAppsState& state, std::string_view id) {
  auto app = lookup_web_app(state, id);
  if (!app) return Fault(app.error());
  auto engine = update_engine_of(state);
  if (auto tab = webapp_open_page_label(state, app->id); tab && engine) (void)engine->close_tab(*tab, {});
  if (auto loaded = ensure_web_apps_loaded(state); !loaded) return Fault(loaded.error());
  {
    MutexLock lock(state.mutex);
    if (state.readOnly) return Fault(*state.readOnly);
    // Searched again by id, because the list may have changed since the lookup released its
    // result.
    auto it = std::ranges::find(state.apps, app->id, &WebApp::id);
    if (it == state.apps.end()) return Fault("no such web app");
    state.apps.erase(it);
    write_web_apps_store(state);
  }
  emit_webapps_event(state, "webapps:changed", nullptr);
  {
    MutexLock lock(state.mutex);
    state.open_pages.erase(app->id);
    state.page_badges.erase(app->id);
    state.shown_badges.erase(app->id);
    state.live_theme.erase(app->id);
  }
  if (!engine) return {};
  // This names the app's own session by its id, so a browser profile the app was using is not
  // touched. An error from dropping the store is returned although the app has already left the
  // list.
  browser::SessionSpec own{browser::SessionSpec::Kind::kApp, app->id};
  engine->profiles().forget_session_pages(own);
  return engine->profiles().drop_session_store(own);
}

// Clears only an app's own session. An app that uses a browser profile is refused, since its
// sign-ins are shared with that profile.
std::expected<void, std::string> clear_web_app_data(WebAppsState& state, std::string_view id) {
  auto app = lookup_web_app(state, id);
  if (!app) return Fault(app.error());
  auto engine = update_engine_of(state);
  if (app->session.kind == AppSession::Kind::kProfile) {
    // Starts as the profile's id, which the message shows when no name can be found.
    std::string name = app->session.profile;
    if (engine && engine->state().ensure_loaded()) {
      auto guard = engine->state().lock();
      for (const auto& p : engine->state().stores().profile_file.profiles) {
        if (p.id == app->session.profile) name = p.name;
      }
    }
    return Fault(webapp_display_name(*app) + " uses the sign-ins of browser profile \u201c" + name +
                 "\u201d \u2014 sign out on the site, or clear that profile in Settings \u203a Browser");
  }
  reset_app_page_state(state, app->id);
  if (auto tab = webapp_open_page_label(state, app->id)) close_tab_popups(state, *tab);
  if (engine) {
    browser::SessionSpec own{browser::SessionSpec::Kind::kApp, app->id};
    engine->profiles().forget_session_pages(own);
    if (webapp_open_page_label(state, app->id)) {
      // The live store is cleared in place and the page loads again without its old data.
      if (auto cleared = engine->profiles().clear_session_data(own); !cleared) return Fault(cleared.error());
    } else if (auto dropped = engine->profiles().drop_session_store(own); !dropped) {
      return dropped;
    }
  }
  // The site data is already cleared here, so a list that can't be loaded or written still counts
  // as success, just without an event.
  if (!ensure_web_apps_loaded(state)) return {};
  bool changed = false;
  {
    MutexLock lock(state.mutex);
    if (state.readOnly) return {};
    if (auto it = std::ranges::find(state.apps, app->id, &WebApp::id); it != state.apps.end()) it->lastUrl.reset();
    write_web_apps_store(state);
    changed = true;
  }
  if (changed) emit_webapps_event(state, "webapps:changed", nullptr);
  return {};
}

// Puts the named apps first and the rest after them in their old order. With apps a, b, c and ids
// c, x, a, c the result is c, a, b: x is unknown, and the second c is no longer in `rest`. No app
// is lost or doubled by a stale list of ids.
void reorder_web_apps(std::vector<WebApp>& apps, const std::vector<std::string>& ids) {
  std::vector<WebApp> rest = std::move(apps);
  std::vector<WebApp> out;
  out.reserve(rest.size());
  for (const auto& id : ids) {
    auto it = std::ranges::find(rest, id, &WebApp::id);
    if (it == rest.end()) continue;
    out.push_back(std::move(*it));
    rest.erase(it);
  }
  for (auto& app : rest) out.push_back(std::move(app));
  apps = std::move(out);
}

std::expected<void, std::string> reorder_installed_apps(WebAppsState& state, const std::vector<std::string>& ids) {
  if (auto loaded = ensure_web_apps_loaded(state); !loaded) return Fault(loaded.error());
  {
    MutexLock lock(state.mutex);
    if (state.readOnly) return Fault(*state.readOnly);
    reorder_web_apps(state.apps, ids);
    write_web_apps_store(state);
  }
  emit_webapps_event(state, "webapps:changed", nullptr);
  return {};
}

// Needs an open page; a missing tab and a missing browser give the same answer.
std::expected<OrderedJson, std::string> find_in_web_app(WebAppsState& state, std::string_view id,
                                                        std::string_view query, bool backwards) {
  auto tab = webapp_open_page_label(state, id);
  auto engine = state.browser.lock();
  if (!tab || !engine) return Fault("the app is not open");
  // The browser's own find, so the app's find bar counts and moves exactly as a tab's does.
  auto result = engine->scripts().find_in_page(*tab, query, backwards);
  if (!result) return std::unexpected(result.error());
  OrderedJson out = OrderedJson::object();
  out["found"] = result->found;
  out["count"] = result->count;
  return out;
}

}  // namespace q7::webapps
