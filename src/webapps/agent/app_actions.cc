/*
 * Carries out the agent requests that concern a running web app, from opening and closing it to
 * acting in its page. The dispatcher at the end picks a handler by action name; the handler
 * resolves the app first and then works on the id of its page tab. Hard reloads and page actions
 * open the page when there is none, while inspecting and stopping leave a closed app closed. The
 * browser engine is held weakly by the shared state, so it is fetched anew where needed and may be
 * absent. Page actions are rewritten as browser requests, and their answers are reworded for
 * web-app agents.
 */
#include <algorithm>
#include <thread>

#include "browser/agent/agent.h"
#include "util/text.h"
#include "webapps/agent/agent_internal.h"
#include "webapps/agent/lists.h"
#include "webapps/agent/page_actions.h"
#include "webapps/agent/view.h"
#include "webapps/lookup.h"
#include "webapps/pages.h"
#include "webapps/scopes.h"

namespace q7::webapps::agent {
namespace {

using Fault = std::unexpected<std::string>;
using Answer = std::expected<Json, std::string>;

// Compared for equality with the browser agent's error text when a screenshot fails. It must match
// that text word for word, or the retry and the app's own message no longer apply.
constexpr std::string_view kNotDrawn =
    "this tab is not drawn (only the visible tab of a Browser view on the stage is): show it with browser.select, or "
    "open a Browser view (stage.open app=browser) — both change what the user sees";

// None stands for a missing browser as well as for a tab the engine does not know.
std::optional<browser::TabInfo> tab_info(const Call& call, const std::string& tab) {
  auto engine = call.engine();
  return engine ? engine->tab_info(tab) : std::nullopt;
}

Json app_state(const Call& call, const WebApp& app, const std::string& tab) {
  return app_tab_state_value(app, tab, tab_info(call, tab));
}

// Without a browser there are no settings to ask, and the app counts as shared.
bool app_shared(const Call& call, const WebApp& app) {
  auto engine = call.engine();
  if (!engine) return true;
  return browser::is_session_shared_with_agents(engine->settings(), browser::SessionSpec::app(app.id));
}

Answer run_open(const Call& call) {
  auto app = named_app(call, false);
  if (!app) return Fault(app.error());
  // Checked before anything is opened, so a refused request leaves no page and sends no event.
  if (auto shared = check_session_shared(call, browser::SessionSpec::app(app->id)); !shared)
    return Fault(shared.error());
  auto page = open_webapp_page(call.apps(), std::nullopt, app->id, false);
  if (!page) return Fault(page.error());
  const std::string tab = page->id;
  emit_webapps_event(call.apps(), "webapps:open",
                     Json{{"app", app->id}, {"tab", tab}, {"reveal", true}, {"by", call.actor}});
  auto engine = call.engine();
  if (page->loading && engine) engine->wait_for_load(tab, 0, call.context.load_limit);
  auto deadline = std::chrono::steady_clock::now() + call.context.title_limit;
  auto info = tab_info(call, tab);
  // A title can come later than the load. By default it is polled every 50 ms for up to 1.5 s; a
  // title, a load error or the loss of the tab ends the wait early.
  while (info && info->title.empty() && !info->load_error && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(call.context.title_poll);
    info = tab_info(call, tab);
  }
  Json answer = {{"app", app->id}, {"tab", tab}};
  // The tab may have gone during the waits; "url" and "title" are then null, and the request still
  // succeeds.
  answer["url"] = info ? Json(info->url) : Json();
  answer["title"] = info ? Json(info->title) : Json();
  if (info) add_load_error_fields(answer, *info, true);
  return answer;
}

Answer run_close(const Call& call) {
  auto app = named_app(call, true);
  if (!app) return Fault(app.error());
  // Sent before the window is closed, and therefore also when closing then fails.
  emit_webapps_event(call.apps(), "webapps:close", Json{{"app", app->id}, {"by", call.actor}});
  if (auto closed = close_web_app_window(call.apps(), app->id); !closed) return Fault(closed.error());
  return Json{{"closed", app->id}};
}

bool is_popup_of(const Json& named, const std::string& tab) {
  if (!named.is_string()) return false;
  std::string_view text = named.get_ref<const std::string&>();
  std::string prefix = tab + ".popup";
  // The number has 1 to 19 digits and no leading zero. For tab "t1", "t1.popup2" passes, while
  // "t1.popup", "t1.popup02" and "t2.popup2" do not.
  if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 19) return false;
  text.remove_prefix(prefix.size());
  return text.front() != '0' && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The ids of the page's open pop-ups, as page actions take them.
Json popup_ids(const Call& call, const std::string& tab) {
  Json ids = Json::array();
  auto engine = call.engine();
  if (!engine) return ids;
  for (const auto& popup : engine->popups().list()) {
    // The ids have the form that `is_popup_of` accepts, so an agent can send one back as "tab".
    if (popup.opener == tab) ids.push_back(tab + ".popup" + std::to_string(popup.number));
  }
  return ids;
}

// Reads without opening or waiting: an app with no open page answers with "running" false, null
// page fields and no pop-ups.
Answer run_state(const Call& call) {
  auto app = named_app(call, true);
  if (!app) return Fault(app.error());
  auto tab = webapp_open_page_label(call.apps(), app->id);
  auto info = tab ? tab_info(call, *tab) : std::nullopt;
  auto entries = web_app_entries(call.apps());
  if (!entries) return Fault(entries.error());
  auto entry = find_web_app(std::move(*entries), app->id);
  Json answer = web_app_agent_view(*app);
  put_fields(answer, "app", app->id, "running", info.has_value(), "url", info ? Json(info->url) : Json(), "title",
             info ? Json(info->title) : Json(), "inScope",
             info ? Json(webapp_scope_contains(*app, info->url)) : Json());
  if (info) add_load_error_fields(answer, *info, false);
  answer["unread"] = entry && entry->unread ? Json(*entry->unread) : Json();
  if (info && info->dialog) answer["dialog"] = rewrite_dialog_answer_hint(browser::describe_page_dialog(*info->dialog));
  answer["shortcuts"] = shortcuts_to_value(app->shortcuts);
  // `info` exists only when `tab` does, which makes `*tab` valid here.
  answer["popups"] = info ? popup_ids(call, *tab) : Json::array();
  // Comes last, so that the hiding sees the answer with all its fields filled in.
  if (!app_shared(call, *app)) hide_unshared_app_state(answer);
  return answer;
}

Answer run_stop(const Call& call) {
  auto app = named_app(call, false);
  if (!app) return Fault(app.error());
  auto tab = webapp_open_page_label(call.apps(), app->id);
  // Nothing to stop is an ordinary answer, not an error, and no page is opened for it.
  if (!tab) return Json{{"app", app->id}, {"running", false}, {"stopped", false}};
  if (auto allowed = check_app_tab_for_agent(call, *tab); !allowed) return Fault(allowed.error());
  auto engine = call.engine();
  if (!engine) return Fault(std::string("web apps are not available"));
  if (auto stopped = engine->tab_go(*tab, "stop", browser::LoadBy::kAgent); !stopped) return Fault(stopped.error());
  Json answer = app_state(call, *app, *tab);
  answer["stopped"] = true;
  return answer;
}

Answer run_hard_reload(const Call& call) {
  auto app = named_app(call, false);
  if (!app) return Fault(app.error());
  auto tab = open_app_and_wait(call, *app);
  if (!tab) return Fault(tab.error());
  if (auto allowed = check_app_tab_for_agent(call, *tab); !allowed) return Fault(allowed.error());
  auto engine = call.engine();
  if (!engine) return Fault(std::string("web apps are not available"));
  // Read before the reload starts, so that the wait below is measured from the load that came
  // before it.
  auto seq = engine->load_seq(*tab);
  if (auto reloaded = engine->tab_go(*tab, "hardReload", browser::LoadBy::kAgent); !reloaded)
    return Fault(reloaded.error());
  // The result of the wait is not looked at: after the limit, the answer describes the tab as it
  // then is.
  engine->wait_for_load(*tab, seq, call.context.hard_reload_limit);
  Json answer = app_state(call, *app, *tab);
  answer["hard"] = true;
  return answer;
}

Answer run_page_action(const Call& call, std::string_view browser_action) {
  auto app = named_app(call, false);
  if (!app) return Fault(app.error());
  auto tab = open_app_and_wait(call, *app);
  if (!tab) return Fault(tab.error());
  if (!call.context.run_browser_action) return Fault(std::string("web apps are not available"));
  // Works on a copy. "app" and "hard" are taken out because they are meant for this dispatcher,
  // not for the browser agent.
  Json forwarded = call.action;
  forwarded.erase("app");
  forwarded.erase("hard");
  // Replaces any "url" the agent sent along.
  if (call.name == "home") forwarded["url"] = app->startUrl;
  // Action and tab are overwritten as well: with page "t1", a request naming "t2" goes to "t1",
  // and one naming "t1.popup2" keeps its pop-up.
  forwarded["action"] = std::string(browser_action);
  // The app's page, or one of its pop-ups (a sign-in window) named as a browser tab's are: "<page>.popupN".
  forwarded["tab"] = is_popup_of(call.action.value("tab", Json()), *tab) ? call.action["tab"] : Json(*tab);
  auto answer = call.context.run_browser_action(forwarded, call.actor);
  if (call.name == "screenshot") {
    auto deadline = std::chrono::steady_clock::now() + call.context.screenshot_limit;
    // A page just opened may not be on screen yet, so this one error is retried, by default every
    // 250 ms for up to 2.5 s. Any other error ends the loop at once.
    while (!answer && answer.error() == kNotDrawn && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(call.context.screenshot_poll);
      answer = call.context.run_browser_action(forwarded, call.actor);
    }
    // The browser's text advises browser actions; the agent gets a message about the app instead.
    if (!answer && answer.error() == kNotDrawn) return Fault(app_not_drawn_message(*app));
  }
  if (!answer) {
    std::string text = answer.error();
    // The error may tell the agent to answer a dialog by the browser's action; here the action
    // goes by another name. A dialog inside a successful result is reworded below.
    replace_all(text, "browser.dialog", "webapps.dialog");
    return Fault(std::move(text));
  }
  // Unwraps the browser's "result" member when there is one, so that the agent does not get one
  // "result" inside another.
  Json result = answer->is_object() && answer->contains("result") ? (*answer)["result"] : *answer;
  if (result.is_object() && result.contains("dialog")) result["dialog"] = rewrite_dialog_answer_hint(result["dialog"]);
  return Json{{"app", app->id}, {"tab", *tab}, {"result", std::move(result)}};
}

}  // namespace

std::expected<void, std::string> check_session_shared(const Call& call, const browser::SessionSpec& session) {
  auto engine = call.engine();
  // Passes without a browser, as there are no settings to judge by.
  if (!engine) return {};
  auto settings = engine->settings();
  if (session.kind == browser::SessionSpec::Kind::kApp) {
    if (browser::is_session_shared_with_agents(settings, session)) return {};
    std::string label = session.text;
    // The lookup may find an app by something other than its id, so the display name is used only
    // when the ids agree; otherwise the id itself is the label.
    if (auto app = lookup_web_app(call.apps(), session.text); app && app->id == session.text) {
      label = webapp_display_name(*app);
    }
    return Fault("the user does not share the web app \u201c" + label +
                 "\u201d with agents \u2014 ask them to share it in Settings \u203a Browser \u203a Agents");
  }
  return browser::agent_check_session_shared(engine->state(), settings, session);
}

std::expected<std::string, std::string> open_app_and_wait(const Call& call, const WebApp& app) {
  // A page that is already open is returned at once, without an event and without waiting for a
  // load in progress.
  if (auto tab = webapp_open_page_label(call.apps(), app.id)) return *tab;
  auto page = open_webapp_page(call.apps(), std::nullopt, app.id, false);
  if (!page) return Fault(page.error());
  emit_webapps_event(call.apps(), "webapps:open",
                     Json{{"app", app.id}, {"tab", page->id}, {"reveal", true}, {"by", call.actor}});
  // Running into the limit is no failure: the id is returned and the caller works with the page as
  // far as it has loaded.
  if (auto engine = call.engine()) engine->wait_for_load(page->id, 0, call.context.load_limit);
  return page->id;
}

std::expected<void, std::string> check_app_tab_for_agent(const Call& call, const std::string& tab) {
  auto info = tab_info(call, tab);
  if (!info) return {};
  if (info->agent.paused) return Fault(std::string(kTakenOver));
  return check_session_shared(call, info->session);
}

std::optional<std::expected<Json, std::string>> run_app_action(const Call& call) {
  const auto& name = call.name;
  if (name == "open") return run_open(call);
  if (name == "close") return run_close(call);
  if (name == "state") return run_state(call);
  if (name == "stop") return run_stop(call);
  // Must come before the general page actions, which drop "hard" and would turn this into a plain
  // reload. Only the JSON value true selects it; 1 or "true" does not.
  if (name == "reload" && call.action.value("hard", Json()) == Json(true)) return run_hard_reload(call);
  if (auto browser_action = browser_action_for(name)) return run_page_action(call, *browser_action);
  // None tells the caller that the name belongs to no app action, as distinct from an action that
  // failed.
  return std::nullopt;
}

}  // namespace q7::webapps::agent
