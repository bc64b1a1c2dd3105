// The agent dispatcher over the recording tab host: targets, guards, step notes, state, waits and sharing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "browser/agent/agent.h"
#include "browser/agent_fixture.h"
#include "browser/data/download_table.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/emulation.h"
#include "browser/engine/dialogs.h"
#include "browser/engine/frame_table.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(AgentDispatcher, TargetsGuardsAndStepNotes) {
  EXPECT_EQ(run({{"action", "snapshot"}}).error(), "no browser tab is open — open one with browser.open {url}");
  EXPECT_EQ(run({{"action", "tabs"}}).value(), (Json{{"tabs", Json::array()}}));
  EXPECT_EQ(run({{"action", "clik"}}).error().substr(0, 40), "bad action: unknown variant `clik`, expe");

  auto t1 = open("http://127.0.0.1:9/a.html");
  auto t2 = open("http://127.0.0.1:9/b.html", {{"session", {{"kind", "clean"}}}});
  auto info = area_.engine->tab_info(t2).value();
  EXPECT_EQ(info.opened_by, "agent");
  EXPECT_EQ(info.agent.last, "Open http://127.0.0.1:9/b.html");
  EXPECT_EQ(info.agent.by, "Agent");

  // A tab-less action goes to the tab of the last recorded step; a named tab wins.
  auto snap = run({{"action", "snapshot"}, {"mode", "interactive"}}).value();
  EXPECT_EQ(snap["tab"], t2);
  EXPECT_EQ(snap["result"]["op"], "agent");
  EXPECT_EQ(snap["result"]["args"], (Json{{"op", "snapshot"}, {"args", {{"mode", "interactive"}}}}));
  EXPECT_EQ(run({{"action", "click"}, {"tab", t1}, {"ref", "e1"}}, "Claude").value()["tab"], t1);
  EXPECT_EQ(area_.engine->tab_info(t1)->agent.by, "Claude");
  EXPECT_EQ(area_.engine->tab_info(t1)->agent.last, "Click e1");
  EXPECT_EQ(run({{"action", "snapshot"}}).value()["tab"], t1);

  // passwordOk comes from the tab's session only: an agent cannot pass it.
  EXPECT_TRUE(run({{"action", "type"}, {"tab", t1}, {"ref", "e2"}, {"value", "x"}, {"passwordOk", true}})
                  .error()
                  .starts_with("browser.type: unknown argument `passwordOk` (expected: "));
  auto typed = [&](const std::string& tab) {
    return run({{"action", "type"}, {"tab", tab}, {"ref", "e2"}, {"value", "x"}}).value()["result"]["args"]["args"];
  };
  EXPECT_EQ(typed(t1)["passwordOk"], false);
  EXPECT_EQ(typed(t2)["passwordOk"], true);

  // Refusals before the page.
  EXPECT_EQ(run({{"action", "click"}, {"input", "native"}}).error(), native_input_refusal());
  EXPECT_EQ(run({{"action", "type"}, {"value", "x"}, {"mode", "keys"}}).error(), native_input_refusal());
  EXPECT_EQ(run({{"action", "press"}}).error(),
            R"(no key: pass key ("Enter", "Meta+Enter") or keys (["ArrowDown","Enter"]))");
  EXPECT_EQ(run({{"action", "click"}, {"tab", t1}, {"ref", "f2e1"}}).error(), "frame f2 is gone — take a new snapshot");
  EXPECT_EQ(area_.engine->tab_info(t1)->agent.last, "✕ frame f2 is gone — take a new snapshot");
  EXPECT_EQ(run({{"action", "snapshot"}, {"tab", "bt0000"}}).error(), "no tab bt0000 — list them with browser.tabs");
  EXPECT_EQ(run({{"action", "navigate"}, {"tab", t1 + ".popup+2"}, {"url", "x"}}).error(),
            "pop-up " + t1 +
                ".popup2 takes page actions only (snapshot, click, hover, type, press, selectOption, "
                "check, scroll, wait for selector / text, eval, links, close) — pass its tab " +
                t1 + " for the rest");
  EXPECT_EQ(run({{"action", "click"}, {"tab", t1 + ".popup-2"}}).error(),
            "no tab " + t1 + ".popup-2 — list them with browser.tabs");
  EXPECT_EQ(run({{"action", "cookies"}, {"tab", t1}}).error(), read_cookies_refusal(area_.engine->tab_info(t1)->url));
  // Reading actions: the zoom's range, the audit's impact word before its refusal, and only the tree's own
  // arguments reach the page.
  EXPECT_EQ(run({{"action", "viewport"}, {"tab", t1}, {"zoomPercent", 24.9}}).error(),
            "zoomPercent must be 25–500 (got 24.9)");
  EXPECT_EQ(run({{"action", "viewport"}, {"tab", t1}, {"zoomPercent", 501}}).error(),
            "zoomPercent must be 25–500 (got 501)");
  EXPECT_EQ(run({{"action", "viewport"}, {"tab", t1}, {"zoomPercent", 500}}).value()["result"].dump(),
            R"({"zoomPercent":500.0})");
  EXPECT_EQ(run({{"action", "viewport"}, {"tab", t1}}).value()["result"]["zoomPercent"], 500.0);
  EXPECT_EQ(area_.engine->tab_info(t1)->agent.last, "Zoom to 500%");
  EXPECT_EQ(run({{"action", "audit"}, {"tab", t1}, {"impact", "high"}}).error(),
            "browser.audit: `impact` must be one of minor, moderate, serious, critical");
  EXPECT_EQ(run({{"action", "audit"}, {"tab", t1}, {"impact", "serious"}}).error(), kAuditRefusal);
  EXPECT_TRUE(run({{"action", "accessibility"}, {"tab", t1}, {"text", "Go"}, {"maxNodes", 100}})
                  .error()
                  .starts_with("browser.accessibility: unknown argument `text` (expected: "));
  EXPECT_EQ(run({{"action", "accessibility"}, {"tab", t1}, {"maxNodes", 100}}).value()["result"]["args"],
            (Json{{"op", "accessibility"},
                  {"args", {{"ref", nullptr}, {"selector", nullptr}, {"maxNodes", 100}, {"all", nullptr}}}}));

  auto blocking = run({{"action", "blocking"}});
  ASSERT_TRUE(blocking) << blocking.error();
  EXPECT_EQ((*blocking)["available"], false);
  EXPECT_EQ(run({{"action", "open"}, {"url", "https://me:secret@example.com/"}}).error(),
            "the sign-in in this address (example.com) is a password field: q7 does not let agents type passwords "
            "(only in clean sessions, for testing) — ask the user to sign in with browser.handoff {message: \"Sign "
            "in, then press Done\"}");

  // Release hands the tab back; closing forgets it as the agents' tab.
  EXPECT_EQ(run({{"action", "release"}, {"tab", t1}}).value(), (Json{{"released", t1}}));
  EXPECT_EQ(area_.engine->tab_info(t1)->agent.last, "Handed back to you");
  EXPECT_FALSE(area_.engine->tab_info(t1)->agent.active);
  EXPECT_EQ(run({{"action", "close"}, {"tab", t1}}).value(), (Json{{"tab", t1}, {"result", {{"closed", t1}}}}));
  EXPECT_EQ(run({{"action", "snapshot"}}).value()["tab"], t2);
}

