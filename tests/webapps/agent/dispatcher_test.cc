// The web-app agent's dispatcher over the real browser engine and the recording tab host: the frame, the
// management actions and the actions on an app's page, with the browser agent's dispatcher recorded.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "browser/agent/agent.h"
#include "browser/browser.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"
#include "webapps/agent/agent.h"
#include "webapps/install.h"
#include "webapps/webapps.h"

namespace q7::webapps::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps just the web apps' open and close events, each as one line of name and payload, so that
// tests can compare whole lists without other events getting in between.
class Events final : public EventSink {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    if (event.starts_with("webapps:open") || event.starts_with("webapps:close")) {
      seen_.push_back(std::string(event) + " " + answer_to_text(payload));
    }
  }
  // The window label is dropped: an event for one window is recorded like one for all windows.
  void emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override { emit(event, payload); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Connects the real browser engine, the tab host and the web-app state over one temporary folder.
// Work for the main thread is posted to loop_, while the tests call run() from their own thread
// and wait for its answer. Forwarded page actions end in a recorder instead of the browser agent's
// dispatcher.
class WebAppsAgentTest : public ::testing::Test {
 protected:
  WebAppsAgentTest()
      : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [](std::string_view w) { return w == "main"; }) {
    browser::EngineOptions engine{.post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); },
                                  .events = events_,
                                  .settings =
                                      [this] {
                                        // Answers with a copy made under the lock, because share()
                                        // may replace the settings while the engine asks for them.
                                        std::lock_guard lock(settings_mutex_);
                                        return settings_;
                                      },
                                  .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
                                  .cache_dir = base_ / "cache",
                                  .hidden_save_delay = 20s};
    area_ = browser::make_browser_area(
        host_, {{[this]() -> std::expected<fs::path, std::string> { return base_.path(); }, {"q7app://app"}}, engine});
    apps_->data_dir = [this]() -> std::expected<fs::path, std::string> { return base_.path(); };
    // "default" is the one browser profile that exists here; FrameErrors relies on the empty id
    // being unknown.
    apps_->profile_exists = [](const std::string& id) { return id == "default"; };
    apps_->browser = area_.engine;
    apps_->events = events_;
    apps_->post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); };
    // Connects the two sides: the engine gets the web apps' tab hooks, and apps_ was given the
    // engine above.
    area_.engine->set_app_hooks(web_app_tab_hooks(apps_));
    // The host gets its sink on the loop, and only now that the engine exists.
    loop_.sync([this] { host_.set_sink(area_.engine.get()); });
    context_.apps = apps_;
    context_.load_limit = 5s;
    // Short limits keep the slow paths quick. With a poll of 50 ms and a limit of 300 ms, a
    // screenshot that keeps failing has time for several tries, which
    // PageActionsGoToTheBrowserAgent counts.
    context_.title_limit = 200ms;
    context_.screenshot_limit = 300ms;
    context_.screenshot_poll = 50ms;
    context_.run_browser_action = [this](const Json& request,
                                         const std::string& by) -> std::expected<Json, std::string> {
      {
        // The lock covers the recording only and is released before the scripted answer runs.
        std::lock_guard lock(forwarded_mutex_);
        forwarded_.push_back(request);
        forwarded_by_.push_back(by);
      }
      if (browser_answer_) return browser_answer_(request);
      // Without a script each forwarded action succeeds and echoes its tab, so the answer shows
      // which tab was addressed.
      return Json{{"tab", request.value("tab", "")}, {"result", {{"ok", true}}}};
    };
    write_apps();
  }
  // Takes the engine out of the host while both still exist. The second, empty sync lets tasks
  // that were already queued run before the members go away.
  ~WebAppsAgentTest() override {
    loop_.sync([this] { host_.set_sink(nullptr); });
    loop_.sync([] {});
  }
  // Writes the store file directly, without an install. The order matters, as tests read Linear as
  // entry 0 and Mail as entry 1. Mail has an account, which makes its shown name "Mail · Work",
  // and it has the only shortcut.
  void write_apps() {
    Json apps = Json::array({Json{{"id", "wlin"},
                                  {"name", "Linear"},
                                  {"startUrl", "http://linear.test/team/"},
                                  {"scope", "http://linear.test/"}},
                             Json{{"id", "wmail"},
                                  {"name", "Mail"},
                                  {"account", "Work"},
                                  {"startUrl", "http://mail.test/inbox"},
                                  {"scope", "http://mail.test/"},
                                  {"shortcuts", Json::array({{{"name", "New"}, {"url", "http://mail.test/new"}}})}}});
    test::write_text(base_ / "webapps.json", Json{{"version", 2}, {"apps", apps}}.dump());
  }
  std::expected<Json, std::string> run(const Json& action, std::optional<std::string> by = std::nullopt) {
    return run_webapps_action(context_, action, by);
  }
  // Gives the refusal as text. A success is marked with "(ok) ", so an action that wrongly
  // succeeds shows its answer in the failed comparison.
  std::string error(const Json& action) {
    auto answer = run(action);
    return answer ? "(ok) " + answer->dump() : answer.error();
  }
  // Switching sharing off affects Mail alone: the setting lists the key "app:wmail", and Linear
  // stays shared.
  void share(bool on) {
    std::lock_guard lock(settings_mutex_);
    settings_ = on ? Json::object() : Json{{"browser", {{"notSharedWithAgents", {"app:wmail"}}}}};
  }
  // A copy taken under the lock, in the order in which the actions were forwarded.
  std::vector<Json> forwarded() {
    std::lock_guard lock(forwarded_mutex_);
    return forwarded_;
  }

  // Members are destroyed from the last to the first: the web-app state and the browser area go
  // before the host, the host before the loop, and the folder last of all.
  test::TempDir base_;
  test::MainLoop loop_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  FakeTabHost host_;
  browser::BrowserArea area_;
  std::shared_ptr<WebAppsState> apps_ = std::make_shared<WebAppsState>();
  AgentContext context_;
  std::mutex settings_mutex_;
  Json settings_ = Json::object();
  std::mutex forwarded_mutex_;
  std::vector<Json> forwarded_;
  std::vector<std::string> forwarded_by_;
  // When set, it replaces the default answer for forwarded actions. It is read outside the lock,
  // so set it only between actions.
  std::function<std::expected<Json, std::string>(const Json&)> browser_answer_;
};

