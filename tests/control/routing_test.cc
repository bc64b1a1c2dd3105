// Routing of agent calls: the gate rules as tables, and through the real server the call ids, window choice,
// the closing of windows with their terminals' tokens, the pause from the menu and the interface, the settings
// file, and the hidden actions of headless mode.
#include <cmath>
#include <map>
#include <variant>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "control/actions_internal.h"
#include "control/bookmark_root.h"
#include "control/handoff_internal.h"
#include "control/headless_ops_internal.h"
#include "control/lifecycle_internal.h"
#include "util/runtime_asio.h"

namespace q7::control {
namespace {

using namespace std::chrono_literals;

const std::string kUserPausedText =
    "paused by the user: the q7 user paused all agents (q7's Activity panel). Nothing ran. Wait until they resume "
    "\u2014 every call is refused until then; do not retry in a loop, tell the user what you were about to do.";

TEST(RoutingRules, PauseGateLetsOnlyLookUpsAndResumeThrough) {
  const PauseRecord user{"user", "You", 1};
  const PauseRecord agent{"agent", "worker-2 (outside q7)", 1};
  const PauseRecord user_capital{"User", "You", 1};  // not the user: the comparison is exact
  struct Case {
    std::string action;
    bool refused;
  } cases[] = {{"app.info", false},       {"app.windows", false},    {"control.audit", false},
               {"activity.list", false},  {"control.whoami", false}, {"activity.resume", false},
               {"activity.pause", true},  {"app.updates", true},     {"files.read", true},
               {"App.info", true},        {"app.info ", true},       {"headless.memory", true}};
  for (const auto& c : cases) {
    EXPECT_FALSE(check_agents_paused(std::nullopt, c.action)) << c.action;
    auto refusal = check_agents_paused(user, c.action);
    ASSERT_EQ(refusal.has_value(), c.refused) << c.action;
    if (!refusal) continue;
    EXPECT_EQ(*refusal, rpc_error(-32009, kUserPausedText));
    EXPECT_EQ(check_agents_paused(agent, c.action)->message,
              "paused by an agent (worker-2 (outside q7)): all agents are paused. Nothing ran. activity.resume "
              "resumes them; the q7 user can also resume in q7's Activity panel.");
    EXPECT_TRUE(check_agents_paused(user_capital, c.action)->message.starts_with("paused by an agent (You)"));
  }
  EXPECT_EQ(agents_paused_error(),
            rpc_error(-32003, "the q7 user paused agents, and only they can resume them (q7's Activity panel or View "
                              "\u203a Pause All Agents). Tell the user what you need to continue."));
  EXPECT_EQ(agents_paused_error().message.size(), 149u);
}

TEST(RoutingRules, ProtoKeysAreFoundByPathOnlyAsKeys) {
  struct Case {
    const char* args;
    std::optional<std::string> hit;
  } cases[] = {
      {R"({"a":[1,{"__proto__":1}]})", "args.a[1].__proto__"},
      {R"({"a":"__proto__","b":["__proto__"]})", std::nullopt},
      {R"({"z":{"__proto__":0},"b":{"c":{"__proto__":null}}})", "args.b.c.__proto__"},  // byte order of keys
      {R"({"__proto__x":1,"_proto_":2})", std::nullopt},
      {R"([[{"__proto__":1}]])", "args[0][0].__proto__"},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_proto_key(Json::parse(c.args), "args"), c.hit) << c.args;
}

TEST(RoutingRules, PrefixFilterKeepsOrderAndDropsWhatHasNoTextId) {
  Json records = Json::parse(R"([{"id":"browser.open"},{"id":"files.read"},5,{"id":7},{"title":"x"},
                                 {"id":"browser.close"}])");
  auto ids = [](const Json& kept) {
    std::vector<Json> out;
    for (const auto& r : kept) out.push_back(r.is_object() && r.contains("id") ? r["id"] : r);
    return Json(out);
  };
  EXPECT_EQ(filter_actions_by_prefix(records, std::nullopt), records);
  EXPECT_EQ(filter_actions_by_prefix(records, ""), records);
  EXPECT_EQ(ids(filter_actions_by_prefix(records, "browser.")), Json::parse(R"(["browser.open","browser.close"])"));
  EXPECT_EQ(filter_actions_by_prefix(records, "Browser."), Json::array());
}

TEST(RoutingRules, FlagArgumentReader) {
  struct Case {
    const char* args;
    std::variant<bool, std::string> outcome;
  } cases[] = {
      {"null", false},
      {"{}", false},
      {R"({"check":null})", false},
      {R"({"check":true})", true},
      {R"({"check":"yes"})", std::string("app.updates: check must be boolean")},
      {R"({"force":true})", std::string("app.updates: unknown argument force (expected: check)")},
      {R"({"zeta":1,"check":true,"alpha":1})", std::string("app.updates: unknown argument alpha (expected: check)")},
      {"[true]", std::string("app.updates: args must be an object")},
  };
  for (const auto& c : cases) {
    auto read = read_flag_arg("app.updates", Json::parse(c.args), "check");
    if (std::holds_alternative<bool>(c.outcome)) {
      ASSERT_TRUE(read) << c.args;
      EXPECT_EQ(*read, std::get<bool>(c.outcome)) << c.args;
    } else {
      ASSERT_FALSE(read) << c.args;
      EXPECT_EQ(read.error(), rpc_error(-32602, std::get<std::string>(c.outcome))) << c.args;
    }
  }
}

TEST(RoutingRules, MemoryReportAndPressureLevels) {
  MemoryReport report;
  report.tabs.push_back(TabFootprint{"t1", "main", "mail", "active", 1000, 1.5f, true, "on screen", "hard", 7});
  report.tabs.push_back(TabFootprint{"t2", "w2", std::nullopt, "asleep", std::nullopt, std::nanf(""), false,
                                     std::nullopt, std::nullopt, std::nullopt});
  report.pressure = "warning";
  report.at = 42;
  Json json = memory_report_json(report);
  EXPECT_EQ(to_compact(json["tabs"][0]),
            R"({"app":"mail","cpu":1.5,"footprint":1000,"freed":7,"id":"t1","shared":true,"state":"active","tier":"hard","why":"on screen","window":"main"})");
  EXPECT_EQ(to_compact(json["tabs"][1]), R"({"cpu":null,"footprint":null,"id":"t2","state":"asleep","window":"w2"})");
  EXPECT_EQ(json["at"], 42);
  EXPECT_EQ(json["pressure"], "warning");
  for (auto [text, level] : {std::pair{"warn", 1}, {"warning", 1}, {"critical", 2}, {"normal", 0}, {"Warning", 0}}) {
    EXPECT_EQ(pressure_level(text), level) << text;
  }
}

TEST(RoutingRules, ActivityQueryReadsObjectsAndArrays) {
  struct Case {
    const char* args;
    std::string outcome;  // the query written back, or the error
  } cases[] = {
      {"{}", "-,-,0,-,-,0"},
      {"null", "-,-,0,-,-,0"},
      {R"({"limit":null,"area":null,"failed":null,"actor":null,"since":null,"reads":null,"page":3})", "-,-,0,-,-,0"},
      {R"({"limit":0,"area":"files","failed":true,"actor":"me","since":10,"reads":true})", "0,files,1,me,10,1"},
      {R"([5,"git",false,"agents",7,true])", "5,git,0,agents,7,1"},
      {"[5]", "5,-,0,-,-,0"},
      {"[1,2,3,4,5,6,7]", "invalid length 7, expected struct ActivityQuery with 6 elements"},
      {R"({"limit":-1})", "invalid type: integer `-1`, expected an unsigned integer for field `limit`"},
      {R"({"limit":2.5})", "invalid type: floating point `2.5`, expected an unsigned integer for field `limit`"},
      {R"({"failed":"yes"})", "invalid type: string \"yes\", expected a boolean for field `failed`"},
      {R"("x")", "invalid type: string \"x\", expected struct ActivityQuery"},
  };
  for (const auto& c : cases) {
    auto read = read_activity_query(Json::parse(c.args));
    std::string got;
    if (read) {
      auto part = [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>) return std::string(v ? "1" : "0");
        else if (!v) return std::string("-");
        else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return *v;
        else return std::to_string(*v);
      };
      got = part(read->limit) + "," + part(read->area) + "," + part(read->failed) + "," + part(read->actor) + "," +
            part(read->since) + "," + part(read->reads);
    } else {
      got = read.error();
    }
    EXPECT_EQ(got, c.outcome) << c.args;
  }
  EXPECT_EQ(activity_list_params_error(read_activity_query(Json::parse("[1,2,3,4,5,6,7]"))).error(),
            rpc_error(-32602, "activity.list: invalid length 7, expected struct ActivityQuery with 6 elements"));
}