TEST_F(AgentDispatcher, StateWaitsAndTheAgentsMarkOnATab) {
  settings_ = {{"browser", {{"revealOnAgent", true}}}};
  auto t1 = open("http://127.0.0.1:9/a.html");
  {
    auto guard = area_.state->lock();
    auto& table = area_.state->stores().downloads;
    for (auto [tab, state] :
         {std::pair{t1, "confirm"}, {t1, "downloading"}, {t1, "done"}, {t1, "failed"}, {"bt9", "downloading"}}) {
      push_download(table, DownloadRecord{.id = fmt::format("d{}", table.records.size()), .tab = tab, .state = state});
    }
  }
  auto state = run({{"action", "state"}, {"tab", t1}}).value()["result"];
  EXPECT_EQ(state["url"], "http://127.0.0.1:9/a.html");
  EXPECT_EQ(state["pendingDownloads"], 2);
  EXPECT_TRUE(state["zoomPercent"].is_number_float());
  EXPECT_EQ(state["zoomPercent"], 100.0);
  EXPECT_EQ(state["popups"], Json::array());
  EXPECT_EQ(state["agent"], (Json{{"active", true}, {"paused", false}, {"handoff", nullptr}}));
  EXPECT_EQ(state["capabilities"], agent_capabilities());
  EXPECT_EQ(state["capabilities"].size(), 5u);
  // A host with trusted input says so: agents that read the capabilities choose it.
  auto trusted = agent_capabilities({.snapshots = true, .native_input = true, .frames = true});
  EXPECT_EQ(
      trusted,
      (Json{{"frames", true}, {"isolatedWorld", true}, {"nativeInput", true}, {"popups", true}, {"screenshot", true}}));
  EXPECT_FALSE(state.contains("dialog"));
  EXPECT_FALSE(state.contains("loadError"));

  // The address wait decides without the page; one poll runs even with no time to wait.
  auto waited = run({{"action", "wait"}, {"tab", t1}, {"url", "a.html"}, {"selector", "#x"}, {"timeoutMs", 0u}});
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ((*waited)["result"], (Json{{"ok", true}, {"url", "http://127.0.0.1:9/a.html"}}));
  EXPECT_EQ(run({{"action", "wait"}, {"tab", t1}, {"url", "A.html"}, {"timeoutMs", 0u}}).error(),
            "timed out waiting for URL to contain “A.html” (now http://127.0.0.1:9/a.html)");

  // Pop-ups, dialogs and downloads: only a download new since the wait began counts.
  EXPECT_EQ(
      run({{"action", "wait"}, {"tab", t1}, {"popup", false}, {"dialog", true}, {"download", true}, {"timeoutMs", 0u}})
          .error(),
      "timed out waiting for a pop-up or a dialog or a download after 0 ms");
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    auto guard = area_.state->lock();
    push_download(
        area_.state->stores().downloads,
        DownloadRecord{
            .id = "dnew", .tab = t1, .url = "http://127.0.0.1:9/f.zip", .name = "f.zip", .state = "downloading"});
  });
  auto came = run({{"action", "wait"}, {"tab", t1}, {"download", true}, {"timeoutMs", 20000u}});
  later.get();
  ASSERT_TRUE(came) << came.error();
  EXPECT_EQ(came->at("result")["download"]["id"], "dnew");

  // Only the first step in a tab reveals it; "first" comes back once the agent let the tab go.
  auto opens = events_->opens();
  ASSERT_GE(opens.size(), 3u);
  EXPECT_EQ(opens[0]["first"], true);
  EXPECT_EQ(opens[0]["reveal"], true);
  EXPECT_EQ(opens[0]["tab"]["id"], t1);
  EXPECT_EQ(opens[1]["first"], false);
  EXPECT_EQ(opens[1]["reveal"], false);
  EXPECT_EQ(opens[1]["select"], false);
  EXPECT_EQ(opens[1]["agent"], true);
  EXPECT_TRUE(run({{"action", "release"}, {"tab", t1}}));
  EXPECT_TRUE(run({{"action", "select"}, {"tab", t1}}));
  EXPECT_EQ(events_->opens().back()["first"], true);
  EXPECT_EQ(area_.engine->tab_info(t1)->agent.last, "Show tab");
}

