// Agent action records and the dispatcher's frame over the recording tab host: target resolution, guards,
// step notes, the texts of refusals, and what reaches the page.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "browser/agent.h"
#include "browser/devtools.h"
#include "browser/dialogs.h"
#include "browser/downloads.h"
#include "browser/emulation.h"
#include "browser/frame_table.h"
#include "shell/fake_tab_host.h"
#include "support/test_env.h"
#include "support/main_loop.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_error(std::string_view text) {
  auto action = action_from_value(Json::parse(text));
  return action ? "" : action.error();
}

TEST(AgentActions, RecordsReadStrictly) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"action":"select"})", ""},
      {R"({"action":"select","tab":null,"Tab":5})", ""},
      {R"({"action":"select","tab":7})", "invalid type: integer `7`, expected a string"},
      {R"({"action":"select","tab":{}})", "invalid type: map, expected a string"},
      {R"({"action":"navigate","x":1})", "missing field `url`"},
      {R"(["navigate"])", "invalid length 0, expected struct variant Action::Navigate with 2 elements"},
      {R"(["navigate","t1"])", "invalid length 1, expected struct variant Action::Navigate with 2 elements"},
      {R"(["select","t1","t2"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["tabs",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"action":"tabs","anything":1})", ""},
      {R"(["close","t1"])", ""},
      {R"(["close"])", "invalid length 0, expected struct variant Action::Close with 2 elements"},
      {R"({"action":"close","place":{"index":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"action":"close","place":{"pinned":null}})", "invalid type: unit value, expected a boolean"},
      {R"({"action":"close","place":[false,null,null,null,null,1]})", "invalid length 6, expected 5 elements in sequence"},
      {R"({"action":"close","place":{}})", ""},
      {R"({"action":"reload","hard":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"action":"keepAwake","on":null})", "invalid type: unit value, expected a boolean"},
      {R"({"action":"open","url":null})", "invalid type: unit value, expected a string"},
      {R"({"action":"open","url":"x","session":"clean"})",
       "invalid type: string \"clean\", expected internally tagged enum SessionSpec"},
      {R"({"action":"open","url":"x","session":{"kind":2,"label":"main"}})", ""},
      {R"({"action":"click","clickCount":300})", "invalid value: integer `300`, expected u8"},
      {R"({"action":"click","clickCount":1.5})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"action":"type","ref":"e1","value":3})", "invalid type: integer `3`, expected a string"},
      {R"({"action":"type","value":"","submit":{"x":1}})", ""},
      {R"({"action":"check","ref":"e1"})", "missing field `checked`"},
      // Two bad members: the one whose key sorts first.
      {R"({"action":"click","double":1,"button":2})", "invalid type: integer `2`, expected a string"},
      {R"({"nope":1})", "missing field `action`"},
      {R"("tabs")", "invalid type: string \"tabs\", expected internally tagged enum Action"},
      {R"({"action":75})", "invalid value: integer `75`, expected variant index 0 <= i < 75"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
  EXPECT_TRUE(read_error(R"({"action":"clik"})").starts_with("unknown variant `clik`, expected one of `tabs`, `memory`, `profiles`, `open`, "));
  EXPECT_TRUE(read_error(R"({"action":"clik"})").ends_with("`blocking`, `blockingSite`"));
  EXPECT_EQ(agent_action_names().size(), 75u);
  auto click = action_from_value(Json::parse(R"({"action":15,"ref":"e3","double":true})")).value();
  EXPECT_EQ(click.name, "click");
  EXPECT_EQ(click.text("ref"), "e3");
  EXPECT_TRUE(click.value("button").is_null());

  // Numbers built in code are signed even when not negative: they read as the same unsigned numbers.
  auto wait = action_from_value(Json{{"action", "wait"}, {"timeoutMs", int64_t{1000}}, {"networkIdle", 0}});
  ASSERT_TRUE(wait) << wait.error();
  EXPECT_EQ(wait->unsigned_number("timeoutMs"), 1000u);
  EXPECT_EQ(wait->unsigned_number("networkIdle"), 0u);
  EXPECT_EQ(action_from_value(Json{{"action", "wait"}, {"timeoutMs", int64_t{-1}}}).error(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(action_from_value(Json{{"action", "click"}, {"clickCount", 256}}).error(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(action_from_value(Json{{"action", int64_t{15}}, {"ref", "e3"}})->name, "click");
  EXPECT_EQ(action_from_value(Json{{"action", int64_t{-1}}}).error(),
            "invalid value: integer `-1`, expected variant index 0 <= i < 75");
}

TEST(AgentActions, ClassesStepsModesAndRefs) {
  auto read = [](const char* text) { return action_from_value(Json::parse(text)).value(); };
  EXPECT_TRUE(is_find_bar(read(R"({"action":"find"})")));
  EXPECT_FALSE(is_find_bar(read(R"({"action":"find","query":"Send"})")));
  EXPECT_TRUE(action_allowed_on_popup(read(R"({"action":"wait","selector":"p"})")));
  EXPECT_FALSE(action_allowed_on_popup(read(R"({"action":"wait","url":"x"})")));
  EXPECT_FALSE(action_allowed_on_popup(read(R"({"action":"navigate","url":"x"})")));
  EXPECT_FALSE(action_is_acting(read(R"({"action":"snapshot"})")));
  EXPECT_FALSE(action_is_acting(read(R"({"action":"storage","op":"get"})")));
  EXPECT_TRUE(action_is_acting(read(R"({"action":"storage","op":"set"})")));
  EXPECT_FALSE(action_is_acting(read(R"({"action":"emulate"})")));
  EXPECT_TRUE(action_is_acting(read(R"({"action":"emulate","offline":true})")));
  EXPECT_TRUE(action_blocked_by_dialog(read(R"({"action":"savePage","format":"html"})")));
  EXPECT_FALSE(action_blocked_by_dialog(read(R"({"action":"wait","selector":"p","dialog":true})")));

  EXPECT_EQ(describe_agent_step(read(R"({"action":"type","ref":"e4","value":"héllo"})")), "Type 5 characters into e4");
  EXPECT_EQ(describe_agent_step(read(R"({"action":"click","role":"button","name":"Send","selector":"b"})")), "Click “Send” (button)");
  EXPECT_EQ(describe_agent_step(read(R"({"action":"click","role":"button"})")), "Click the button");
  EXPECT_EQ(describe_agent_step(read(R"({"action":"click","role":"button","selector":"#b"})")), "Click #b");
  EXPECT_EQ(describe_agent_step(read(R"({"action":"hover","text":"Sign in","ref":"e2"})")), "Hover “Sign in”");
  EXPECT_EQ(describe_agent_step(read(R"({"action":"wait","networkIdle":500})")), "Wait for the network to go quiet");
  EXPECT_EQ(describe_agent_step(read(R"({"action":"wait"})")), "Wait for load");
  EXPECT_EQ(describe_agent_step(read(R"({"action":"tabs"})")), std::nullopt);
  const std::pair<const char*, const char*> labels[] = {
      {R"({"action":"check","checked":false})", "Uncheck"},
      {R"({"action":"fill","fields":[{"ref":"e1"}]})", "Fill 1 field"},
      {R"({"action":"fill","fields":[]})", "Fill 0 fields"},
      {R"({"action":"click","at":{"x":10.6,"y":20}})", "Click at (11, 20)"},
      {R"({"action":"click","at":{"x":10.6,"y":20},"ref":"e5"})", "Click e5"},
      {R"({"action":"click","role":"button","name":"Sign in","text":"Go"})", "Click “Go”"},
      {R"({"action":"type","role":"textbox","name":"Name","value":"ab"})", "Type 2 characters into "},
      {R"({"action":"mute","camera":false,"microphone":true})", "Unmute the camera, Mute the microphone"},
      {R"({"action":"emulate","deviceScaleFactor":0})", "Emulate the screen's pixel ratio"},
      {R"({"action":"emulate","offline":false,"deviceScaleFactor":1.5})", "Emulate online, pixel ratio 1.5"},
      {R"({"action":"viewport","zoomPercent":124.6})", "Zoom to 125%"},
      {R"({"action":"reload","hard":true})", "Hard reload"},
      {R"({"action":"find"})", "Clear find"},
      {R"({"action":"press","keys":["ArrowDown","Enter"]})", "Press ArrowDown, Enter"},
      {R"({"action":"upload","files":["/a"]})", "Give the page 1 file"},
      {R"({"action":"wait","url":"x","request":"y"})", "Wait for URL x"},
      {R"({"action":"wait","popup":false})", "Wait for a pop-up"},
      {R"({"action":"handoff","message":"  Sign\n in  please "})", "Asks you: Sign in please"},
      {R"({"action":"cookies","op":"delete","httpOnly":true,"name":"sid"})", "Cookies: delete HttpOnly sid"},
      {R"({"action":"dialog","accept":true,"files":["/a","/b"]})", "Choose 2 files for the page"},
      {R"({"action":"dialog","accept":true,"username":"u"})", "Sign in to the page's site"},
      {R"({"action":"screenshot","selector":"#x"})", "Take a screenshot of #x"},
      {R"({"action":"close"})", "Close tab"},
  };
  for (const auto& [json, label] : labels) EXPECT_EQ(describe_agent_step(read(json)), label) << json;
  for (const char* none : {R"({"action":"mute"})", R"({"action":"emulate"})", R"({"action":"viewport"})",
                           R"({"action":"find","query":"Go"})", R"({"action":"state"})"}) {
    EXPECT_EQ(describe_agent_step(read(none)), std::nullopt) << none;
  }

  EXPECT_TRUE(parse_input_mode(std::nullopt));
  EXPECT_TRUE(parse_input_mode("dom"));
  EXPECT_EQ(parse_input_mode("native").error(), native_input_refusal());
  EXPECT_EQ(parse_input_mode("mouse").error(), "input must be auto, native or dom (got “mouse”)");
  EXPECT_EQ(parse_type_mode("paste").error(), native_input_refusal());
  EXPECT_EQ(parse_type_mode("Auto").error(), "mode must be auto, keys, insert, paste or dom (got “Auto”)");

  EXPECT_EQ(parse_agent_ref("e12"), (AgentRef{std::nullopt, 12}));
  EXPECT_EQ(parse_agent_ref("f2e3"), (AgentRef{2, 3}));
  EXPECT_EQ(parse_agent_ref("f2"), (AgentRef{2, std::nullopt}));
  for (const char* bad : {"e", "e1234567890", "x1", "e1x", "f", ""}) EXPECT_FALSE(parse_agent_ref(bad)) << bad;
  Json args = {{"ref", "f2e3"}};
  EXPECT_EQ(frame_of_action_args(args).value(), 2u);
  EXPECT_EQ(args["ref"], "e3");
  Json mixed = {{"ref", "e1"}, {"from", {{"ref", "f2e3"}}}};
  EXPECT_EQ(frame_of_action_args(mixed).error(), "these refs are in different frames — one call acts in one frame");
  Json bad = {{"scope", "main"}};
  EXPECT_EQ(frame_of_action_args(bad).error(),
            "main is not a ref (refs look like e12, or f2e3 inside frame f2) — take one from browser.snapshot or browser.find");
  EXPECT_EQ(prefix_frame_refs_in_value(Json{{"a", "button [e7] near e12"}, {"b", {"type"}}}, 2),
            (Json{{"a", "button [f2e7] near f2e12"}, {"b", {"type"}}}));

  EXPECT_EQ(parse_element_target(Json{{"name", "x"}}), std::nullopt);
  EXPECT_EQ(parse_element_target(Json{{"role", "button"}, {"name", "Go"}, {"x", 1}, {"ref", nullptr}}),
            (Json{{"role", "button"}, {"name", "Go"}}));
  EXPECT_EQ(value_as_text(Json(42)), "42");
  EXPECT_EQ(value_as_text(Json()), "");
  EXPECT_EQ(fill_step_for_field("checkbox", Json{{"ref", "e1"}, {"value", "Yes"}}).value(),
            (std::pair<std::string, Json>{"check", {{"ref", "e1"}, {"checked", true}}}));
  EXPECT_EQ(fill_step_for_field("select", Json{{"ref", "e1"}, {"value", 3}}).value().second["values"], Json({"3"}));
  EXPECT_EQ(fill_step_for_field("file", Json::object()).error(), "a file field takes files: browser.upload {ref, files: [absolute paths]}");
  EXPECT_EQ(fill_step_for_field("date", Json::object()).error(), "cannot fill a field of kind date");
}

using test::MainLoop;

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view name, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    if (name == "browser:open") opens_.push_back(Json::parse(payload.dump()));
  }
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
  std::vector<Json> opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }

 private:
  std::mutex mutex_;
  std::vector<Json> opens_;  // "browser:open" payloads, in order
};

class AgentDispatcher : public ::testing::Test {
 protected:
  AgentDispatcher()
      : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [](std::string_view w) { return w == "main"; }) {
    EngineOptions engine{.post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); },
                         .events = events_,
                         .settings = [this] { return settings_; },
                         .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
                         .cache_dir = base_ / "cache"};
    area_ = make_browser_area(
        host_, {{[this]() -> std::expected<fs::path, std::string> { return base_.path(); }, {"q7app://app"}}, engine});
    loop_.sync([this] { host_.set_sink(area_.engine.get()); });
  }
  ~AgentDispatcher() override {
    loop_.sync([this] { host_.set_sink(nullptr); });
  }
  std::expected<Json, std::string> run(const Json& request, std::optional<std::string> by = std::nullopt) {
    return run_agent_action(area_, request, by);
  }
  std::string open(const std::string& url, Json extra = Json::object()) {
    extra["action"] = "open";
    extra["url"] = url;
    auto opened = run(extra);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? (*opened)["tab"].get<std::string>() : "";
  }

  test::TempDir base_;
  std::shared_ptr<NoEvents> events_ = std::make_shared<NoEvents>();
  MainLoop loop_;
  Json settings_ = Json::object();
  FakeTabHost host_;
  BrowserArea area_;
};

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

  // passwordOk comes from the tab's session only.
  auto typed = [&](const std::string& tab) {
    return run({{"action", "type"}, {"tab", tab}, {"ref", "e2"}, {"value", "x"}, {"passwordOk", true}})
        .value()["result"]["args"]["args"];
  };
  EXPECT_EQ(typed(t1)["passwordOk"], false);
  EXPECT_EQ(typed(t2)["passwordOk"], true);

  // Refusals before the page.
  EXPECT_EQ(run({{"action", "click"}, {"input", "native"}}).error(), native_input_refusal());
  EXPECT_EQ(run({{"action", "type"}, {"value", "x"}, {"mode", "keys"}}).error(), native_input_refusal());
  EXPECT_EQ(run({{"action", "press"}}).error(), R"(pass key ("Enter", "Meta+Enter") or keys (["ArrowDown", "Enter"]))");
  EXPECT_EQ(run({{"action", "click"}, {"tab", t1}, {"ref", "f2e1"}}).error(), "frame f2 is gone — take a new snapshot");
  EXPECT_EQ(area_.engine->tab_info(t1)->agent.last, "✕ frame f2 is gone — take a new snapshot");
  EXPECT_EQ(run({{"action", "snapshot"}, {"tab", "bt0000"}}).error(), "no tab bt0000 — list them with browser.tabs");
  EXPECT_EQ(run({{"action", "navigate"}, {"tab", t1 + ".popup+2"}, {"url", "x"}}).error(),
            "pop-up " + t1 + ".popup2 takes page actions only (snapshot, click, hover, type, press, selectOption, "
            "check, scroll, wait for selector / text, eval, links, close) — pass its tab " + t1 + " for the rest");
  EXPECT_EQ(run({{"action", "click"}, {"tab", t1 + ".popup-2"}}).error(), "no tab " + t1 + ".popup-2 — list them with browser.tabs");
  EXPECT_EQ(run({{"action", "cookies"}, {"tab", t1}}).error(), read_cookies_refusal(area_.engine->tab_info(t1)->url));
  // Reading actions: the zoom's range, the audit's impact word before its refusal, and only the tree's own
  // arguments reach the page.
  EXPECT_EQ(run({{"action", "viewport"}, {"tab", t1}, {"zoomPercent", 24.9}}).error(), "zoomPercent must be 25–500 (got 24.9)");
  EXPECT_EQ(run({{"action", "viewport"}, {"tab", t1}, {"zoomPercent", 501}}).error(), "zoomPercent must be 25–500 (got 501)");
  EXPECT_EQ(run({{"action", "viewport"}, {"tab", t1}, {"zoomPercent", 500}}).value()["result"].dump(), R"({"zoomPercent":500.0})");
  EXPECT_EQ(run({{"action", "viewport"}, {"tab", t1}}).value()["result"]["zoomPercent"], 500.0);
  EXPECT_EQ(area_.engine->tab_info(t1)->agent.last, "Zoom to 500%");
  EXPECT_EQ(run({{"action", "audit"}, {"tab", t1}, {"impact", "high"}}).error(),
            "impact is minor, moderate, serious or critical (got “high”)");
  EXPECT_EQ(run({{"action", "audit"}, {"tab", t1}, {"impact", "SERIOUS"}}).error(), kAuditRefusal);
  EXPECT_EQ(run({{"action", "accessibility"}, {"tab", t1}, {"text", "Go"}, {"role", "button"}, {"maxNodes", 100}})
                .value()["result"]["args"],
            (Json{{"op", "accessibility"}, {"args", {{"ref", nullptr}, {"selector", nullptr}, {"maxNodes", 100}, {"all", nullptr}}}}));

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
    for (auto [tab, state] : {std::pair{t1, "confirm"}, {t1, "downloading"}, {t1, "done"}, {t1, "failed"}, {"bt9", "downloading"}}) {
      push_download(table, DownloadRecord{.id = "d" + std::to_string(table.records.size()), .tab = tab, .state = state});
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
  EXPECT_FALSE(state.contains("dialog"));
  EXPECT_FALSE(state.contains("loadError"));

  // The address wait decides without the page; one poll runs even with no time to wait.
  auto waited = run({{"action", "wait"}, {"tab", t1}, {"url", "a.html"}, {"selector", "#x"}, {"timeoutMs", 0u}});
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ((*waited)["result"], (Json{{"ok", true}, {"url", "http://127.0.0.1:9/a.html"}}));
  EXPECT_EQ(run({{"action", "wait"}, {"tab", t1}, {"url", "A.html"}, {"timeoutMs", 0u}}).error(),
            "timed out waiting for URL to contain “A.html” (now http://127.0.0.1:9/a.html)");

  // Pop-ups, dialogs and downloads: only a download new since the wait began counts.
  EXPECT_EQ(run({{"action", "wait"}, {"tab", t1}, {"popup", false}, {"dialog", true}, {"download", true}, {"timeoutMs", 0u}}).error(),
            "timed out waiting for a pop-up or a dialog or a download after 0 ms");
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    auto guard = area_.state->lock();
    push_download(area_.state->stores().downloads, DownloadRecord{.id = "dnew", .tab = t1, .url = "http://127.0.0.1:9/f.zip",
                                                                  .name = "f.zip", .state = "downloading"});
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

TEST(AgentWait, AddressAndQuietNetworkPolls) {
  using namespace std::chrono_literals;
  int polls = 0;
  auto quiet = [&]() -> std::optional<TabWaitGlance> {
    ++polls;
    return TabWaitGlance{"http://h/checkout", 0};
  };
  // A quiet window of 0 counts as 100 ms: never met in the first poll.
  EXPECT_TRUE(agent_wait_url_or_quiet({.network_idle_ms = 0, .timeout = 5s}, quiet, 20ms));
  EXPECT_GE(polls, 2);
  polls = 0;
  EXPECT_TRUE(agent_wait_url_or_quiet({.url = "checkout", .timeout = 0ms}, quiet, 20ms));
  EXPECT_EQ(polls, 1);
  auto busy = [&]() -> std::optional<TabWaitGlance> { return TabWaitGlance{"http://h/checkout", 2}; };
  EXPECT_EQ(agent_wait_url_or_quiet({.url = "checkout", .network_idle_ms = 500, .timeout = 50ms}, busy, 20ms).error(),
            "timed out waiting for the network to go quiet (2 requests in flight)");
  EXPECT_EQ(agent_wait_url_or_quiet({.network_idle_ms = 60000, .timeout = 50ms}, quiet, 20ms).error(),
            "timed out waiting for the network to go quiet (0 requests in flight)");
  int left = 2;
  auto closing = [&]() -> std::optional<TabWaitGlance> {
    if (left-- == 0) return std::nullopt;
    return TabWaitGlance{"http://h/", 0};
  };
  EXPECT_EQ(agent_wait_url_or_quiet({.url = "x", .timeout = 5s}, closing, 10ms).error(), "tab gone");
}

// A page-condition wait names what it waited for, and carries on through a navigation that cut a check short.
TEST_F(AgentDispatcher, PageWaitsNameTheirConditionAndOutlastANavigation) {
  auto tab = open("http://127.0.0.1:9/a.html");
  struct Case {
    Json args;
    std::string what;
  };
  for (const auto& c : {Case{{{"text", "Sent"}, {"selector", "#x"}}, "Sent"}, Case{{{"selector", "#x"}}, "#x"},
                        Case{{{"gone", ".spinner"}}, ".spinner to go"}, Case{{{"state", "checked"}}, "the element to be checked"},
                        Case{{{"stable", 500}}, "no change for 500 ms"}, Case{Json::object(), "load"}}) {
    Json action = c.args;
    action["action"] = "wait";
    action["timeoutMs"] = 0;
    EXPECT_EQ(run(action).error(), "timed out waiting for " + c.what + " after 0 ms");
  }
  host_.TEST_hold_answers(true);
  auto pending = std::async(std::launch::async, [&] { return run({{"action", "wait"}, {"text", "Sent"}, {"timeoutMs", 1500}}); });
  while (!std::ranges::any_of(host_.calls(), [](const std::string& c) { return c.find("\"wait\"") != std::string::npos; })) {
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
  std::string refusal = "the user does not share the signed-in profile “Default” with agents — use a clean or guest "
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

// Frames of another site keep their numbers while their document lives; numbers are never given twice.
TEST(AgentFrameTable, NumbersStayWithTheirFramesAndDocuments) {
  TabFrames frames;
  auto answer = [](std::string doc, std::vector<std::string> refs) {
    Json list = Json::array();
    for (const auto& ref : refs) list.push_back({{"ref", ref}, {"probe", "p" + ref}, {"src", "https://ad/" + ref}});
    list.push_back({{"ref", "e99"}});                // no probe: not a frame the page can name
    list.push_back({{"probe", "x"}, {"ref", 7}});     // no text ref
    return Json{{"doc", std::move(doc)}, {"frames", std::move(list)}};
  };
  auto first = record_frames_of_answer(frames, std::nullopt, answer("d1", {"e4", "e9"}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].number, 1u);
  EXPECT_EQ(first[1].number, 2u);
  EXPECT_EQ(first[1].probe, "pe9");
  // The same document again: the same numbers; a frame seen first now takes the next one.
  auto again = record_frames_of_answer(frames, std::nullopt, answer("d1", {"e9", "e12"}));
  EXPECT_EQ(again[0].number, 2u);
  EXPECT_EQ(again[1].number, 3u);
  EXPECT_TRUE(tab_frame_known(frames, 1));
  // A frame inside frame 3 is told apart from the page's own e4 by its parent.
  EXPECT_EQ(upsert_tab_frame(frames, 3u, "e4", "q", ""), 4u);
  // A new document forgets the frames, not the counter.
  auto next = record_frames_of_answer(frames, std::nullopt, answer("d2", {"e4"}));
  EXPECT_EQ(next[0].number, 5u);
  EXPECT_FALSE(tab_frame_known(frames, 1));
  // At most 64 frames: the oldest goes.
  for (int i = 0; i < 64; ++i) upsert_tab_frame(frames, std::nullopt, "e" + std::to_string(100 + i), "p", "");
  EXPECT_EQ(frames.frames.size(), kMaxTabFrames);
  EXPECT_FALSE(tab_frame_known(frames, 5));
  EXPECT_TRUE(tab_frame_known(frames, 69));
}

// The tab listing's details, for a tab of a shared profile and of one the user keeps from agents.
TEST(AgentTabsListing, PrivateDetailsFollowSharing) {
  TabInfo tab{.id = "bt00000000000001", .window = "main", .session = SessionSpec::profile("work"), .url = "https://bank/",
              .title = "Bank", .zoom = 1.256, .load_error = "net::ERR_TIMED_OUT",
              .dialog = PageDialog{.id = 1, .kind = PageDialogKind::kPrompt, .message = "PIN?", .origin = "https://bank"},
              .emulation = Emulation{.offline = true}, .passkey = PasskeyNotice{.origin = "https://bank", .op = "create"}};
  TabInfo asleep{.id = "bt00000000000002", .window = "main", .session = SessionSpec::clean(), .asleep = true,
                 .emulation = Emulation{}, .passkey = PasskeyNotice{.origin = "https://x", .op = "get"}};
  MemoryReport memory{.tabs = {{.id = tab.id, .footprint = 3 * 1048576 + 524288, .why = "playing audio"},
                               {.id = asleep.id, .footprint = 1048576, .why = "pinned"}}};
  std::string note = "the page asked to add a passkey; this q7 build cannot use passkeys or security keys (the Linux web "
                     "engine offers none to pages). Choose another sign-in method on the page, or hand the step to the "
                     "user (browser.handoff)";
  struct Case {
    Json settings;
    bool shared;
  };
  for (const auto& c : {Case{Json::object(), true}, Case{{{"browser", {{"notSharedWithAgents", {"work"}}}}}, false}}) {
    auto listed = tabs_to_agent_values({tab, asleep}, c.settings, memory);
    const auto& v = listed[0];
    EXPECT_EQ(v["zoomPercent"].dump(), "126.0");
    EXPECT_EQ(v["emulation"], describe_emulation(*tab.emulation));
    EXPECT_EQ(v["memoryMb"], 4);
    EXPECT_EQ(v["keptAwake"], "playing audio");
    if (c.shared) {
      EXPECT_EQ(v["loadError"], "net::ERR_TIMED_OUT");
      EXPECT_EQ(v["dialog"], describe_page_dialog(*tab.dialog));
      EXPECT_EQ(v["passkey"], (Json{{"op", "create"}, {"note", note}, {"origin", "https://bank"}}));
    } else {
      EXPECT_EQ(v["url"], kHiddenSessionText);
      EXPECT_FALSE(v.contains("loadError")) << v.dump();
      EXPECT_EQ(v["dialog"], (Json{{"kind", "prompt"}}));
      EXPECT_EQ(v["passkey"], (Json{{"op", "create"}, {"note", note}}));
    }
    // An empty emulation is not shown; a sleeping tab has no memory figures.
    const auto& s = listed[1];
    EXPECT_FALSE(s.contains("emulation") || s.contains("memoryMb") || s.contains("keptAwake")) << s.dump();
    EXPECT_TRUE(s["passkey"]["note"].get<std::string>().starts_with("the page asked to sign in with a passkey or security key; "));
  }
}

TEST(AgentHandoff, MessagesAreNormalizedAndCut) {
  EXPECT_EQ(normalize_handoff_message("  Sign\n in \t then   press Done \n").value(), "Sign in then press Done");
  EXPECT_EQ(normalize_handoff_message(" \n\u00a0 ").error(),
            "message: say what the user should do (e.g. “Sign in with your security key, then press Done”)");
  std::string exact(300, 'a'), over(301, 'a');
  EXPECT_EQ(normalize_handoff_message(exact).value(), exact);
  EXPECT_EQ(normalize_handoff_message(over).value(), exact + "…");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "é";
  EXPECT_EQ(normalize_handoff_message(wide).value(), wide);
  EXPECT_EQ(normalize_handoff_message(wide + " x").value(), wide + "…");
}

TEST_F(AgentDispatcher, HandoffWaitsForTheUserAndTakeOverStopsActions) {
  auto t1 = open("http://127.0.0.1:9/a.html");
  auto& engine = *area_.engine;
  EXPECT_EQ(answer_agent_handoff(engine, t1, true).error(), "no hand-off is waiting on tab " + t1);
  EXPECT_EQ(answer_agent_handoff(engine, "bt0", true).error(), "no hand-off is waiting on tab bt0");

  auto wait_for_handoff = [&] {
    for (int i = 0; i < 2000 && !engine.tab_info(t1)->agent.handoff; ++i) std::this_thread::sleep_for(5ms);
  };
  // Done.
  auto waiting = std::async(std::launch::async, [&] {
    return run({{"action", "handoff"}, {"tab", t1}, {"message", "  Sign   in "}}, "Claude");
  });
  wait_for_handoff();
  EXPECT_EQ(engine.tab_info(t1)->agent.handoff, "Sign in");
  EXPECT_TRUE(answer_agent_handoff(engine, t1, true));
  auto done = waiting.get().value()["result"];
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(done["reason"], "the user pressed Done");
  EXPECT_EQ(done["page"]["url"], "http://127.0.0.1:9/a.html");
  EXPECT_FALSE(engine.tab_info(t1)->agent.handoff);
  EXPECT_EQ(engine.tab_info(t1)->agent.last, "You finished the step");

  // Taking over ends the hand-off; acting steps are then refused, reading ones still run.
  waiting = std::async(std::launch::async, [&] { return run({{"action", "handoff"}, {"tab", t1}, {"message", "Pay"}}); });
  wait_for_handoff();
  EXPECT_TRUE(set_agent_takeover(engine, t1, true));
  done = waiting.get().value()["result"];
  EXPECT_EQ(done, (Json{{"done", false}, {"reason", "the user took over the tab"},
                        {"page", {{"url", "http://127.0.0.1:9/a.html"}, {"title", "a"}}}}));
  EXPECT_EQ(engine.tab_info(t1)->agent.last, "Hand-off ended");
  EXPECT_EQ(run({{"action", "click"}, {"tab", t1}, {"ref", "e1"}}).error(),
            "the user took over this tab — ask them to hand it back (“Let agent continue”), or open a new tab");
  EXPECT_TRUE(run({{"action", "snapshot"}, {"tab", t1}}));
  // A tab already taken over keeps waiting when taken over again; dismissing ends it.
  waiting = std::async(std::launch::async, [&] { return run({{"action", "handoff"}, {"tab", t1}, {"message", "x"}}); });
  wait_for_handoff();
  EXPECT_TRUE(set_agent_takeover(engine, t1, true));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(answer_agent_handoff(engine, t1, false));
  EXPECT_EQ(waiting.get().value()["result"]["reason"], "the user dismissed it");
  EXPECT_TRUE(set_agent_takeover(engine, t1, false));
  EXPECT_EQ(engine.tab_info(t1)->agent.last, "Agent may continue");
  EXPECT_EQ(set_agent_takeover(engine, "bt0", false).error(), "no tab bt0");

  // Time-outs are held between 1 and 900 s; a closed tab ends the wait.
  auto timed = agent_handoff(engine, t1, "", "Sign in", 500, 20ms).value();
  EXPECT_EQ(timed["reason"], "no answer within 1 s");
  EXPECT_EQ(agent_handoff(engine, "bt0", "", "Sign in", std::nullopt, 20ms).value(),
            (Json{{"done", false}, {"reason", "the tab was closed"}}));
  EXPECT_EQ(run({{"action", "handoff"}, {"tab", t1}, {"message", " "}}).error(),
            "message: say what the user should do (e.g. “Sign in with your security key, then press Done”)");
}

TEST_F(AgentDispatcher, TargetsNameTheTabSessionAndConsent) {
  auto nulls = Json{{"tab", nullptr}, {"session", nullptr}, {"profile", nullptr}, {"profileName", nullptr},
                    {"needsConsent", false}};
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "tabs"}}).value(), nulls);
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "click"}}).value(), nulls);
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "clik"}}).error().substr(0, 12), "bad action: ");
  auto opened = agent_action_target(area_, Json{{"action", "open"}, {"url", "x"}}).value();
  EXPECT_EQ(opened["profile"], "default");
  EXPECT_EQ(opened["profileName"], "Default");
  EXPECT_EQ(opened["session"], (Json{{"kind", "profile"}, {"id", "default"}}));
  auto t1 = open("http://127.0.0.1:9/a.html");
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "click"}}).value()["tab"], t1);
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "openLink"}, {"url", "mailto:a@b"}}).value(), nulls);
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "openLink"}, {"url", "https://a.b/"}}).value()["profile"], "default");
  settings_ = {{"browser", {{"shareWithAgents", false}}}, {"links", {{"openIn", "system"}}}};
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "click"}, {"tab", t1}}).value()["needsConsent"], true);
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "openLink"}, {"url", "https://a.b/"}}).value(), nulls);
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "clearData"}, {"session", {{"kind", "clean"}}}}).value()["session"],
            (Json{{"kind", "clean"}}));
}