TEST(BookmarkRoot, FolderWithCopiedTextsAndNothingElse) {
  for (auto [id, title] : {std::pair{"bar", "Bookmarks bar"}, {"other", "Other bookmarks"}, {"", ""}}) {
    bookmarks::Node node = bookmarks::new_bookmark_root(id, title);
    EXPECT_EQ(node, (bookmarks::Node{id, title, std::nullopt, {}, std::nullopt}));
  }
}

// ---- through the real server ----

// The control:call events handed to windows, in order, answered with `ok` true and the call id as result.
std::thread answer_calls(AgentTest& test, FakeWindows& windows, int count, std::vector<Json>& seen) {
  return std::thread([&test, &windows, count, &seen] {
    for (int i = 0; i < count; ++i) {
      auto sent = windows.take("control:call");
      if (!sent) return;
      seen.push_back(Json{{"window", sent->window}, {"callId", sent->payload["callId"]}, {"action", sent->payload["action"]}});
      Json reply{{"callId", sent->payload["callId"]}, {"ok", true}, {"result", sent->payload["callId"]}};
      if (sent->payload["action"] == "__list") reply["result"] = Json::object();
      (void)test.command("control_reply", Json{{"reply", reply}}, sent->window);
    }
  });
}

TEST_F(AgentTest, CallIdsCountHandOffsOnlyAndShortIdsAreNotReserved) {
  LineClient c = terminal("w3");
  attach_window(*state_, "main");
  std::vector<Json> seen;
  auto page = answer_calls(*this, *windows_, 4, seen);
  Json first = call(c, 1, "files.read");
  EXPECT_EQ(call(c, 2, "app.info")["result"]["app"], "q7");  // answered by the core: no call id
  EXPECT_EQ(call(c, 3, "__x")["error"], Json::parse(R"({"code":-32002,"message":"unknown action __x"})"));
  Json second = call(c, 4, "_");  // one underscore: an ordinary id, handed to the window
  Json listed = c.ask(R"({"id":5,"method":"actions.list","params":{}})");
  Json third = call(c, 6, "files.write");
  page.join();
  ASSERT_EQ(seen.size(), 4u);
  std::string base = first["result"];
  uint64_t n = std::stoull(base.substr(1));
  EXPECT_EQ(second["result"], "c" + std::to_string(n + 1));
  EXPECT_EQ(seen[2]["action"], "__list");
  EXPECT_EQ(seen[2]["callId"], "c" + std::to_string(n + 2));
  EXPECT_EQ(third["result"], "c" + std::to_string(n + 3));
  EXPECT_FALSE(listed["result"].contains("warning"));
  // Refused reserved ids leave no entry.
  for (const auto& entry : newest_entries_json(*state_, 100)) EXPECT_NE(entry["action"], "__x");
}

