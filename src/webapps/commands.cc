/*
 * Connects the shared web-app state to its two users: a table of commands called by name, and a
 * set of hooks through which the browser engine asks about tabs and pop-ups. A command reads its
 * arguments, answers a fault in them before any work starts, then does its work through
 * run_blocking and turns the result into JSON. The hooks call straight into the state and have to
 * cope with a tab that belongs to no app, an engine that is gone or pop-ups that are not attached
 * yet. The state mutex is held here for brief copies and released before the engine is asked.
 */
#include "browser/engine/engine.h"
#include "util/runtime.h"
#include "webapps/badges.h"
#include "webapps/catalog.h"
#include "webapps/install.h"
#include "webapps/lookup.h"
#include "webapps/new_windows.h"
#include "webapps/page_messages.h"
#include "webapps/page_script.h"
#include "webapps/pages.h"
#include "webapps/popups.h"
#include "webapps/scopes.h"
#include "webapps/site_probe.h"
#include "webapps/update.h"
#include "webapps/webapps.h"

namespace q7::webapps {
namespace {

// An absent text becomes a JSON null rather than a missing key, so app_value keeps these keys in
// its answer whatever the app has set.
Json optional_value(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Joins the stored record with what holds at this moment: label, tab, badge and liveTheme come
// from the running state, the rest from the app itself.
Json app_value(const AppRunningState& live) {
  const WebApp& app = live.app;
  Json out{{"id", app.id},
           {"name", app.name},
           {"startUrl", app.startUrl},
           {"scope", app.scope},
           {"extraScopes", app.extraScopes},
           {"icon", optional_value(app.icon)},
           {"themeColor", optional_value(app.themeColor)},
           {"backgroundColor", optional_value(app.backgroundColor)},
           {"manifestUrl", optional_value(app.manifestUrl)},
           {"account", optional_value(app.account)},
           {"catalog", optional_value(app.catalog)},
           {"lastUrl", optional_value(app.lastUrl)},
           {"shortcuts", shortcuts_to_value(app.shortcuts)},
           {"restoreLast", app.restoreLast},
           {"notifications", app.notifications},
           {"background", app.background},
           {"zoom", app.zoom},
           {"installedAt", app.installedAt},
           {"session", app_session_to_value(app.session)},
           {"label", live.label},
           {"tab", optional_value(live.tab)},
           {"badge", live.badge ? Json(*live.badge) : Json()},
           {"liveTheme", optional_value(live.liveTheme)}};
  // Unlike the fields above, these two keys are left out when they have nothing to say, so a
  // reader must take a missing key as the ordinary case and not expect null.
  if (app.nameSource == NameSource::kUser) out["nameSource"] = "user";
  if (app.restartAboveMb) out["restartAboveMb"] = *app.restartAboveMb;
  return out;
}

// Runs `body` on the blocking pool, folding a failed task into the error.
template <class F>
CommandResult blocking(F&& body) {
  // Two results are nested here: the outer one tells whether the task ran, the inner one is what
  // the body answered. The outer error is unwrapped, the inner result is passed on whole. The
  // answer is in hand before this returns, which is what lets the bodies capture their locals by
  // reference.
  auto done = run_blocking(std::forward<F>(body));
  if (!done) return std::unexpected(done.error());
  return std::move(*done);
}

// A body that answers nothing (null) or its error.
template <class F>
CommandResult blocking_void(F&& body) {
  auto done = run_blocking(std::forward<F>(body));
  if (!done) return std::unexpected(done.error());
  // Success of the body carries no value, so its error has to be looked at before null is
  // answered; without this check a failed uninstall would look like a finished one.
  if (!*done) return std::unexpected(done->error());
  return OrderedJson(nullptr);
}

// The tab is written as text and parsed into the ordered JSON type so that the answer keeps the
// key order of that text. Calling value() takes it for granted that the text parses.
OrderedJson tab_answer(const browser::TabInfo& tab) { return parse_ordered_json(browser::tab_info_text(tab)).value(); }

// Events of commands go to the call's sink when the state has none (tests of the commands alone).
void adopt_events(WebAppsState& state, const CallContext& call) {
  // A sink already in the state is kept, so later calls do not replace it. Test and assignment
  // share one lock; otherwise two commands starting together could both find it empty and both
  // store theirs.
  MutexLock lock(state.mutex);
  if (!state.events) state.events = call.events;
}

using AppWork = std::expected<void, std::string> (*)(WebAppsState&, std::string_view);

// A command of the app `id` alone whose work answers nothing.
Command app_work_command(std::string name, std::shared_ptr<WebAppsState> state, AppWork work) {
  // The work is a plain function pointer, so functions taking the state and an id fit without a
  // wrapper of their own. The id is passed as a view into a local of this closure, which outlives
  // the work because blocking_void waits for it.
  return {name, CommandMode::kSpawned, [name, state, work](const CallContext& call, const Json& args) -> CommandResult {
            ArgReader reader(name, args);
            auto id = reader.required<std::string>("id");
            if (!reader.ok()) return std::unexpected(reader.error());
            adopt_events(*state, call);
            return blocking_void([&] { return work(*state, id); });
          }};
}

constexpr std::string_view kNoPopups = "pop-ups are not available";

// Before pop-ups are attached a script sent to one fails at once rather than waiting.
bool answered_without_popups(const WebAppsState& state, browser::ScriptDone& done) {
  // A true answer means that done has been called and the caller must return at once: going on
  // would use pop-ups that are not there and answer the same call twice. On false, done is
  // untouched and still the caller's to hand on.
  if (state.popups) return false;
  done(std::unexpected(std::string(kNoPopups)));
  return true;
}

}  // namespace

// Works in two passes: it copies the apps with their theme, tab and badge under the lock, then
// checks the copied tabs against the engine. The answer is a snapshot in the order of state.apps,
// and the maps in the state are not corrected by it.
std::expected<std::vector<AppRunningState>, std::string> web_apps_running_state(WebAppsState& state) {
  // Loading comes first so that a store not read yet is not mistaken for an empty list of apps.
  if (auto loaded = ensure_web_apps_loaded(state); !loaded) return std::unexpected(loaded.error());
  std::vector<AppRunningState> out;
  {
    MutexLock lock(state.mutex);
    out.reserve(state.apps.size());
    for (const auto& app : state.apps) {
      AppRunningState live{app, webapp_display_name(app), std::nullopt, std::nullopt, std::nullopt};
      if (auto theme = state.live_theme.find(app.id); theme != state.live_theme.end()) live.liveTheme = theme->second;
      if (auto tab = state.open_pages.find(app.id); tab != state.open_pages.end()) live.tab = tab->second;
      // A badge entry can exist with its present flag off; it then counts as no badge, and
      // app_value reports null.
      if (auto badge = state.shown_badges.find(app.id); badge != state.shown_badges.end() && badge->second.present) {
        live.badge = badge->second.count;
      }
      out.push_back(std::move(live));
    }
  }
  // An entry may name a tab that closed without its report: no page then (asked without the lock).
  auto engine = state.browser.lock();
  for (auto& live : out) {
    // When the engine is gone, each remembered tab is treated as closed. The badge is dropped
    // together with the tab, while liveTheme keeps the value copied above.
    if (live.tab && (!engine || !engine->tab_info(*live.tab))) {
      live.tab.reset();
      live.badge.reset();
    }
  }
  return out;
}

// The order matters: web_apps_running_state loads the store, so readOnly and problem are read
// after that load. They are read under a second lock, so a change made in between can show in them
// and not yet in the apps.
std::expected<Json, std::string> webapps_list(WebAppsState& state) {
  auto live = web_apps_running_state(state);
  if (!live) return std::unexpected(live.error());
  std::optional<std::string> read_only;
  std::optional<std::string> problem;
  {
    MutexLock lock(state.mutex);
    read_only = state.readOnly;
    problem = state.problem;
  }
  Json apps = Json::array();
  for (const auto& app : *live) apps.push_back(app_value(app));
  return Json{{"apps", std::move(apps)},
              {"catalog", web_app_catalog_to_value(webapp_catalog())},
              {"readOnly", optional_value(read_only)},
              {"problem", optional_value(problem)}};
}

// Every entry holds its own copy of the shared pointer, so the table keeps the state alive.
// Argument faults are answered before adopt_events or any work, so a malformed call leaves the
// state as it was.
CommandTable webapps_commands(std::shared_ptr<WebAppsState> state) {
  CommandTable table;
  table.push_back({"webapps_list", CommandMode::kSpawned, [state](const CallContext&, const Json&) -> CommandResult {
                     return blocking([&] { return webapps_list(*state); });
                   }});
  table.push_back(
      {"webapps_install", CommandMode::kSpawned, [state](const CallContext& call, const Json& args) -> CommandResult {
         ArgReader reader("webapps_install", args);
         // The install fields sit one level down, under the key "args". They are taken as raw JSON
         // because read_install_args accepts both an object and an array, and its fault is wrapped
         // below with the names of the argument and the command.
         auto value = reader.required<Json>("args");
         if (!reader.ok()) return std::unexpected(reader.error());
         auto install = read_install_args(value);
         if (!install) {
           return std::unexpected("invalid args `args` for command `webapps_install`: " + install.error());
         }
         auto saved = run_blocking([&] { return save_web_app(*state, *install); });
         if (!saved) return std::unexpected(saved.error());
         if (!*saved) return std::unexpected(saved->error());
         // Sent after the save has succeeded, so a listener that asks for the list again finds the
         // new app in it. This uses the sink of the call directly and leaves the one in the state
         // alone.
         call.events->emit("webapps:changed", nullptr);
         // The first star opens the task's result and the second the save's own; both were checked
         // just above.
         return ordered_answer(web_app_to_ordered(**saved));
       }});
  table.push_back(
      {"webapps_inspect", CommandMode::kSpawned, [state](const CallContext&, const Json& args) -> CommandResult {
         ArgReader reader("webapps_inspect", args);
         auto url = reader.required<std::string>("url");
         auto tab = reader.optional<std::string>("tab");
         if (!reader.ok()) return std::unexpected(reader.error());
         auto suggestion = run_blocking([&] {
           // A tab that cannot be read falls back to the typed address.
           std::optional<TabHead> head;
           // The head stays empty when the call names no tab, when the state has no tab_script or
           // when the script fails; the metadata reader then has the address alone to go by.
           if (tab && state->tab_script) {
             auto value = state->tab_script(*tab, std::string(kHeadScript), kTabScriptLimit);
             if (value) head = read_tab_head_value(*value);
           }
           return read_page_install_metadata(url, head);
         });
         if (!suggestion) return std::unexpected(suggestion.error());
         if (!*suggestion) return std::unexpected(suggestion->error());
         return ordered_answer(site_suggestion_to_ordered(**suggestion));
       }});
  table.push_back(
      {"webapps_import_login", CommandMode::kSpawned, [state](const CallContext&, const Json& args) -> CommandResult {
         ArgReader reader("webapps_import_login", args);
         auto id = reader.required<std::string>("id");
         auto from = reader.required<Json>("from");
         if (!reader.ok()) return std::unexpected(reader.error());
         // The source is checked for its form and then goes no further, since copy_sign_in_session
         // takes just the id. A malformed source is therefore reported ahead of an unknown app.
         if (auto checked = check_sign_in_source(from); !checked) {
           return std::unexpected("invalid args `from` for command `webapps_import_login`: " + checked.error());
         }
         return blocking([&] { return copy_sign_in_session(*state, id); });
       }});
  table.push_back(
      {"webapps_open", CommandMode::kSpawned, [state](const CallContext& call, const Json& args) -> CommandResult {
         ArgReader reader("webapps_open", args);
         auto id = reader.required<std::string>("id");
         auto take = reader.optional<bool>("take").value_or(false);
         if (!reader.ok()) return std::unexpected(reader.error());
         adopt_events(*state, call);
         auto opened = run_blocking([&] { return open_webapp_page(*state, call.window, id, take); });
         if (!opened) return std::unexpected(opened.error());
         if (!*opened) return std::unexpected(opened->error());
         return tab_answer(**opened);
       }});
  table.push_back(app_work_command("webapps_close", state, close_web_app_window));
  table.push_back(
      {"webapps_navigate", CommandMode::kSpawned, [state](const CallContext& call, const Json& args) -> CommandResult {
         ArgReader reader("webapps_navigate", args);
         auto id = reader.required<std::string>("id");
         auto url = reader.required<std::string>("url");
         if (!reader.ok()) return std::unexpected(reader.error());
         adopt_events(*state, call);
         auto loaded = run_blocking([&] { return navigate_web_app(*state, call.window, id, url); });
         if (!loaded) return std::unexpected(loaded.error());
         if (!*loaded) return std::unexpected(loaded->error());
         // Answers the value of navigate_web_app as it is, whereas webapps_open answers the
         // description of a tab.
         return OrderedJson(**loaded);
       }});
  table.push_back(
      {"webapps_update", CommandMode::kSpawned, [state](const CallContext& call, const Json& args) -> CommandResult {
         ArgReader reader("webapps_update", args);
         auto id = reader.required<std::string>("id");
         auto value = reader.required<Json>("patch");
         if (!reader.ok()) return std::unexpected(reader.error());
         // The patch is read in full before the blocking work starts, so one with a bad field
         // changes nothing in the app.
         auto patch = read_patch(value);
         if (!patch) return std::unexpected("invalid args `patch` for command `webapps_update`: " + patch.error());
         adopt_events(*state, call);
         auto changed = run_blocking([&] { return update_web_app(*state, id, *patch); });
         if (!changed) return std::unexpected(changed.error());
         if (!*changed) return std::unexpected(changed->error());
         return ordered_answer(web_app_to_ordered(**changed));
       }});
  table.push_back(app_work_command("webapps_uninstall", state, uninstall_web_app));
  table.push_back(app_work_command("webapps_clear", state, clear_web_app_data));
  table.push_back(
      {"webapps_reorder", CommandMode::kSpawned, [state](const CallContext& call, const Json& args) -> CommandResult {
         ArgReader reader("webapps_reorder", args);
         auto ids = reader.required<std::vector<std::string>>("ids");
         if (!reader.ok()) return std::unexpected(reader.error());
         adopt_events(*state, call);
         return blocking_void([&] { return reorder_installed_apps(*state, ids); });
       }});
  table.push_back(
      {"webapps_find", CommandMode::kSpawned, [state](const CallContext&, const Json& args) -> CommandResult {
         ArgReader reader("webapps_find", args);
         auto id = reader.required<std::string>("id");
         auto query = reader.required<std::string>("query");
         // A call that names no direction searches forwards, since a missing value counts as
         // false.
         auto backwards = reader.optional<bool>("backwards").value_or(false);
         if (!reader.ok()) return std::unexpected(reader.error());
         return blocking([&] { return find_in_web_app(*state, id, query, backwards); });
       }});
  return table;
}

// Each hook that needs the state holds a shared pointer to it, so whoever keeps the hooks keeps
// the state alive. The state points back to the engine weakly and locks that pointer for each use;
// a strong pointer could tie the two into a cycle that is not released.
browser::AppTabHooks web_app_tab_hooks(std::shared_ptr<WebAppsState> state) {
  browser::AppTabHooks hooks;
  hooks.effective_session = [state](const browser::SessionSpec& session) {
    return effective_tab_session(*state, session);
  };
  hooks.sharing_label = [state](const std::string& app) {
    auto label = webapp_session_label(*state, app);
    // The members of the pair carry no names, so their order is the contract: the key first, then
    // the label.
    return std::pair{std::move(label.key), std::move(label.label)};
  };
  hooks.page_script = [state](const browser::SessionSpec& session,
                              const std::string& nonce) -> std::optional<std::string> {
    auto page = resolve_app_tab_info(*state, session);
    if (!page) return std::nullopt;
    return build_app_page_script(*page, nonce);
  };
  hooks.page_message = [state](const std::string& tab, const std::string& text) {
    return handle_app_page_message(*state, tab, text);
  };
  hooks.new_window = [state](const browser::NewWindowRequest& request) {
    // The request names a tab but not its app, so the way leads from the tab id to the tab's
    // session and from there to the app's page. If the engine is gone, the tab is closed or the
    // session belongs to no app, the request is dropped without an answer.
    auto engine = state->browser.lock();
    if (!engine) return;
    auto info = engine->tab_info(request.tab);
    if (!info) return;
    auto page = resolve_app_tab_info(*state, info->session);
    if (!page) return;
    // Either sign is enough: a request with user_gesture false still counts as the user's when the
    // tab had a recent gesture.
    bool gesture = request.user_gesture || engine->had_recent_gesture(request.tab);
    webapp_handle_new_window(*state, request.tab, *page, request.url, gesture, std::nullopt);
  };
  hooks.open_popup = [state](const browser::TabPopupRequest& request) {
    auto popups = state->popups;
    if (!popups) return false;
    // A browser tab's pop-up is kept inside the opener's site: leaving it (for other than a sign-in page)
    // opens the address as a tab instead.
    WebAppPageInfo owner{.id = request.opener, .label = request.name};
    // The opener's origin is the one scope given to this owner, and it is what the pop-up is held
    // to. Without an origin the list stays empty.
    if (request.origin) owner.scopes.push_back(*request.origin);
    return popups->open(request.opener, owner, request.url, request.blank, request.sized_only, request.from_popup);
  };
  hooks.run_popup_script = [state](const std::string& opener, uint64_t number, const std::string& script,
                                   browser::ScriptDone done) {
    // This check must come before done is moved away, because it may have to call done itself. The
    // two hooks that follow keep the same order.
    if (answered_without_popups(*state, done)) return;
    state->popups->run_helper_script(opener, number, script, std::move(done));
  };
  hooks.run_popup_page_script = [state](const std::string& opener, uint64_t number, const std::string& script,
                                        browser::ScriptDone done) {
    if (answered_without_popups(*state, done)) return;
    state->popups->run_page_script(opener, number, script, std::move(done));
  };
  hooks.run_popup_frame_eval = [state](const std::string& opener, uint64_t number, const std::string& path,
                                       const std::string& expression, bool page_world, browser::ScriptDone done) {
    if (answered_without_popups(*state, done)) return;
    state->popups->evaluate_in_frame(opener, number, path, expression, page_world, std::move(done));
  };
  hooks.is_sign_in_page = [](std::string_view url) { return is_sign_in_address(url); };
  hooks.popup_script = [state](const std::string& tab, const std::string& script) {
    // There is no callback to answer here, so without pop-ups the script is dropped silently
    // instead of failing as in the hooks above.
    if (auto popups = state->popups) popups->run_in_tab_popups(tab, script);
  };
  hooks.TEST_popup_key = [state](const std::string& opener, uint64_t number,
                                 const std::string& accelerator) -> std::expected<void, std::string> {
    if (!state->popups) return std::unexpected(std::string(kNoPopups));
    return state->popups->TEST_key(opener, number, accelerator);
  };
  hooks.session_allows = [state](const browser::SessionSpec& session, std::string_view url) {
    return webapp_session_allows(*state, session, url);
  };
  hooks.open_outside = [state](const browser::TabInfo& tab, const std::string& url) {
    // A session that resolves to no app does not stop the link, unlike in new_window: it is passed
    // on with an empty label.
    auto page = resolve_app_tab_info(*state, tab.session);
    open_app_link_outside(*state, tab.id, page ? page->label : std::string(), url);
  };
  hooks.tab_changed = [state](const browser::TabInfo& tab) { track_app_tab(*state, tab); };
  hooks.tab_closed = [state](const std::string& id) {
    // Pop-ups are dealt with first and the record of the page is forgotten last. When this report
    // does not come, web_apps_running_state filters the closed tab out of its answer.
    close_tab_popups(*state, id);
    forget_closed_app_page(*state, id);
  };
  hooks.memory_limit = [state](const std::string& app, uint64_t ram) -> std::optional<uint64_t> {
    auto limit = app_memory_limit(*state, app, ram);
    // Just a limit given in bytes reaches the engine; the other kinds all become nullopt, so it
    // cannot tell them apart.
    if (limit.kind != AppMemoryLimit::Kind::kBytes) return std::nullopt;
    return limit.bytes;
  };
  return hooks;
}

}  // namespace q7::webapps