// One table of refusals with their exact texts. No row gets as far as changing an app, so the rows
// do not affect each other.
TEST_F(WebAppsAgentTest, FrameErrors) {
  struct Case {
    Json action;
    std::string answer;
  };
  const std::string nothing =
      "nothing to change \u2014 pass one of name, account, icon, startUrl, scope, notifications, background, "
      "restoreLast, zoomPercent, session, loginFrom, refresh, restartAboveMb";
  const std::string zoom = "zoomPercent: a number from 25 to 500 is expected";
  // Several rows fix the order of the checks. A blank action counts as missing, yet " list" is not
  // trimmed and is unknown. An unknown action is refused before its app is looked up. Fields set
  // to null count as not given, so the update with two nulls has nothing to change. For installs,
  // the session and loginFrom are checked before the missing address. The zoom range is closed:
  // 24.9 and 501 fail here, while NamesListsUpdatesAndClears accepts 25 and 500.
  std::vector<Case> cases = {
      {Json::array(), "bad action: expected an object"},
      {"list", "bad action: expected an object"},
      {Json::object(), "bad action: missing \"action\""},
      {{{"action", "  "}}, "bad action: missing \"action\""},
      {{{"action", " list"}}, "unknown web app action \u201c list\u201d \u2014 see webapps_agent_schema"},
      {{{"action", "tabs"}, {"app", "nope"}},
       "unknown web app action \u201ctabs\u201d \u2014 see webapps_agent_schema"},
      {{{"action", "update"}}, "\"app\" (id or name) is required"},
      {{{"action", "state"}}, "\"app\" is required"},
      {{{"action", "close"}, {"app", " "}}, "\"app\" is required"},
      {{{"action", "click"}}, "\"app\" (id or name) is required"},
      {{{"action", "open"}, {"app", "nope"}}, "no web app \u201cnope\u201d \u2014 list them with webapps.list"},
      {{{"action", "update"}, {"app", "linear"}, {"name", nullptr}, {"zoomPercent", nullptr}}, nothing},
      {{{"action", "update"}, {"app", "linear"}, {"zoomPercent", 24.9}}, zoom},
      {{{"action", "update"}, {"app", "linear"}, {"zoomPercent", 501}}, zoom},
      {{{"action", "update"}, {"app", "linear"}, {"zoomPercent", "125"}}, zoom},
      {{{"action", "update"}, {"app", "linear"}, {"zoomPercent", true}}, zoom},
      {{{"action", "update"}, {"app", "linear"}, {"restartAboveMb", "Auto"}},
       "restartAboveMb: MB (0: never) or \"auto\""},
      {{{"action", "update"}, {"app", "linear"}, {"restartAboveMb", false}},
       "restartAboveMb: MB (0: never) or \"auto\""},
      {{{"action", "update"}, {"app", "linear"}, {"session", "own"}},
       R"(session: must be {"kind":"own"} or {"kind":"profile","id":"<browser profile id from browser.profiles>"})"},
      {{{"action", "install"}, {"session", {{"kind", "profile"}, {"id", ""}}}},
       "session: no browser profile \u201c\u201d \u2014 browser.profiles lists them"},
      {{{"action", "install"},
        {"session", {{"kind", "profile"}, {"id", "default"}}},
        {"loginFrom", {{"profile", "default"}}}},
       "loginFrom copies a sign-in into the app's own environment, but this app uses a browser profile's sign-ins "
       "already \u2014 pass session {\"kind\":\"own\"} to switch it first"},
      {{{"action", "install"}, {"catalog", "nope-catalog"}}, "a web app needs an address"},
      {{{"action", "install"}, {"startUrl", "ftp://x.test/"}}, "only http(s) sites can be installed"},
      {{{"action", "update"}, {"app", "linear"}, {"loginFrom", {{"tab", "bt-none"}}}},
       "loginFrom: no browser tab \u201cbt-none\u201d \u2014 browser.tabs lists them"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.action), c.answer) << c.action.dump();
}