TEST_F(AgentTest, WindowChoiceFollowsTheCallersTerminalThenItsWindow) {
  std::map<std::string, std::pair<std::string, bool>> terminals{{"p1", {"w2", false}}, {"p9", {"gone", false}}};
  ControlHooks hooks;
  hooks.pty_session_window = [&terminals](std::string_view id) -> std::optional<std::pair<std::string, bool>> {
    auto it = terminals.find(std::string(id));
    if (it == terminals.end()) return std::nullopt;
    return it->second;
  };
  hooks.is_satellite_window = [](std::string_view label) { return label == "view1"; };
  restart(hooks);
  attach_window(*state_, "main");
  attach_window(*state_, "w2");
  attach_window(*state_, "view1");  // most recent, but a satellite
  auto pick = [&](ControlCaller caller) {
    auto w = asio::co_spawn(runtime_io_context(), pick_call_window(*state_, caller, std::nullopt, 100ms),
                            asio::use_future)
                 .get();
    return w ? std::optional<std::string>(*w) : std::nullopt;
  };
  EXPECT_EQ(pick(ControlCaller{"main", "p1"}), "w2");   // the terminal's owner now
  EXPECT_EQ(pick(ControlCaller{"main", "p9"}), "main"); // owner not ready: the caller's own window
  EXPECT_EQ(pick(ControlCaller{"nope", "p7"}), "w2");   // first ready window that is not a satellite
  Json windows = list_ready_windows(*state_);
  EXPECT_EQ(windows[0]["label"], "view1");
  EXPECT_EQ(windows[0]["kind"], "view");
  EXPECT_EQ(windows[0]["focused"], true);
  EXPECT_EQ(windows[1]["kind"], "main");
  EXPECT_EQ(windows[1]["focused"], false);
}