TEST_F(AgentDispatcher, PageWaitsNameTheirConditionAndOutlastANavigation) {
  auto tab = open("http://127.0.0.1:9/a.html");
  struct Case {
    Json args;
    std::string what;
  };
  for (const auto& c :
       {Case{{{"text", "Sent"}, {"selector", "#x"}}, "Sent"}, Case{{{"selector", "#x"}}, "#x"},
        Case{{{"gone", ".spinner"}}, ".spinner to go"}, Case{{{"state", "checked"}}, "the element to be checked"},
        Case{{{"stable", 500}}, "no change for 500 ms"}, Case{Json::object(), "load"}}) {
    Json action = c.args;
    action["action"] = "wait";
    action["timeoutMs"] = 0;
    EXPECT_EQ(run(action).error(), "timed out waiting for " + c.what + " after 0 ms");
  }
  host_.TEST_hold_answers(true);
  auto pending = std::async(std::launch::async, [&] {
    return run({{"action", "wait"}, {"text", "Sent"}, {"timeoutMs", 1500}});
  });
  while (!std::ranges::any_of(host_.calls(),
                              [](const std::string& c) { return c.find("\"wait\"") != std::string::npos; })) {
    std::this_thread::sleep_for(5ms);
  }
  loop_.sync([&] { host_.TEST_page_navigates(tab, "http://127.0.0.1:9/sent.html"); });
  host_.TEST_hold_answers(false);
  EXPECT_EQ(pending.get().error(), "timed out waiting for Sent after 1500 ms");
}