// The command reads its one record and hands the action on; the actor is "Agent" unless one is named.
TEST_F(WebAppsAgentTest, TheCommandReadsItsRecord) {
  // The copied context points to the same web-app state and recorder as the fixture's, so the
  // command and run() act on the same apps.
  auto context = std::make_shared<AgentContext>(context_);
  auto table = webapps_agent_commands(context);
  auto command = [&](const Json& args) -> std::string {
    auto answer = table.front().body(CallContext{"main", events_, {}}, args);
    // Answers and refusals both become plain text, so one table can hold either kind.
    return answer ? answer_to_text(*answer) : answer.error();
  };
  ASSERT_EQ(table.front().name, "webapps_agent");
  // Kept as the reference: the other accepted forms of the record have to give exactly this
  // answer.
  const std::string listed = command({{"args", {{"action", {{"action", "list"}}}}}});
  // rfind from position 0 can only match at the start, so this checks the prefix.
  EXPECT_EQ(listed.rfind(R"({"apps":[)", 0), 0u) << listed;
  struct Case {
    Json args;
    std::string answer;
  };
  const std::string refused = "invalid args `args` for command `webapps_agent`: ";
  // The record may be an object or an array of exactly two elements, action and actor. In the
  // object form the actor may be null, but not a number. The last two rows read as valid records
  // and are refused one step later by the dispatcher, so their texts lack the "invalid args"
  // prefix.
  for (const auto& c : {Case{{{"args", {{"action", {{"action", "list"}}}, {"by", nullptr}}}}, listed},
                        Case{{{"args", Json::array({{{"action", "list"}}, "Claude"})}}, listed},
                        Case{{{"args", {{"by", "Claude"}}}}, refused + "missing field `action`"},
                        Case{{{"args", Json::array({{{"action", "list"}}})}},
                             refused + "invalid length 1, expected struct AgentArgs with 2 elements"},
                        Case{{{"args", {{"action", {{"action", "list"}}}, {"by", 5}}}},
                             refused + "invalid type: number, expected a string"},
                        Case{{{"args", "list"}}, refused + "invalid type: string, expected struct AgentArgs"},
                        Case{{{"args", {{"action", "list"}}}}, "bad action: expected an object"},
                        Case{{{"args", {{"action", Json::object()}}}}, "bad action: missing \"action\""}}) {
    EXPECT_EQ(command(c.args), c.answer) << c.args.dump();
  }
  // The actor reaches the events: "Agent" without a name, the name otherwise.
  command({{"args", {{"action", {{"action", "close"}, {"app", "wlin"}}}, {"by", nullptr}}}});
  command({{"args", {{"action", {{"action", "close"}, {"app", "wlin"}}}, {"by", "Claude"}}}});
  // Linear was never opened, yet both closes are announced, each with its actor.
  EXPECT_EQ(events_->seen(), (std::vector<std::string>{R"(webapps:close {"app":"wlin","by":"Agent"})",
                                                       R"(webapps:close {"app":"wlin","by":"Claude"})"}));
}