TEST_F(AgentTest, ClosingAWindowRevokesItsTerminalsTokensButNotHandedOffOnes) {
  std::map<std::string, std::pair<std::string, bool>> terminals{
      {"p1", {"main", false}}, {"p2", {"main", true}}, {"p3", {"w2", false}}};
  ControlHooks hooks;
  hooks.pty_session_window = [&terminals](std::string_view id) -> std::optional<std::pair<std::string, bool>> {
    auto it = terminals.find(std::string(id));
    if (it == terminals.end()) return std::nullopt;
    return it->second;
  };
  restart(hooks);
  ASSERT_TRUE(command("control_configure", Json{{"patch", Json{{"external", true}}}}));
  auto& tokens = *state_->tokens;
  tokens.register_token("t-p1", ControlTokenEntry{"w2", "p1", false});   // adopted by main since
  tokens.register_token("t-p2", ControlTokenEntry{"main", "p2", false}); // handed off: keeps running
  tokens.register_token("t-p3", ControlTokenEntry{"main", "p3", false}); // moved to w2
  tokens.register_token("t-gone", ControlTokenEntry{"main", "p8", false});  // unknown terminal: its window counts
  tokens.register_token("t-w2", ControlTokenEntry{"w2", std::nullopt, false});
  const size_t before = tokens.size();
  control_window_closed(*state_, "main");
  EXPECT_FALSE(tokens.find("t-p1"));
  EXPECT_TRUE(tokens.find("t-p2"));
  EXPECT_TRUE(tokens.find("t-p3"));
  EXPECT_FALSE(tokens.find("t-gone"));
  EXPECT_TRUE(tokens.find("t-w2"));
  EXPECT_EQ(tokens.size(), before - 2);  // the outside agents' token stays
  EXPECT_EQ(command("control_status").value()["terminalTokens"], 3);
}

TEST_F(AgentTest, PauseFromTheMenuAndTheInterface) {
  std::vector<bool> marks;
  std::mutex marks_mutex;
  set_pause_menu_item(*state_, [&](bool paused) {
    std::lock_guard lock(marks_mutex);
    marks.push_back(paused);
  });
  LineClient c = terminal("w3", "worker-2");
  EXPECT_EQ(call(c, 1, "activity.pause")["result"]["paused"]["who"], "worker-2 (q7 terminal)");
  toggle_agents_pause(*state_);  // an agent's pause: the menu resumes
  EXPECT_EQ(control_status(*state_)["paused"], nullptr);
  toggle_agents_pause(*state_);  // and pauses again, as the user
  EXPECT_EQ(control_status(*state_)["paused"]["by"], "user");
  EXPECT_EQ(call(c, 2, "activity.resume")["error"], rpc_error_json(agents_paused_error()));
  EXPECT_EQ(call(c, 3, "files.read")["error"], Json::parse(to_compact(rpc_error_json(rpc_error(-32009, kUserPausedText)))));
  // An agent's pause under a user's: the user's wins.
  EXPECT_EQ(command("control_pause", Json{{"paused", false}}).value(), nullptr);
  call(c, 4, "activity.pause");
  EXPECT_EQ(command("control_pause", Json{{"paused", true}}).value()["who"], "You");
  EXPECT_EQ(call(c, 5, "activity.resume")["error"]["code"], -32003);
  // Resuming while running still announces and logs.
  EXPECT_EQ(command("control_pause", Json{{"paused", false}}).value(), nullptr);
  while (windows_->take("control:paused", 0ms)) {
  }
  EXPECT_EQ(command("control_pause", Json{{"paused", false}}).value(), nullptr);
  auto event = windows_->take("control:paused");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, Json::parse(R"({"paused":null})"));
  Json audit = newest_entries_json(*state_, 1);
  EXPECT_EQ(audit[0]["summary"], "resume agents");
  EXPECT_EQ(audit[0]["window"], "main");
  {
    std::lock_guard lock(marks_mutex);
    EXPECT_EQ(marks, (std::vector<bool>{true, false, true, false, true, true, false, false}));
  }
  // The menu's entry names no window.
  toggle_agents_pause(*state_);
  EXPECT_FALSE(newest_entries_json(*state_, 1)[0].contains("window"));
}