TEST_F(AgentDispatcher, PageDialogsBlockScriptsAndAnswersAreCheckedThenRefused) {
  auto t1 = open("http://127.0.0.1:9/a.html");
  auto t2 = open("http://127.0.0.1:9/b.html", {{"session", {{"kind", "clean"}}}});
  auto& engine = *area_.engine;
  auto show = [&](const std::string& tab, PageDialog dialog) {
    engine.change_tab(tab, [&](TabInfo& info, TabAgentHold&) {
      info.dialog = dialog;
      return true;
    });
  };
  EXPECT_EQ(run({{"action", "dialog"}, {"tab", t1}, {"accept", true}}).error(), "no dialog is open in tab " + t1);
  show(t1, PageDialog{.id = 4, .kind = PageDialogKind::kAlert, .message = "Hi", .origin = "http://127.0.0.1:9"});
  EXPECT_EQ(run({{"action", "eval"}, {"tab", t1}, {"expression", "1"}}).error(),
            "the page shows an alert “Hi” and waits for it — answer it with browser.dialog {accept, …} first");
  auto state = run({{"action", "state"}, {"tab", t1}}).value()["result"];
  EXPECT_EQ(state["dialog"], (Json{{"kind", "alert"}, {"message", "Hi"}, {"origin", "http://127.0.0.1:9"},
                                   {"answer", "browser.dialog {accept, …}"}}));
  EXPECT_EQ(state["focused"], nullptr);
  EXPECT_EQ(run({{"action", "wait"}, {"tab", t1}, {"dialog", true}}).value()["result"]["dialog"]["message"], "Hi");
  std::string long_message;
  for (int i = 0; i < 100; ++i) long_message += "é";
  EXPECT_EQ(describe_blocking_dialog(PageDialog{.kind = PageDialogKind::kConfirm, .message = long_message}),
            "the page shows a confirm “" + long_message.substr(0, 160) + "” and waits for it — answer it with "
            "browser.dialog {accept, …} first");
  EXPECT_EQ(describe_page_dialog(PageDialog{.kind = PageDialogKind::kFile, .accept = {".png", ".jpg"}, .multiple = true}),
            (Json{{"kind", "file"}, {"message", ""}, {"origin", ""}, {"answer", "browser.dialog {accept, …}"},
                  {"accept", {".png", ".jpg"}}, {"multiple", true}}));
  EXPECT_FALSE(describe_page_dialog(PageDialog{.kind = PageDialogKind::kPrompt}).contains("defaultText"));
  EXPECT_EQ(describe_page_dialog(PageDialog{.kind = PageDialogKind::kPrompt, .default_text = ""})["defaultText"], "");
  EXPECT_EQ(run({{"action", "dialog"}, {"tab", t1}, {"accept", true}, {"text", "x"}}).error(),
            "text answers a prompt dialog; this one is a alert");
  EXPECT_EQ(run({{"action", "dialog"}, {"tab", t1}, {"accept", true}}).error(), kDialogAnswerRefusal);

  auto check = [&](const PageDialog& dialog, const Json& answer, std::optional<uint64_t> id = std::nullopt) {
    return check_page_dialog_answer(dialog, "t", id, dialog_answer_from_value(answer).value());
  };
  PageDialog auth{.id = 1, .kind = PageDialogKind::kAuth, .origin = "https://a.b"};
  PageDialog file{.id = 2, .kind = PageDialogKind::kFile};
  EXPECT_EQ(check(auth, {{"accept", true}}), "a sign-in needs username (and password) — or accept: false to cancel it");
  EXPECT_EQ(check(auth, {{"accept", true}, {"mute", true}}), "mute applies to alert / confirm / prompt; this one is a auth");
  EXPECT_EQ(check(auth, {{"accept", true}}, 9), "that dialog is no longer open in tab t (browser.tabs shows the current one)");
  EXPECT_EQ(check(file, {{"accept", true}}), "pass files: [absolute paths] — or accept: false to cancel the chooser");
  EXPECT_EQ(check(file, {{"accept", true}, {"files", {"/a", "/b"}}}), "this chooser takes one file (got 2)");
  EXPECT_EQ(check(file, {{"accept", true}, {"files", {"a.txt"}}}), "a.txt is not an absolute path");
  EXPECT_EQ(check(file, {{"accept", true}, {"files", {"/no/such/file"}}}), "no such file /no/such/file");
  EXPECT_EQ(check(file, {{"accept", true}, {"files", {base_.path().string()}}}),
            base_.path().string() + " is a folder; this chooser takes files");
  EXPECT_EQ(check(file, {{"accept", false}}), kDialogAnswerRefusal);
  EXPECT_EQ(dialog_answer_from_value(Json::array()).error().message,
            "invalid length 0, expected struct Answer with 6 elements");
  EXPECT_EQ(dialog_answer_from_value(Json::object()).error().message, "missing field `accept`");

  // A sign-in's password is the user's, except in clean sessions.
  show(t1, auth);
  show(t2, auth);
  Json sign_in = {{"action", "dialog"}, {"accept", true}, {"username", "me"}, {"password", "pw"}};
  sign_in["tab"] = t1;
  EXPECT_EQ(run(sign_in).error(),
            "the sign-in of https://a.b is a password field: q7 does not let agents type passwords (only in clean "
            "sessions, for testing) — ask the user to sign in with browser.handoff {message: \"Sign in, then press "
            "Done\"}");
  sign_in["tab"] = t2;
  EXPECT_EQ(run(sign_in).error(), kDialogAnswerRefusal);
}

}  // namespace
}  // namespace q7::browser
