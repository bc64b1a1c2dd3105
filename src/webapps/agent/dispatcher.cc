#include <array>

#include "browser/agent/agent.h"
#include "util/runtime.h"
#include "webapps/agent/agent_internal.h"
#include "webapps/agent/args.h"
#include "webapps/agent/lists.h"
#include "webapps/agent/page_actions.h"
#include "webapps/agent/tools.h"
#include "webapps/agent/view.h"
#include "webapps/catalog.h"
#include "webapps/install.h"
#include "webapps/lookup.h"
#include "webapps/pages.h"
#include "webapps/scopes.h"
#include "webapps/site_probe.h"
#include "webapps/update.h"

namespace q7::webapps::agent {
namespace {

using Fault = std::unexpected<std::string>;
using Answer = std::expected<Json, std::string>;

constexpr std::array<std::string_view, 13> kChangeMembers = {
    "name",        "account",     "icon",    "startUrl",  "scope",   "notifications", "background",
    "restoreLast", "zoomPercent", "session", "loginFrom", "refresh", "restartAboveMb"};

constexpr std::string_view kLoginIntoProfile =
    "loginFrom copies a sign-in into the app's own environment, but this app uses a browser profile's sign-ins "
    "already — pass session {\"kind\":\"own\"} to switch it first";

std::function<bool(const std::string&)> profile_lookup(const Call& call) { return call.apps().profile_exists; }

std::function<bool(const std::string&)> tab_lookup(const Call& call) {
  return [engine = call.engine()](const std::string& id) { return engine && engine->tab_info(id).has_value(); };
}

// The sign-in copy's outcome as the answer tells it.
void add_sign_in(Json& answer, const std::expected<Json, std::string>& copied) {
  if (!copied) {
    answer["signedIn"] = "failed";
    answer["loginError"] = copied.error();
    return;
  }
  bool app = copied->is_object() && copied->value("app", false);
  bool provider = copied->is_object() && copied->value("provider", false);
  answer["signedIn"] = app ? "app" : provider ? "provider" : "none";
}

Answer run_list(const Call& call) {
  auto entries = web_app_entries(call.apps());
  if (!entries) return Fault(entries.error());
  auto engine = call.engine();
  TabLookup lookup = [engine](const std::string& id) -> std::optional<browser::TabInfo> {
    if (!engine) return std::nullopt;
    return engine->tab_info(id);
  };
  return Json{{"apps", web_apps_to_agent_values(*entries, lookup)}};
}

// Reads a page for the install (a tab's through the browser, else the address) within public sites.
TabHeadReader tab_head_reader(const Call& call) {
  return [&apps = call.apps()](const std::string& tab) -> std::optional<TabHead> {
    if (!apps.tab_script) return std::nullopt;
    auto value = apps.tab_script(tab, std::string(kHeadScript), kTabScriptLimit);
    return value ? read_tab_head_value(*value) : std::nullopt;
  };
}

// Completes the record from what was given (a tab, an address, a catalogue entry).
std::expected<InstallArgs, std::string> complete_install(const Call& call, InstallArgs record,
                                                         const std::optional<std::string>& start_url,
                                                         const std::optional<SignInSource>& login) {
  const auto& address = record.startUrl;
  if (!address && !record.catalog && login && login->kind == SignInSource::Kind::kTab) {
    auto engine = call.engine();
    auto tab = engine ? engine->tab_info(login->id) : std::nullopt;
    if (!tab) return Fault(std::string("loginFrom: the browser tab is gone \u2014 browser.tabs lists them"));
    return page_install_candidate({record, std::nullopt, tab->url, login->id, SiteReach::kPublicOnly},
                                  tab_head_reader(call));
  }
  if (address && !record.catalog) {
    return page_install_candidate({record, start_url, *address, std::nullopt, SiteReach::kPublicOnly},
                                  tab_head_reader(call));
  }
  auto entry = record.catalog ? find_catalog_entry(*record.catalog) : std::nullopt;
  if (entry && record.scope) {
    std::string start;
    if (address) {
      auto normalized = normalize_app_address(*address);
      if (!normalized) return Fault(normalized.error());
      start = *normalized;
    } else {
      auto filled = fill_site_template(entry->startUrl, record.site);
      if (!filled) return Fault(filled.error());
      start = *filled;
    }
    if (auto scope = check_scope_arg(*record.scope, start); !scope) return Fault(scope.error());
  }
  return record;
}

Answer run_install(const Call& call) {
  const Json& a = call.action;
  auto session = resolve_session_arg(a, profile_lookup(call));
  if (!session) return Fault(session.error());
  auto login = parse_login_from_arg(a, tab_lookup(call), profile_lookup(call));
  if (!login) return Fault(login.error());
  if (*login && *session && (*session)->kind == AppSession::Kind::kProfile)
    return Fault(std::string(kLoginIntoProfile));
  std::optional<std::string> icon;
  if (auto text = json_string_arg(a, "icon")) {
    auto checked = check_web_app_icon(*text, SiteReach::kPublicOnly);
    if (!checked) return Fault(checked.error());
    if (!checked->empty()) icon = *checked;
  }
  std::optional<std::string> start_url;
  if (auto text = non_blank_str_arg(a, "startUrl")) {
    auto normalized = normalize_app_address(*text);
    if (!normalized) return Fault(normalized.error());
    start_url = *normalized;
  }
  InstallArgs record;
  record.name = non_blank_str_arg(a, "name");
  record.startUrl = non_blank_str_arg(a, "url");
  if (!record.startUrl) record.startUrl = start_url;
  record.scope = non_blank_str_arg(a, "scope");
  record.icon = icon;
  record.account = non_blank_str_arg(a, "account");
  record.catalog = non_blank_str_arg(a, "catalog");
  record.site = non_blank_str_arg(a, "site");
  record.session = *session;
  auto completed = complete_install(call, std::move(record), start_url, *login);
  if (!completed) return Fault(completed.error());
  auto saved = save_web_app(call.apps(), *completed, SiteReach::kPublicOnly);
  if (!saved) return Fault(saved.error());
  emit_webapps_event(call.apps(), "webapps:changed", nullptr);
  Json answer = web_app_agent_view(*saved);
  answer["installed"] = saved->id;
  answer["app"] = "web:" + saved->id;
  if (*login) add_sign_in(answer, copy_sign_in_session(call.apps(), saved->id));
  return answer;
}

std::string nothing_to_change() {
  std::string text = "nothing to change \u2014 pass one of ";
  for (size_t i = 0; i < kChangeMembers.size(); ++i) {
    if (i > 0) text += ", ";
    text += kChangeMembers[i];
  }
  return text;
}

// Steps 4 to 9 of an update: the change as the arguments give it.
std::expected<Patch, std::string> read_change(const Call& call) {
  const Json& a = call.action;
  Patch patch;
  if (has_value_arg(a, "zoomPercent")) {
    const Json& zoom = a["zoomPercent"];
    if (!zoom.is_number() || zoom.get<double>() < 25 || zoom.get<double>() > 500) {
      return Fault(std::string("zoomPercent: a number from 25 to 500 is expected"));
    }
    patch.zoom = zoom.get<double>() / 100;
  }
  if (auto text = json_string_arg(a, "icon")) {
    auto checked = check_web_app_icon(*text, SiteReach::kPublicOnly);
    if (!checked) return Fault(checked.error());
    patch.icon = *checked;
  }
  patch.name = json_string_arg(a, "name");
  patch.startUrl = json_string_arg(a, "startUrl");
  patch.scope = json_string_arg(a, "scope");
  patch.account = json_string_arg(a, "account");
  patch.notifications = bool_arg(a, "notifications");
  patch.background = bool_arg(a, "background");
  patch.restoreLast = bool_arg(a, "restoreLast");
  auto session = parse_session_arg(a);
  if (!session) return Fault(session.error());
  patch.session = *session;
  patch.refresh = bool_arg(a, "refresh");
  if (has_value_arg(a, "restartAboveMb")) {
    const Json& limit = a["restartAboveMb"];
    if (limit.is_number()) {
      patch.restartAboveMb = limit;
    } else if (limit == "auto") {
      patch.restartAboveMb = Json(nullptr);
    } else {
      return Fault(std::string("restartAboveMb: MB (0: never) or \"auto\""));
    }
  }
  return patch;
}

Answer run_update(const Call& call) {
  auto app = named_app(call, false);
  if (!app) return Fault(app.error());
  const Json& a = call.action;
  if (std::ranges::none_of(kChangeMembers, [&](std::string_view key) { return has_value_arg(a, key); })) {
    return Fault(nothing_to_change());
  }
  if (auto session = resolve_session_arg(a, profile_lookup(call)); !session) return Fault(session.error());
  auto patch = read_change(call);
  if (!patch) return Fault(patch.error());
  auto login = parse_login_from_arg(a, tab_lookup(call), profile_lookup(call));
  if (!login) return Fault(login.error());
  const AppSession& session_after = patch->session ? *patch->session : app->session;
  if (*login && session_after.kind == AppSession::Kind::kProfile) return Fault(std::string(kLoginIntoProfile));
  bool reopened =
      patch->session && *patch->session != app->session && webapp_open_page_label(call.apps(), app->id).has_value();
  WebApp now = *app;
  if (std::ranges::any_of(kChangeMembers,
                          [&](std::string_view key) { return key != "loginFrom" && has_value_arg(a, key); })) {
    auto changed = update_web_app(call.apps(), app->id, *patch, SiteReach::kPublicOnly);
    if (!changed) return Fault(changed.error());
    now = *changed;
  }
  std::optional<std::expected<Json, std::string>> copied;
  if (*login) {
    copied = copy_sign_in_session(call.apps(), app->id);
    if (!*copied) return Fault(copied->error());
  }
  Json answer = web_app_agent_view(now);
  answer["app"] = now.id;
  auto tab = webapp_open_page_label(call.apps(), now.id);
  answer["tab"] = tab ? Json(*tab) : Json();
  if (reopened) answer["reopened"] = true;
  if (copied) add_sign_in(answer, *copied);
  return answer;
}

Answer run_clear_data(const Call& call) {
  auto app = named_app(call, false);
  if (!app) return Fault(app.error());
  if (auto cleared = clear_web_app_data(call.apps(), app->id); !cleared) return Fault(cleared.error());
  return Json{{"app", app->id}, {"name", webapp_display_name(*app)}, {"cleared", true}};
}

}  // namespace

std::expected<WebApp, std::string> named_app(const Call& call, bool short_text) {
  auto text = non_blank_str_arg(call.action, "app");
  if (!text) return Fault(std::string(short_text ? "\"app\" is required" : "\"app\" (id or name) is required"));
  return lookup_web_app(call.apps(), *text);
}

std::expected<Json, std::string> run_webapps_action(const AgentContext& context, const Json& action,
                                                    const std::optional<std::string>& by) {
  if (!action.is_object()) return Fault(std::string("bad action: expected an object"));
  std::string actor = by && !by->empty() ? *by : "Agent";
  auto name = non_blank_str_arg(action, "action");
  if (!name) return Fault(std::string("bad action: missing \"action\""));
  Call call{context, action, *name, actor};
  bool known = *name == "list" || *name == "catalog" || *name == "install" || *name == "update" || *name == "clearData";
  if (!known) {
    // The page actions and the actions on a running app; anything else is unknown before any member is read.
    bool app_action = *name == "open" || *name == "close" || *name == "state" || *name == "stop" ||
                      (*name == "reload" && action.value("hard", Json()) == Json(true));
    if (!app_action && !browser_action_for(*name)) {
      return Fault("unknown web app action \u201c" + *name + "\u201d \u2014 see webapps_agent_schema");
    }
  }
  if (!context.apps) return Fault(std::string("web apps are not available"));
  if (*name == "list") return run_list(call);
  if (*name == "catalog") return Json{{"catalog", web_app_catalog_to_value(webapp_catalog())}};
  if (*name == "install") return run_install(call);
  if (*name == "update") return run_update(call);
  if (*name == "clearData") return run_clear_data(call);
  return run_app_action(call).value_or(
      Fault("unknown web app action \u201c" + *name + "\u201d \u2014 see webapps_agent_schema"));
}

namespace {

// The command's one argument, {action, by} or [action, by], under `args` or as the arguments themselves; a record
// that cannot be read is the shell's argument error naming `args`.
struct AgentArgs {
  Json action;
  std::optional<std::string> by;
};

std::expected<AgentArgs, std::string> read_agent_args(const Json& args) {
  auto refused = [](const std::string& why) {
    return std::unexpected("invalid args `args` for command `webapps_agent`: " + why);
  };
  Json record = args.is_object() && args.contains("args") ? args["args"] : args;
  if (record.is_array()) {
    if (record.size() != 2) {
      return refused("invalid length " + std::to_string(record.size()) + ", expected struct AgentArgs with 2 elements");
    }
    record = Json{{"action", record[0]}, {"by", record[1]}};
  }
  if (!record.is_object())
    return refused("invalid type: " + std::string(record.type_name()) + ", expected struct AgentArgs");
  auto action = record.find("action");
  if (action == record.end()) return refused("missing field `action`");
  AgentArgs out{*action, std::nullopt};
  if (auto by = record.find("by"); by != record.end() && !by->is_null()) {
    if (!by->is_string()) return refused("invalid type: " + std::string(by->type_name()) + ", expected a string");
    out.by = by->get<std::string>();
  }
  return out;
}

}  // namespace

CommandTable webapps_agent_commands(std::shared_ptr<const AgentContext> context) {
  CommandTable table;
  table.push_back(
      {"webapps_agent", CommandMode::kSpawned, [context](const CallContext&, const Json& args) -> CommandResult {
         auto record = read_agent_args(args);
         if (!record) return std::unexpected(record.error());
         auto answer = run_blocking([&] { return run_webapps_action(*context, record->action, record->by); });
         if (!answer) return std::unexpected(answer.error());
         if (!*answer) return std::unexpected(answer->error());
         return ordered_answer(**answer);
       }});
  table.push_back({"webapps_agent_schema", CommandMode::kInline, [](const CallContext&, const Json&) -> CommandResult {
                     return ordered_answer(webapps_agent_catalogue());
                   }});
  table.push_back(
      {"webapps_agent_effect", CommandMode::kInline, [](const CallContext&, const Json& args) -> CommandResult {
         // The interface asks before it runs a call whose effect depends on its arguments.
         ArgReader a("webapps_agent_effect", args);
         auto action = a.required<Json>("action");
         if (!a.ok()) return std::unexpected(a.error());
         auto declared = webapp_call_declaration(action);
         if (!declared) return std::unexpected(declared.error());
         return *declared;
       }});
  return table;
}

}  // namespace q7::webapps::agent