TEST_F(AgentDispatcher, SharingHidesAndRefusesSignedInSessions) {
  auto t1 = open("http://127.0.0.1:9/a.html");
  settings_ = {{"browser", {{"notSharedWithAgents", {"default"}}}}};
  auto tabs = run({{"action", "tabs"}}).value()["tabs"];
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0]["url"], kHiddenSessionText);
  EXPECT_EQ(tabs[0]["title"], kHiddenSessionText);
  EXPECT_EQ(tabs[0]["id"], t1);
  std::string refusal =
      "the user does not share the signed-in profile “Default” with agents — use a clean or guest "
      "tab ({\"kind\":\"clean\"}), or ask them to share it in Settings › Browser › Agents";
  EXPECT_EQ(run({{"action", "snapshot"}}).error(), refusal);
  EXPECT_EQ(run({{"action", "open"}, {"url", "http://127.0.0.1:9/b.html"}}).error(), refusal);
  EXPECT_EQ(run({{"action", "open"}, {"url", "x"}, {"profile", "work"}}).error(),
            "no browser profile “work” — list them with browser.profiles");
  EXPECT_TRUE(run({{"action", "open"}, {"url", "http://127.0.0.1:9/c.html"}, {"session", {{"kind", "clean"}}}}));
  settings_ = {{"browser", {{"shareWithAgents", false}}}};
  EXPECT_FALSE(is_session_shared_with_agents(settings_, SessionSpec::app("mail")));
  EXPECT_TRUE(is_session_shared_with_agents(settings_, SessionSpec::window("main")));
  EXPECT_EQ(run({{"action", "profiles"}}).value()["sessions"], Json({"profile", "project", "window", "clean"}));
}

// The window's gate asks which named sessions agents may use: a profile the user keeps to themselves is refused
// by session, by id, and as the sign-in a web app would copy; a tab's session as the tab's; others pass.
TEST_F(AgentDispatcher, TheReachCheckRefusesSessionsTheUserDoesNotShare) {
  auto t1 = open("http://127.0.0.1:9/a.html");
  settings_ = {{"browser", {{"notSharedWithAgents", {"default"}}}}};
  const Json items = Json::array({Json{{"session", {{"kind", "profile"}, {"id", "default"}}}},
                                  Json{{"profile", "default"}}, Json{{"session", {{"profile", "default"}}}},
                                  Json{{"session", {{"tab", t1}}}}, Json{{"session", {{"kind", "clean"}}}},
                                  Json{{"profile", "work"}}, Json{{"session", "not a session"}}});
  auto verdicts = agent_sessions_reach(area_, items).value();
  ASSERT_EQ(verdicts.size(), items.size());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(verdicts[i].dump().find("does not share the signed-in profile"), std::string::npos) << items[i];
  }
  EXPECT_EQ(verdicts[4], nullptr);
  EXPECT_EQ(verdicts[5], "no browser profile “work” — list them with browser.profiles");
  EXPECT_EQ(verdicts[6], nullptr) << "an item it cannot read is the action's own reader's to refuse";
  settings_ = Json::object();
  EXPECT_EQ(agent_sessions_reach(area_, Json::array({Json{{"profile", "default"}}})).value(), Json::array({nullptr}));
}