TEST_F(WebAppsAgentTest, NamesListsUpdatesAndClears) {
  // An app is found by its name, its id, or its id behind "web:"; letter case and blanks around
  // the key do not matter.
  for (const char* key : {"linear", "wlin", "web:wlin", " LINEAR "}) {
    auto state = run({{"action", "state"}, {"app", key}});
    ASSERT_TRUE(state) << key << ": " << state.error();
    EXPECT_EQ((*state)["app"], "wlin") << key;
  }
  // The shown name with the account works as a key too, again in any letter case.
  EXPECT_EQ((*run({{"action", "state"}, {"app", "mail \u00b7 work"}}))["app"], "wmail");

  auto list = run({{"action", "list"}});
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["apps"].size(), 2u);
  EXPECT_EQ((*list)["apps"][1]["name"], "Mail \u00b7 Work");
  EXPECT_EQ((*list)["apps"][1]["running"], false);
  EXPECT_TRUE((*run({{"action", "catalog"}}))["catalog"].is_array());

  // Sets three fields at once, with the zoom at its lower bound; the answer holds the new values
  // next to the app's state.
  auto updated = run({{"action", "update"},
                      {"app", "Linear"},
                      {"zoomPercent", 25},
                      {"restartAboveMb", "auto"},
                      {"notifications", false}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ((*updated)["zoomPercent"], 25);
  EXPECT_EQ((*updated)["restartAboveMb"], "auto");
  EXPECT_EQ((*updated)["notifications"], false);
  EXPECT_EQ((*updated)["app"], "wlin");
  // The app is not open, so the answer has no tab, and there was no page to reopen with the new
  // settings.
  EXPECT_TRUE((*updated)["tab"].is_null());
  EXPECT_FALSE(updated->contains("reopened"));
  // The upper zoom bound, and the number 0 where "auto" stood before: both forms of restartAboveMb
  // come back as they were given. The empty icon leaves the app without one.
  updated = run({{"action", "update"}, {"app", "Linear"}, {"zoomPercent", 500}, {"restartAboveMb", 0}, {"icon", ""}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ((*updated)["zoomPercent"], 500);
  EXPECT_EQ((*updated)["restartAboveMb"], 0);
  EXPECT_EQ((*updated)["hasIcon"], false);
  // A sign-in copy alone changes nothing; this version refuses the copy, which is the answer.
  auto copied = run({{"action", "update"}, {"app", "Linear"}, {"loginFrom", {{"profile", "default"}}}});
  // The answer is the refusal of the copy itself, not the "nothing to change" text, so loginFrom
  // alone does count as something to do.
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().find("not available in this version of q7"), std::string::npos) << copied.error();

  auto cleared = run({{"action", "clearData"}, {"app", "web:wmail"}});
  ASSERT_TRUE(cleared) << cleared.error();
  // Compares the whole object, so an additional key in the answer would fail the test.
  EXPECT_EQ(*cleared, Json({{"app", "wmail"}, {"name", "Mail \u00b7 Work"}, {"cleared", true}}));
}

TEST_F(WebAppsAgentTest, OpenCloseStopAndState) {
  // Stopping an app that does not run succeeds with "stopped" false and announces nothing. Closing
  // it, just below, is announced all the same.
  auto stop = run({{"action", "stop"}, {"app", "Mail"}});
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(*stop, Json({{"app", "wmail"}, {"running", false}, {"stopped", false}}));
  EXPECT_TRUE(events_->seen().empty());
  EXPECT_EQ(*run({{"action", "close"}, {"app", "Mail"}}), Json({{"closed", "wmail"}}));
  EXPECT_EQ(events_->seen(), std::vector<std::string>{R"(webapps:close {"app":"wmail","by":"Agent"})"});

  auto opened = run({{"action", "open"}, {"app", "Mail"}}, "Claude");
  ASSERT_TRUE(opened) << opened.error();
  std::string tab = (*opened)["tab"];
  EXPECT_EQ((*opened)["url"], "http://mail.test/inbox");
  // The event carries the actor passed to run() and the same tab as the answer. "reveal" is true
  // although the action did not mention it.
  EXPECT_EQ(events_->seen().back(), R"(webapps:open {"app":"wmail","by":"Claude","reveal":true,"tab":")" + tab + "\"}");

  auto state = run({{"action", "state"}, {"app", "Mail"}});
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["running"], true);
  EXPECT_EQ((*state)["inScope"], true);
  EXPECT_EQ((*state)["url"], "http://mail.test/inbox");
  EXPECT_EQ((*state)["shortcuts"], Json::parse(R"([{"name":"New","url":"http://mail.test/new"}])"));
  // The "shared" key appears only when the app is not shared, as the next step shows.
  EXPECT_FALSE(state->contains("shared"));
  auto listed = run({{"action", "list"}});
  EXPECT_EQ((*listed)["apps"][1]["running"], true);
  EXPECT_EQ((*listed)["apps"][1]["url"], "http://mail.test/inbox");

  // Without sharing, state still answers, but with a fixed text in place of the address; open is
  // refused outright.
  share(false);
  state = run({{"action", "state"}, {"app", "Mail"}});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["shared"], false);
  EXPECT_EQ((*state)["url"], std::string(browser::kHiddenSessionText));
  EXPECT_EQ(
      error({{"action", "open"}, {"app", "Mail"}}),
      "the user does not share the web app \u201cMail \u00b7 Work\u201d with agents \u2014 ask them to share it in "
      "Settings \u203a Browser \u203a Agents");
  // Shared again, because the steps below expect their actions to succeed.
  share(true);

  stop = run({{"action", "stop"}, {"app", "Mail"}});
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ((*stop)["stopped"], true);
  // A stopped app keeps its tab, so the hard reload that follows still has a page to work on.
  EXPECT_EQ((*stop)["tab"], tab);
  auto hard = run({{"action", "reload"}, {"app", "Mail"}, {"hard", true}});
  ASSERT_TRUE(hard) << hard.error();
  EXPECT_EQ((*hard)["hard"], true);

  // A tab the user took over is refused before anything else; a stop of it too.
  ASSERT_TRUE(browser::set_agent_takeover(*area_.engine, tab, true));
  const std::string taken =
      "the user took over this app \u2014 ask them to hand it back (\u201cLet agent continue\u201d)";
  // The size counts bytes: the text has 77 characters, and the dash and the two quotation marks
  // take three bytes each in UTF-8, so 77 + 3 × 2 = 83.
  EXPECT_EQ(taken.size(), 83u);
  EXPECT_EQ(error({{"action", "reload"}, {"app", "Mail"}, {"hard", true}}), taken);
  EXPECT_EQ(error({{"action", "stop"}, {"app", "Mail"}}), taken);
  // Handed back, since the close below would otherwise come from an agent on a tab the user holds.
  ASSERT_TRUE(browser::set_agent_takeover(*area_.engine, tab, false));

  EXPECT_EQ(*run({{"action", "close"}, {"app", "Mail"}}), Json({{"closed", "wmail"}}));
  // An empty task run to its end: whatever the close had queued on the loop before it is done when
  // the state is read.
  loop_.sync([] {});
  EXPECT_EQ((*run({{"action", "state"}, {"app", "Mail"}}))["running"], false);
}

TEST_F(WebAppsAgentTest, PageActionsGoToTheBrowserAgent) {
  // Linear is not open yet, so this step opens it first. The url, tab and hard given here must not
  // reach the browser agent: home leads to the app's own start address in the app's own tab.
  auto home = run(
      {{"action", "home"}, {"app", "Linear"}, {"url", "http://elsewhere.test/"}, {"tab", "bt-other"}, {"hard", true}});
  ASSERT_TRUE(home) << home.error();
  auto sent = forwarded();
  // Opening the page is not forwarded; only the navigation is.
  ASSERT_EQ(sent.size(), 1u);
  std::string tab = (*home)["tab"];
  EXPECT_EQ(sent[0], Json({{"action", "navigate"}, {"tab", tab}, {"url", "http://linear.test/team/"}}));
  EXPECT_EQ(forwarded_by_[0], "Agent");
  // The forwarded answer comes back with the app's id added.
  EXPECT_EQ(*home, Json({{"app", "wlin"}, {"tab", tab}, {"result", {{"ok", true}}}}));

  struct Case {
    const char* action;
    const char* browser;
  };
  // The names cross over: "read" here is the browser's "snapshot", and "readText" is the browser's
  // "read". The others keep their names.
  for (auto c : {Case{"read", "snapshot"}, Case{"snapshot", "snapshot"}, Case{"readText", "read"},
                 Case{"reload", "reload"}, Case{"click", "click"}}) {
    ASSERT_TRUE(run({{"action", c.action}, {"app", "wlin"}, {"hard", false}}));
    // The whole request is compared, so "app" and "hard" must have been removed on the way.
    EXPECT_EQ(forwarded().back(), Json({{"action", c.browser}, {"tab", tab}})) << c.action;
  }
  // The page's own pop-ups are named as a browser tab's are; any other tab named is the page.
  for (auto [named, sent_to] : {std::pair{tab + ".popup2", tab + ".popup2"},
                                {tab + ".popup02", tab},
                                {tab + ".popup", tab},
                                {"bt-other.popup1", tab},
                                {tab + ".popup1x", tab}}) {
    // A pop-up's name is the app's tab, ".popup" and a number without a leading zero or anything
    // after it. So ".popup2" passes unchanged, while ".popup02", ".popup", ".popup1x" and another
    // tab's pop-up all fall back to the page itself.
    ASSERT_TRUE(run({{"action", "click"}, {"app", "wlin"}, {"tab", named}}));
    EXPECT_EQ(forwarded().back(), Json({{"action", "click"}, {"tab", sent_to}})) << named;
  }

  // Names the command twice, to show that each mention in an error is rewritten for the web-app
  // agent.
  browser_answer_ = [](const Json&) -> std::expected<Json, std::string> {
    return std::unexpected(std::string("a dialog is open — answer it with browser.dialog, then browser.dialog again"));
  };
  EXPECT_EQ(error({{"action", "click"}, {"app", "wlin"}}),
            "a dialog is open — answer it with webapps.dialog, then webapps.dialog again");
  // In a successful answer the hint lies deeper, under result.dialog.answer, and is replaced as a
  // whole.
  browser_answer_ = [](const Json& r) -> std::expected<Json, std::string> {
    return Json{{"tab", r["tab"]}, {"result", {{"dialog", {{"kind", "alert"}, {"answer", "browser.dialog {…}"}}}}}};
  };
  EXPECT_EQ((*run({{"action", "click"}, {"app", "wlin"}}))["result"]["dialog"]["answer"],
            "webapps.dialog {accept, \u2026}");

  // A screenshot of a page that stays undrawn is retried, then answered with the app's own text.
  browser_answer_ = [](const Json&) -> std::expected<Json, std::string> {
    return std::unexpected(std::string(
        "this tab is not drawn (only the visible tab of a Browser view on the stage is): show it with "
        "browser.select, or open a Browser view (stage.open app=browser) — both change what the user sees"));
  };
  // forwarded() keeps everything since the start of the test, so tries are counted as the
  // difference from here.
  size_t before = forwarded().size();
  auto shot = run({{"action", "screenshot"}, {"app", "wlin"}});
  ASSERT_FALSE(shot);
  // The browser's advice on showing a tab does not suit an app, so the final text has to name the
  // app by its "web:" key.
  EXPECT_NE(shot.error().find("{app: \"web:wlin\"}"), std::string::npos) << shot.error();
  // At least three tries were made before the limit ran out.
  EXPECT_GT(forwarded().size(), before + 2);
  before = forwarded().size();
  EXPECT_FALSE(run({{"action", "click"}, {"app", "wlin"}}));
  EXPECT_EQ(forwarded().size(), before + 1);  // no retry for other actions
}

// A page that never finishes loading holds an agent's first step for the load limit only, and is then used as it
// is; a page already open (still loading) is used at once, without another announcement.
TEST_F(WebAppsAgentTest, APageThatNeverLoadsIsUsedAfterTheLoadLimit) {
  using Clock = std::chrono::steady_clock;
  // Long enough that an action which does not wait stays well below it on a loaded machine.
  constexpr auto kLoadLimit = 2000ms;
  // Replaces the fixture's 5 s for this test alone; each test gets a fixture of its own.
  context_.load_limit = kLoadLimit;
  // Set on the loop, where the host is used; from here on no page finishes loading.
  loop_.sync([this] { host_.TEST_hold_loads(true); });
  struct Case {
    Json action;
    bool waits;
  };
  // The order of the rows matters. The first two each open an app that was closed, so they wait
  // the full limit and announce one opening. The third finds Mail open from the second, still
  // loading, and does neither.
  for (const auto& [action, waits] :
       {Case{{{"action", "open"}, {"app", "Linear"}}, true}, Case{{{"action", "click"}, {"app", "Mail"}}, true},
        Case{{{"action", "click"}, {"app", "Mail"}}, false}}) {
    const size_t events_before = events_->seen().size();
    const auto start = Clock::now();
    auto answer = run(action);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(answer) << action.dump() << ": " << answer.error();
    // Running into the limit is not reported as an error: the answer is a normal one with a tab.
    EXPECT_FALSE(answer->contains("error")) << answer->dump();
    EXPECT_FALSE(std::string((*answer)["tab"]).empty()) << answer->dump();
    if (waits) {
      EXPECT_GE(took, kLoadLimit) << action.dump();
      EXPECT_EQ(events_->seen().size(), events_before + 1) << action.dump();
    } else {
      EXPECT_LT(took, kLoadLimit) << action.dump();
      EXPECT_EQ(events_->seen().size(), events_before) << action.dump();
    }
  }
  // The two clicks; the open action is handled without the browser agent.
  EXPECT_EQ(forwarded().size(), 2u);
  // Loads are released again before the fixture is taken apart.
  loop_.sync([this] { host_.TEST_hold_loads(false); });
}

TEST_F(WebAppsAgentTest, AgentInstallsStayOffLocalSites) {
  // A real server, so that a request sent by mistake would be counted. The counter is atomic
  // because the handler runs on the server's threads.
  httplib::Server server;
  std::atomic<int> requests = 0;
  server.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("<title>Local tool</title>", "text/html");
  });
  // Binding comes before the thread, so the port is known at once; port 0 is not needed in the
  // address.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(2ms);
  const std::string refusal =
      "url: q7 does not let agents install apps from local or private-network addresses — ask the user to "
      "install it in q7";
  // One host is a literal address and the other a name for the same machine; both get the same
  // refusal.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    std::string url = "http://" + host + ":" + std::to_string(port) + "/";
    EXPECT_EQ(error({{"action", "install"}, {"url", url}}), refusal);
  }
  // The refusal came before any request, not after looking at the page.
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ((*run({{"action", "list"}}))["apps"].size(), 2u);
  // The user's own install of the same site works.
  InstallArgs own;
  own.startUrl = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Calls the install function directly, without the agent's dispatcher in front, so the rule on
  // local addresses does not apply.
  auto saved = save_web_app(*apps_, own);
  EXPECT_TRUE(saved) << saved.error();
  // The server thread returns only after stop(), so the join has to follow it. The checks above
  // use EXPECT, which carries on after a failure, so this point is still reached and the thread is
  // not left running.
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace q7::webapps::agent