TEST_F(AgentTest, SettingsFileKeysDefaultAndBadValuesSpoilTheWholeFile) {
  stop_control_server(*state_);
  struct Case {
    const char* text;
    Config config;
    bool notice;
  } cases[] = {
      {R"({"confirm": "changes"})", Config{true, false, ConfirmMode::kChanges}, false},
      {R"({"external": true, "other": [1]})", Config{true, true, ConfirmMode::kNone}, false},
      {R"({"enabled": "yes"})", Config{}, true},
      {R"({"enabled": false, "enabled": false})", Config{}, true},
      {R"({"confirm": "sometimes", "external": true})", Config{}, true},
      {R"({"external": null})", Config{}, true},
      {"[true]", Config{}, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    q7::test::write_text(folder_ / "config.json", c.text);
    ControlOptions options;
    options.control_folder = folder_;
    auto state = load_control_settings(options);
    EXPECT_EQ(state->config, c.config) << c.text;
    EXPECT_EQ(state->config_notice.has_value(), c.notice) << c.text;
    EXPECT_EQ(std::filesystem::exists(folder_ / "config.json"), !c.notice) << c.text;
  }
}

TEST_F(AgentTest, SavingSettingsRestrictsTheFolderFirstAndClearsTheNotice) {
  // An empty patch after a damaged file: saved again, notice gone, endpoint untouched.
  q7::test::write_text(folder_ / "config.json", R"({"enabled":"yes"})");
  restart();
  ASSERT_TRUE(control_status(*state_)["configNotice"].is_string());
  std::string endpoint = control_status(*state_)["endpoint"];
  auto saved = command("control_configure", Json{{"patch", Json::object()}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["configNotice"], nullptr);
  EXPECT_EQ((*saved)["endpoint"], endpoint);
  std::vector<std::string> keys;
  const OrderedJson record = control_status_record(*state_);
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "running", "endpoint", "error", "configNotice", "cliPath",
                                            "exePath", "controlDir", "version", "protocolVersion", "windows",
                                            "terminalTokens", "paused"}));
  EXPECT_EQ(q7::test::read_text(folder_ / "config.json"),
            "{\n  \"enabled\": true,\n  \"external\": false,\n  \"confirm\": \"none\"\n}");

  // A control folder that turned into a link elsewhere is refused before anything is written there.
  auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::rename(folder_, dir_ / "moved");
  std::filesystem::create_directory_symlink(elsewhere, folder_);
  auto refused = command("control_configure", Json{{"patch", Json{{"confirm", "changes"}}}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "config.json"));
  EXPECT_EQ(control_status(*state_)["config"]["confirm"], "changes");  // kept in memory all the same
}