// The interface's question "which tab and session would this act on" is answered as the dispatcher acts.
TEST_F(AgentDispatcher, TheTargetIsReadAsTheDispatcherReadsIt) {
  auto t1 = open("http://127.0.0.1:9/a.html");
  auto target = [&](Json action) { return agent_action_target(area_, action).value(); };
  for (const std::string& id : {t1 + ".popup", t1 + ".popupX", t1 + ".popup-1", t1 + ".popup+"}) {
    EXPECT_EQ(run({{"action", "click"}, {"tab", id}, {"ref", "e1"}}).error(),
              "no tab " + id + " — list them with browser.tabs");
    auto answer = target({{"action", "click"}, {"tab", id}, {"ref", "e1"}});
    EXPECT_EQ(answer["tab"], nullptr) << id << " " << answer.dump();
    EXPECT_EQ(answer["session"], nullptr) << id;
  }
  auto popup = target({{"action", "click"}, {"tab", t1 + ".popup+4"}, {"ref", "e1"}});
  EXPECT_EQ(popup["tab"], t1) << popup.dump();
  EXPECT_EQ(popup["session"], target({{"action", "click"}, {"tab", t1}})["session"]);

  settings_ = {{"browser", {{"notSharedWithAgents", {"default"}}}}};
  auto history = target({{"action", "history"}, {"profile", ""}});
  EXPECT_EQ(history["profile"], "default") << history.dump();
  EXPECT_EQ(history["profileName"], "Default");
  EXPECT_EQ(history["needsConsent"], true);

  auto hooks = AppTabHooks{};
  hooks.sharing_label = [](const std::string& app) { return std::pair{"app:" + app, "Mail (" + app + ")"}; };
  area_.engine->set_app_hooks(std::move(hooks));
  auto app =
      target({{"action", "open"}, {"url", "https://mail.example/"}, {"session", {{"kind", "app"}, {"id", "mail"}}}});
  EXPECT_EQ(app["profile"], "app:mail") << app.dump();
  EXPECT_EQ(app["profileName"], "Mail (mail)");
  EXPECT_EQ(app["needsConsent"], false);
}

// The in-process road checks arguments as the relay does (tests/ui/registry.test.mjs runs the same cases): each
// case is refused with its argument's text, or reaches the action, which here finds no such tab.
TEST_F(AgentDispatcher, ArgumentsAreCheckedAsOnEveryOtherRoad) {
  std::ifstream in(Q7_TEST_DATA_DIR "/argument_cases.json");
  auto cases = Json::parse(in);
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    Json request = c["args"];
    request["action"] = c["action"];
    auto answer = run(request);
    std::string prefix = "browser." + c["action"].get<std::string>() + ": ";
    std::string error = answer ? "" : answer.error();
    if (c["refused"].is_null()) {
      EXPECT_FALSE(error.starts_with(prefix)) << request.dump() << " " << error;
    } else {
      EXPECT_TRUE(error.starts_with(prefix + c["refused"].get<std::string>())) << request.dump() << " " << error;
    }
  }
  // The array form is left to the record reader.
  EXPECT_TRUE(run(Json::array({"tabs"})).has_value());
  // A negative count is refused by its name before the record reader sees it.
  EXPECT_EQ(run(Json{{"action", "console"}, {"tab", "bt-none"}, {"limit", -1}}).error(),
            "browser.console: `limit` must be 0 or more (got -1)");
}

// Frames of another site keep their numbers while their document lives; numbers are never given twice.

}  // namespace
}  // namespace q7::browser
