/*
 * Runs the requests agents make of the browser and answers them in JSON. `run_agent_action` loads
 * the state, checks the arguments, reads the record into an `Action` and calls the body its table
 * row holds, directly or through `run_tab_action` for one that needs a tab. The command table at
 * the middle exposes this and the questions the interface asks around it. The sharing checks
 * decide which sessions an agent may open and whether listings show titles and addresses or a
 * placeholder. The two wait functions poll, sleeping the calling thread until their condition
 * holds or the deadline passes.
 */
#include "browser/agent/agent.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "browser/address/address.h"
#include "browser/agent/agent_frames.h"
#include "browser/agent/agent_internal.h"
#include "browser/agent/agent_native.h"
#include "browser/agent/agent_tools.h"
#include "browser/data/settings.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/emulation.h"
#include "browser/engine/dialogs.h"
#include "browser/engine/upload_files.h"
#include "core/clock.h"
#include "util/arg_schema.h"

namespace q7::browser {
namespace agent_run {

using namespace std::chrono_literals;

// ---- Actions without a tab ----

std::expected<Json, std::string> act_tabs(const Run& run) {
  // Uses the last memory report instead of collecting a new one, so the listing may carry no
  // memory figures; `act_memory` is the one that measures.
  return Json{{"tabs", tabs_to_agent_values(run.engine().tabs(), run.settings(),
                                            run.engine().sleep().last_memory_report(), run.engine().popups().list())}};
}

std::expected<Json, std::string> act_profiles(const Run& run) {
  Json answer = agent_profiles_json(*run.area.state);
  answer["sessions"] = {"profile", "project", "window", "clean"};
  return answer;
}

// Opens a tab in the session asked for, waits for the load and reports what came of it. The
// refusals come before `create_tab`, so a refused call leaves no tab behind. A load that fails is
// no failure of the call: the answer still names the tab and carries `error`.
std::expected<Json, std::string> act_open(const Run& run) {
  // Dereferenced without a test, so the action's row has to declare `url` as a required text.
  auto url = *run.action.text("url");
  std::optional<SessionSpec> session;
  if (run.action.has("session")) {
    // `read_session` has already parsed this value and written it back, so parsing it again is
    // expected to succeed.
    session = session_spec_from_value(run.action.value("session")).value();
  } else if (auto profile = run.action.text("profile")) {
    session = SessionSpec::profile(*profile);
  } else {
    // The lock is held only while the default profile is looked up; it is released at the end of
    // this block, before the tab is created and the long wait begins.
    auto guard = run.area.state->lock();
    session = SessionSpec::profile(effective_profile_id(run.area.state->stores().profile_file, std::nullopt));
  }
  auto settings = run.settings();
  // A clean session skips the password check; every other kind goes through it.
  if (session->kind != SessionSpec::Kind::kClean) {
    if (auto refused = check_address_password(settings, url); !refused) return std::unexpected(refused.error());
  }
  // The default profile is checked as well, so leaving out both `session` and `profile` does not
  // get round the user's sharing choice.
  if (auto shared = agent_check_session_shared(*run.area.state, settings, *session); !shared) {
    return std::unexpected(shared.error());
  }
  auto& engine = run.engine();
  auto tab = engine.create_tab(TabOpenRequest{.session = session, .url = url, .opened_by = "agent"});
  if (!tab) return std::unexpected(tab.error());
  record_agent_step(engine, tab->id, run.by, "Open " + url);
  // The wait's own result is not used: the reason is asked for next, and the tab's info is read
  // only after the title wait, so that the answer shows the settled address and title.
  engine.wait_for_load(tab->id, 0, 30s);
  auto reason = engine.load_end_reason(tab->id);
  wait_for_tab_title(engine, tab->id);
  // The tab may have been closed during the waits; `info` is then empty, and the address and title
  // are given as null.
  auto info = engine.tab_info(tab->id);
  Json answer = {{"tab", tab->id},
                 {"url", info ? Json(info->url) : Json()},
                 {"title", info && !info->title.empty() ? Json(info->title) : Json()}};
  // The load error kept on the tab comes first; the reason the load ended is used only when there
  // is none.
  if (info && info->load_error)
    answer["error"] = "could not load " + url + ": " + *info->load_error;
  else if (reason)
    answer["error"] = "could not load " + url + ": " + *reason;
  // An address can start a download instead of showing a page, so the download's row goes along
  // with the answer.
  if (auto download = engine.downloads().tab_download_since(tab->id, 0))
    answer["download"] = agent_download_row(engine, (*download)["id"].get<std::string>());
  if (info && info->dialog) answer["dialog"] = describe_page_dialog(*info->dialog);
  return answer;
}

std::expected<Json, std::string> act_memory(const Run& run) {
  auto report = run.engine().sleep().collect_memory_report();
  if (!report) return std::unexpected(report.error());
  return memory_agent_value(run.engine(), *report);
}

// Only loading a storage state is offered; the refusals come before any tab is looked at.
std::expected<Json, std::string> act_storage_state(const Run& run) {
  // An absent `op` becomes an empty text and is refused by the second test, like any other unknown
  // word.
  auto op = run.action.text("op").value_or("");
  if (op == "save") return std::unexpected(std::string(kStorageStateSaveRefusal));
  if (op != "load") return std::unexpected("op is save or load (got " + agent_curly_quoted(op) + ")");
  // An action of the whole browser by its signature, it goes over to a tab only here, once `op` is
  // known to be "load".
  return run_tab_action(run, act_storage_state_on_tab);
}

}  // namespace agent_run

// Succeeds when both conditions hold in the same look: the address contains `url`, and nothing has
// been in flight for the idle time. A condition that was not asked for counts as met. `look`
// giving nothing means the tab is gone and ends the wait at once.
std::expected<Json, std::string> agent_wait_url_or_quiet(const UrlQuietWait& wait,
                                                         const std::function<std::optional<TabWaitGlance>()>& look,
                                                         std::chrono::milliseconds period) {
  using namespace agent_run;
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + wait.timeout;
  std::optional<std::chrono::milliseconds> window;
  // Held between 100 ms and 30 s: a request for 20 waits for 100 ms of quiet, one for 60000 for 30
  // s.
  if (wait.network_idle_ms) window = std::chrono::milliseconds(std::clamp<uint64_t>(*wait.network_idle_ms, 100, 30000));
  std::optional<Clock::time_point> quiet_since;
  while (true) {
    auto glance = look();
    if (!glance) return std::unexpected(std::string("tab gone"));
    bool address_ok = !wait.url || glance->address.find(*wait.url) != std::string::npos;
    auto now = Clock::now();
    bool network_ok = !window;
    // Any request in flight starts the count again. With an idle time of 500 ms, quiet from 0, a
    // request seen at 300 and quiet again from 450, the wait ends at the first look at or after
    // 950.
    if (glance->pending > 0) {
      quiet_since.reset();
    } else {
      if (!quiet_since) quiet_since = now;
      if (window) network_ok = now - *quiet_since >= *window;
    }
    if (address_ok && network_ok) return Json{{"ok", true}, {"url", glance->address}};
    // Tested after the conditions, so even a timeout of zero takes one look and can succeed.
    if (now >= deadline) {
      // The address is named first when both conditions fail. `wait.url` is safe to read in that
      // branch, since `address_ok` can be false only when a url was given.
      std::string what = address_ok
                             ? "the network to go quiet (" + std::to_string(glance->pending) + " requests in flight)"
                             : "URL to contain " + agent_curly_quoted(*wait.url) + " (now " + glance->address + ")";
      return std::unexpected("timed out waiting for " + what);
    }
    std::this_thread::sleep_for(period);
  }
}

// Logs the step on the tab and tells the interface about it. The tab is read before and after: the
// earlier reading says whether this is the agent's first step there, the later one is what gets
// announced.
void record_agent_step(BrowserEngine& engine, const std::string& tab, const std::string& by, const std::string& label) {
  auto before = engine.tab_info(tab);
  // Has to be taken before `note_agent_step` changes the tab's agent state. A tab that cannot be
  // found counts as a first step too.
  bool first = !before || !before->agent.active;
  engine.note_agent_step(tab, by, label, true);
  // Only a first step may reveal the tab, and only with the setting on, so later steps do not
  // bring it up again.
  bool reveal = setting_bool(engine.settings(), "browser.revealOnAgent") && first;
  auto now = engine.tab_info(tab);
  engine.announce("browser:open", Json{{"tab", now ? tab_info_to_value(*now) : Json()},
                                       {"select", false},
                                       {"reveal", reveal},
                                       {"agent", true},
                                       {"first", first},
                                       {"by", by}});
}

// Waits for the first of the events asked for. Pop-ups and downloads count only when they are new
// since the call began, while a dialog that is already open answers at once. When several are
// there in one round, a dialog comes before a pop-up and a pop-up before a download.
std::expected<Json, std::string> agent_wait_for_event(BrowserEngine& engine, const std::string& tab,
                                                      const EventWait& wait, std::chrono::milliseconds period) {
  auto downloads_of_tab = [&] {
    std::vector<std::string> ids;
    for (const auto& record : engine.downloads().list()) {
      if (record.tab == tab) ids.push_back(record.id);
    }
    return ids;
  };
  auto popups_of_tab = [&] {
    std::vector<std::string> ids;
    for (const auto& popup : engine.popups().list()) {
      if (popup.opener == tab) ids.push_back(popup.id());
    }
    return ids;
  };
  // Both lists are taken before the first round; an id found later but not in them is what makes
  // an event new.
  const auto before = downloads_of_tab();
  const auto popups_before = popups_of_tab();
  auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  while (true) {
    if (wait.dialog) {
      if (auto info = engine.tab_info(tab); info && info->dialog)
        return Json{{"dialog", describe_page_dialog(*info->dialog)}};
    }
    if (wait.popup) {
      for (const auto& id : popups_of_tab()) {
        if (std::ranges::find(popups_before, id) == popups_before.end()) return Json{{"popup", id}};
      }
    }
    if (wait.download) {
      for (const auto& id : downloads_of_tab()) {
        if (std::ranges::find(before, id) == before.end()) return Json{{"download", agent_download_row(engine, id)}};
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Joins the kinds that were asked for: waiting for a pop-up and a download gives "a pop-up
      // or a download".
      std::string kinds;
      for (auto [on, word] :
           {std::pair{wait.popup, "a pop-up"}, {wait.dialog, "a dialog"}, {wait.download, "a download"}}) {
        if (on) kinds += (kinds.empty() ? "" : " or ") + std::string(word);
      }
      return std::unexpected("timed out waiting for " + kinds + " after " + std::to_string(wait.timeout.count()) +
                             " ms");
    }
    std::this_thread::sleep_for(period);
  }
}

Json agent_capabilities(const TabCapabilities& host) {
  // Frames of another site and worlds of their own come with the host, and so does trusted input.
  return {{"frames", host.frames},
          {"isolatedWorld", host.frames},
          {"nativeInput", host.native_input},
          {"popups", true},
          {"screenshot", host.snapshots}};
}

// The answer of `run_agent_action` for a row that has neither kind of body.
std::string agent_action_unavailable(std::string_view name) {
  return "browser." + std::string(name) + " is not available in this version of q7 yet";
}

namespace {

// These are the kinds `read_value` hands to `read_unsigned`; a new unsigned kind has to be added
// in both places, or its negative values get the reader's text instead of the clearer one below.
bool unsigned_field_kind(FieldKind kind) {
  using K = FieldKind;
  return kind == K::kOptU8 || kind == K::kOptU16 || kind == K::kOptU32 || kind == K::kOptU64 || kind == K::kOptUsize;
}

}  // namespace

// Checks a request in object form against the action's schema, so that the agent gets an error
// naming the action and the argument. Anything it cannot match to a row (an array, a missing or
// unknown name) passes here and is left to the reader, which has its own texts for those cases.
std::expected<void, std::string> check_action_arguments(const Json& request) {
  if (!request.is_object()) return {};
  auto name = request.find("action");
  if (name == request.end() || !name->is_string()) return {};
  const auto* row = find_action_row(name->get_ref<const std::string&>());
  if (row == nullptr) return {};
  Json args = request;
  // The tag is taken out so that the schema is matched against the arguments alone; `tab` stays
  // in.
  args.erase("action");
  if (auto problem = argument_problem(agent_action_input_schema(row->name), args)) {
    return std::unexpected("browser." + std::string(row->name) + ": " + *problem);
  }
  // The schemas hold no bounds; the counts and times the record reads unsigned say which one was negative.
  for (const auto& field : row->fields) {
    auto given = args.find(field.key);
    if (given != args.end() && unsigned_field_kind(field.kind) && given->is_number_integer() &&
        given->get<int64_t>() < 0)
      return std::unexpected("browser." + std::string(row->name) + ": `" + field.key + "` must be 0 or more (got " +
                             given->dump() + ")");
  }
  return {};
}

// The one way from a request to an action's body. The order matters: the schema check runs before
// the reader, so that its more telling message wins, and the body starts only with a record that
// was read in full.
std::expected<Json, std::string> run_agent_action(const BrowserArea& area, const Json& request,
                                                  const std::optional<std::string>& by) {
  using namespace agent_run;
  if (auto loaded = area.state->ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  if (auto refused = check_action_arguments(request); !refused) return std::unexpected(refused.error());
  // Kept beside the typed record because the reader drops members the row does not declare, while
  // page options are read from the raw arguments. A request in array form gives an empty object
  // here.
  Json raw = strip_action_and_tab(request);
  auto action = or_bad_action_error(request);
  if (!action) return std::unexpected(action.error());
  // An absent or empty name is logged as "Agent".
  Run run{area, *action, std::move(raw), by && !by->empty() ? *by : "Agent"};
  const auto& row = action_row_at(action->index);
  // A body for the whole browser wins over one for a tab, so a row is meant to fill in just one of
  // them.
  if (row.run) return row.run(run);
  if (row.on_tab) return run_tab_action(run, row.on_tab);
  return std::unexpected(agent_action_unavailable(action->name));
}

// The handlers hold their own copy of `area`, since the table outlives this call.
CommandTable browser_agent_commands(BrowserArea area) {
  CommandTable table;
  table.push_back(
      {"browser_agent", CommandMode::kSpawned, [area](const CallContext&, const Json& args) -> CommandResult {
         // The record may come whole under `args` ({action, by} or [action, by]) or as the arguments themselves.
         Json record = args;
         if (args.is_object() && args.contains("args")) {
           record = args["args"];
           // The array form needs both elements, with null for a `by` that is not given. It is
           // turned into the object form so that one reader serves both.
           if (record.is_array()) {
             if (record.size() != 2) {
               return std::unexpected("invalid args `args` for command `browser_agent`: invalid length " +
                                      std::to_string(record.size()) + ", expected struct AgentArgs with 2 elements");
             }
             record = Json{{"action", record[0]}, {"by", record[1]}};
           }
         }
         // Collects problems instead of throwing, so the values read are used only after `ok()`
         // was asked.
         ArgReader a("browser_agent", record);
         auto action = a.required<Json>("action");
         auto by = a.optional<std::string>("by");
         if (!a.ok()) return std::unexpected(a.error());
         auto answer = run_agent_action(area, action, by);
         if (!answer) return std::unexpected(answer.error());
         return *answer;
       }});
  table.push_back(
      {"browser_agent_schema", CommandMode::kInline, [](const CallContext&, const Json& args) -> CommandResult {
         // The interface asks for the actions' flags with its registry's records.
         bool flags = args.is_object() && args.value("flags", Json()) == Json(true);
         return flags ? agent_tool_catalogue_with_flags() : agent_tool_catalogue();
       }});
  table.push_back(
      {"browser_agent_effect", CommandMode::kInline, [](const CallContext&, const Json& args) -> CommandResult {
         // The interface asks before it runs a call whose action reads or changes by its arguments.
         ArgReader a("browser_agent_effect", args);
         auto action = a.required<Json>("action");
         if (!a.ok()) return std::unexpected(a.error());
         // Judges the single call by its arguments and does not run it, so it can be asked before
         // the user is.
         auto declared = agent_call_declaration(action);
         if (!declared) return std::unexpected(declared.error());
         return *declared;
       }});
  table.push_back(
      {"browser_agent_target", CommandMode::kInline, [area](const CallContext&, const Json& args) -> CommandResult {
         ArgReader a("browser_agent_target", args);
         auto action = a.required<Json>("action");
         if (!a.ok()) return std::unexpected(a.error());
         auto answer = agent_action_target(area, action);
         if (!answer) return std::unexpected(answer.error());
         return *answer;
       }});
  table.push_back(
      {"browser_agent_reach", CommandMode::kInline, [area](const CallContext&, const Json& args) -> CommandResult {
         ArgReader a("browser_agent_reach", args);
         auto sessions = a.required<Json>("sessions");
         if (!a.ok()) return std::unexpected(a.error());
         return agent_sessions_reach(area, sessions);
       }});
  table.push_back(
      {"browser_agent_handoff", CommandMode::kInline, [area](const CallContext&, const Json& args) -> CommandResult {
         ArgReader a("browser_agent_handoff", args);
         auto id = a.required<std::string>("id");
         auto done = a.required<bool>("done");
         if (!a.ok()) return std::unexpected(a.error());
         if (auto answered = answer_agent_handoff(*area.engine, id, done); !answered)
           return std::unexpected(answered.error());
         return Json(nullptr);
       }});
  table.push_back(
      {"browser_agent_takeover", CommandMode::kInline, [area](const CallContext&, const Json& args) -> CommandResult {
         ArgReader a("browser_agent_takeover", args);
         auto id = a.required<std::string>("id");
         auto paused = a.required<bool>("paused");
         if (!a.ok()) return std::unexpected(a.error());
         if (auto set = set_agent_takeover(*area.engine, id, paused); !set) return std::unexpected(set.error());
         return Json(nullptr);
       }});
  return table;
}

// ---- Sharing ----

bool is_shared_with_agents(const Json& settings, std::string_view key) {
  if (!setting_bool(settings, "browser.shareWithAgents")) return false;
  Json list = setting_json(settings, "browser.notSharedWithAgents");
  // Without a usable list there are no exceptions, so the main switch alone decides.
  if (!list.is_array()) return true;
  return std::ranges::none_of(list,
                              [&](const Json& item) { return item.is_string() && item.get<std::string>() == key; });
}

// Profiles and web apps follow the user's choice. The other kinds pass whatever the settings say,
// even with the main switch off.
bool is_session_shared_with_agents(const Json& settings, const SessionSpec& session) {
  switch (session.kind) {
    case SessionSpec::Kind::kProfile:
      // Profile keys carry no prefix and app keys start with "app:", which keeps a profile and an
      // app with the same id apart in the one list.
      return is_shared_with_agents(settings, session.text);
    case SessionSpec::Kind::kApp:
      return is_shared_with_agents(settings, "app:" + session.text);
    default:
      return true;
  }
}

// The same decision as `is_session_shared_with_agents`, but with an error the agent can act on.
// For a profile it also checks that the id exists, and does so first, so a mistyped id is not
// reported as one the user withholds.
std::expected<void, std::string> agent_check_session_shared(BrowserState& state, const Json& settings,
                                                            const SessionSpec& session) {
  using namespace agent_run;
  if (session.kind == SessionSpec::Kind::kApp) {
    if (!is_shared_with_agents(settings, "app:" + session.text)) {
      return std::unexpected("the user does not share the web app " + agent_curly_quoted(session.text) +
                             " with agents — ask them to share it in Settings › Browser › Agents");
    }
    return {};
  }
  if (session.kind != SessionSpec::Kind::kProfile) return {};
  std::optional<std::string> name;
  {
    // The name is copied out under the lock and the lock let go before the settings are consulted
    // and the message is built.
    auto guard = state.lock();
    for (const auto& profile : state.stores().profile_file.profiles) {
      if (profile.id == session.text) name = profile.name;
    }
  }
  if (!name)
    return std::unexpected("no browser profile " + agent_curly_quoted(session.text) +
                           " — list them with browser.profiles");
  if (!is_shared_with_agents(settings, session.text)) {
    return std::unexpected(
        "the user does not share the signed-in profile " + agent_curly_quoted(*name) +
        R"( with agents — use a clean or guest tab ({"kind":"clean"}), or ask them to share it in Settings › Browser › Agents)");
  }
  return {};
}

// ---- Listings ----

Json tab_popup_values(const std::string& tab, bool shared, const std::vector<TabPopup>& popups) {
  Json out = Json::array();
  for (const auto& popup : popups) {
    if (popup.opener != tab) continue;
    out.push_back({{"id", popup.id()},
                   {"title", shared ? popup.title : std::string(kHiddenSessionText)},
                   {"url", shared ? popup.url : std::string(kHiddenSessionText)}});
  }
  return out;
}

Json passkey_agent_value(const PasskeyNotice& notice, bool shared) {
  // Every `op` other than "create" is worded as a sign-in.
  std::string what = notice.op == "create" ? "to add a passkey" : "to sign in with a passkey or security key";
  Json v = {{"op", notice.op},
            {"note", "the page asked " + what +
                         "; this q7 build cannot use passkeys or security keys (the Linux web engine offers none to "
                         "pages). Choose another sign-in method on the page, or hand the step to the user "
                         "(browser.handoff)"}};
  // The origin tells where the page is, so it is left out for a withheld session.
  if (shared) v["origin"] = notice.origin;
  return v;
}

// One object per tab, in the order given. State members such as `asleep`, `audible` or `muted` are
// written only when they apply, so an absent one means no.
Json tabs_to_agent_values(const std::vector<TabInfo>& tabs, const Json& settings,
                          const std::optional<MemoryReport>& memory, const std::vector<TabPopup>& popups) {
  using namespace agent_run;
  Json out = Json::array();
  for (const auto& tab : tabs) {
    // Points into `memory`, which is not changed here; it stays null when there is no report or
    // the tab is not in it.
    const TabMemory* row = nullptr;
    if (memory) {
      for (const auto& r : memory->tabs) {
        if (r.id == tab.id) row = &r;
      }
    }
    bool shared = is_session_shared_with_agents(settings, tab.session);
    Json v = {{"id", tab.id},
              {"url", shared ? tab.url : std::string(kHiddenSessionText)},
              {"title", shared ? tab.title : std::string(kHiddenSessionText)},
              {"session", session_spec_to_value(tab.session)},
              {"window", tab.window},
              {"loading", tab.loading},
              {"zoomPercent", zoom_percent_value(tab.zoom)},
              {"agentPaused", tab.agent.paused},
              {"popups", tab_popup_values(tab.id, shared, popups)}};
    if (tab.asleep) v["asleep"] = true;
    // A session the user keeps from agents shows its states, never what the page says or where it is.
    if (tab.load_error && shared) v["loadError"] = *tab.load_error;
    if (tab.audible) v["audible"] = true;
    if (tab.muted) v["muted"] = true;
    if (tab.camera) v["camera"] = *tab.camera;
    if (tab.microphone) v["microphone"] = *tab.microphone;
    // An emulation equal to the default one changes nothing and is not listed.
    if (tab.emulation && *tab.emulation != Emulation{}) v["emulation"] = describe_emulation(*tab.emulation);
    if (tab.dialog) {
      // A dialog's message and origin come from the page, so a withheld session shows only its
      // kind.
      v["dialog"] = shared ? describe_page_dialog(*tab.dialog) : Json{{"kind", dialog_kind_value(tab.dialog->kind)}};
    }
    if (tab.passkey) v["passkey"] = passkey_agent_value(*tab.passkey, shared);
    // The report may date from before the tab fell asleep, so a sleeping tab gets neither a memory
    // figure nor a reason for being awake.
    if (!tab.asleep && row && row->footprint) v["memoryMb"] = rounded_mb(*row->footprint);
    if (!tab.asleep && row && row->why) v["keptAwake"] = *row->why;
    out.push_back(std::move(v));
  }
  return out;
}

// 314572800 bytes are 300 MiB and give "300 MB"; 1610612736 are 1536 MiB, which is 1024 or more,
// and give "1.5 GB". The units are powers of 1024 although the labels say MB and GB.
std::string memory_size_text(uint64_t bytes) {
  double mib = double(bytes) / 1048576.0;
  char text[32];
  if (mib < 1024) {
    std::snprintf(text, sizeof text, "%.0f MB", std::round(mib));
  } else {
    std::snprintf(text, sizeof text, "%.1f GB", mib / 1024);
  }
  return text;
}

// Turns a memory report into the agent's answer. The report holds ids only for its tabs, so each
// address and title is looked up in the engine now, which may be later than the measuring.
Json memory_agent_value(BrowserEngine& engine, const MemoryReport& report) {
  using namespace agent_run;
  auto settings = engine.settings();
  Json tabs = Json::array();
  for (const auto& row : report.tabs) {
    auto info = engine.tab_info(row.id);
    // A tab closed since the report has no info and counts as not shared; this also keeps `info`
    // from being read below when it is empty.
    bool shared = info && is_session_shared_with_agents(settings, info->session);
    Json v = {{"id", row.id},
              {"url", shared ? info->url : std::string(kHiddenSessionText)},
              {"title", shared ? info->title : std::string(kHiddenSessionText)},
              {"state", tab_memory_state_value(row.state)},
              {"memoryMb", row.footprint ? Json(rounded_mb(*row.footprint)) : Json()}};
    // Rounds to one decimal: 12.46 becomes 124.6, then 125, then 12.5. JSON has no infinity or
    // NaN, so such a reading is given as null.
    float tenths = std::round(row.cpu * 10.0f) / 10.0f;
    v["cpuPercent"] = std::isfinite(tenths) ? Json(double(tenths)) : Json();
    if (row.app) v["app"] = *row.app;
    if (row.shared) v["sharedProcess"] = true;
    if (row.why) v["keptAwake"] = *row.why;
    if (row.freed) v["freedMb"] = rounded_mb(*row.freed);
    tabs.push_back(std::move(v));
  }
  return Json{{"tabs", tabs},
              {"browserMb", rounded_mb(report.browser)},
              {"webAppsMb", rounded_mb(report.apps)},
              {"q7Mb", rounded_mb(report.q7)},
              {"asleep", report.asleep},
              {"freedMb", rounded_mb(report.freed)},
              {"pressure", report.pressure},
              {"budgetMb", rounded_mb(report.budget)},
              {"ramMb", rounded_mb(report.ram)},
              {"summary", "browser " + memory_size_text(report.browser) + " · web apps " +
                              memory_size_text(report.apps) + " · " + std::to_string(report.asleep) + " asleep"}};
}

std::string describe_blocking_dialog(const PageDialog& dialog) {
  using namespace agent_run;
  std::string word(dialog_kind_value(dialog.kind));
  // Picks the article: a kind that begins with a vowel, such as "alert", takes "an". The test for
  // an empty word keeps `word[0]` from being searched for when there is none.
  bool vowel = !word.empty() && std::string_view("aeiou").find(word[0]) != std::string_view::npos;
  // The first 80 characters, not bytes: a cut never splits a letter.
  size_t cut = 0;
  for (size_t chars = 0; cut < dialog.message.size() && chars < 80; ++chars) {
    // Takes the lead byte of a UTF-8 character, then the continuation bytes (binary 10xxxxxx)
    // after it. "é" is the bytes C3 A9: the first step takes C3, the loop takes A9, and together
    // they count as one character.
    do ++cut;
    while (cut < dialog.message.size() && (static_cast<unsigned char>(dialog.message[cut]) & 0xC0) == 0x80);
  }
  return "the page shows " + std::string(vowel ? "an " : "a ") + word + " " +
         agent_curly_quoted(dialog.message.substr(0, cut)) +
         " and waits for it — answer it with browser.dialog {accept, …} first";
}

// The full description, with the page's own message and origin. Callers that list a withheld
// session have to leave it out, as `tabs_to_agent_values` does; nothing is hidden here.
Json describe_page_dialog(const PageDialog& dialog) {
  Json v = {{"kind", dialog_kind_value(dialog.kind)},
            {"message", dialog.message},
            {"origin", dialog.origin},
            {"answer", "browser.dialog {accept, …}"}};
  if (dialog.default_text) v["defaultText"] = *dialog.default_text;
  if (dialog.retry) v["retry"] = true;
  // The accepted types and the choice of several files have a meaning only for a file chooser, so
  // other dialogs do not carry them.
  if (dialog.kind == PageDialogKind::kFile) {
    v["accept"] = dialog.accept;
    v["multiple"] = dialog.multiple;
  }
  return v;
}

// Looks at the text as typed and then at the address it resolves to, since resolving can give an
// address that differs from the input. Input that does not resolve passes, as there is no second
// address to look at.
std::expected<void, std::string> check_address_password(const Json& settings, std::string_view input) {
  if (auto refused = url_password_refusal(input)) return std::unexpected(*refused);
  if (auto address = resolve_address_input(settings, input)) {
    if (auto refused = url_password_refusal(*address)) return std::unexpected(*refused);
  }
  return {};
}

}  // namespace q7::browser