TEST_F(AgentTest, HeadlessActionsAnswerFirstAndLeaveNoTrace) {
  struct Fakes {
    size_t busy = 2;
    bool ready = false;
    int installs = 0;
    int checks = 0;
    std::vector<int> levels;
    std::string pressure = "warning";
  };
  auto fakes = std::make_shared<Fakes>();
  ControlHooks hooks;
  hooks.updates_status = [fakes]() -> std::optional<Json> { return Json{{"phase", "idle"}, {"checks", fakes->checks}}; };
  hooks.check_for_update = [fakes](std::function<void()> done) {
    ++fakes->checks;
    std::thread(std::move(done)).detach();
  };
  hooks.count_busy_terminals = [fakes] { return fakes->busy; };
  hooks.update_ready = [fakes] { return fakes->ready; };
  hooks.install_update_soon = [fakes] { ++fakes->installs; };
  hooks.browser_ensure_loaded = []() -> std::expected<void, std::string> { return {}; };
  hooks.collect_memory_report = [fakes](std::function<void(MemoryReport)> done) {
    MemoryReport report;
    report.pressure = fakes->levels.empty() ? fakes->pressure : "normal";
    report.freed = fakes->levels.size();
    done(report);
  };
  hooks.relieve_memory_pressure = [fakes](const MemoryReport&, int level, std::function<void()> done) {
    fakes->levels.push_back(level);
    done();
  };
  restart(hooks, /*headless=*/true);
  ASSERT_TRUE(command("control_pause", Json{{"paused", true}}));
  const size_t entries_before = newest_entries_json(*state_, 2000).size();
  LineClient c = terminal("w3");
  auto png = (dir_ / "shot.png").string();
  struct Case {
    const char* action;
    Json args;
    std::string answer;  // the result or the error, compact
  } cases[] = {
      {"headless.screenshot", Json{{"path", (dir_ / "shot.PNG").string()}}, R"({"code":-32000,"message":"path: an absolute .png path is required"})"},
      {"headless.screenshot", Json{{"path", "shot.png"}, {"window", "nope"}}, R"({"code":-32000,"message":"path: an absolute .png path is required"})"},
      {"headless.screenshot", Json{{"path", png}, {"window", "nope"}}, R"({"code":-32000,"message":"no window nope"})"},
      {"headless.screenshot", Json{{"path", png}, {"window", 7}}, R"({"code":-32000,"message":"q7 UI screenshots need macOS in this version"})"},
      {"headless.updates", Json::object(), R"({"checks":0,"phase":"idle"})"},
      {"headless.updates", Json{{"op", 5}}, R"({"checks":0,"phase":"idle"})"},
      {"headless.updates", Json{{"op", "check"}}, R"({"checks":1,"phase":"idle"})"},
      {"headless.updates", Json{{"op", "Status"}}, R"({"code":-32000,"message":"unknown op Status"})"},
      {"headless.updates", Json{{"op", "install"}}, R"({"busy":2})"},
      {"headless.updates", Json{{"op", "install"}, {"force", "true"}}, R"({"code":-32000,"message":"no update is ready"})"},
      {"headless.memory", Json{{"op", "nap"}}, R"j({"code":-32000,"message":"unknown op nap (status | tick | pressure)"})j"},
      {"headless.memory", Json{{"op", "pressure"}}, R"({"code":-32000,"message":"a fake memory pressure exists only in debug builds"})"},
      {"headless.memory", Json{{"op", "tick"}, {"__proto__", 1}}, ""},  // no argument guard either
  };
  for (const auto& k : cases) {
    Json answer = call(c, 1, k.action, k.args);
    Json got = answer.contains("result") ? answer["result"] : answer["error"];
    if (!k.answer.empty()) {
      EXPECT_EQ(to_compact(got), k.answer) << k.action << " " << k.args;
    }
  }
  EXPECT_EQ(fakes->levels, std::vector<int>{1});
  EXPECT_EQ(fakes->installs, 0);
  fakes->ready = true;
  EXPECT_EQ(call(c, 2, "headless.updates", Json{{"op", "install"}, {"force", true}})["result"],
            Json::parse(R"({"installing":true})"));
  EXPECT_EQ(fakes->installs, 1);
  // Paused all along, and nothing was recorded.
  EXPECT_EQ(newest_entries_json(*state_, 2000).size(), entries_before);

  // Outside headless mode the same ids are ordinary actions: gated, recorded.
  restart(hooks, /*headless=*/false);
  ASSERT_TRUE(command("control_pause", Json{{"paused", true}}));
  LineClient d = terminal("w3");
  EXPECT_EQ(call(d, 1, "headless.memory")["error"]["code"], -32009);
  EXPECT_EQ(newest_entries_json(*state_, 1)[0]["action"], "headless.memory");
}

}  // namespace
}  // namespace q7::control
