// Page calls, crashes, closing and placing tabs, page messages and stopped loads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "browser/address/address.h"
#include "browser/agent/agent.h"
#include "browser/data/tab_files.h"
#include "browser/engine_fixture.h"
#include "core/clock.h"
#include "util/files.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tab's console lines, oldest first, as the agents' console read sees them.
std::vector<ConsoleLine> console_of(Devtools& devtools, const std::string& tab) {
  // A tab without a log leaves the vector empty, which here looks the same as a log with no lines.
  std::vector<ConsoleLine> lines;
  devtools.with_console(tab,
                        [&](const std::deque<ConsoleLine>& log, uint64_t) { lines.assign(log.begin(), log.end()); });
  return lines;
}

// The first call shows the normal answer, an echo of the op and its arguments. The rest shows that
// an answer counts only when it bears the tab's nonce and comes from the isolated world: each
// forgery below misses one of the two.
TEST_F(BrowserEngineTest, PageCallsTakeOnlyNonceBearingIsolatedAnswers) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto ok = area_.engine->calls().page_call(tab.id, "perf", R"({"a":1})", 5s);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, Json::parse(R"({"op":"perf","args":{"a":1}})"));

  auto denied = call("browser_test_page_call", {{"id", tab.id}, {"op", "perf"}, {"nonce", "0000"}});
  EXPECT_EQ(denied.error(), R"(the page did not take the call ("denied"))");

  host_.TEST_hold_answers(true);
  auto nonce = *area_.engine->TEST_nonce(tab.id);
  // The call blocks its thread until an answer or the time-out, so it runs aside. Its 1500 ms must
  // outlast the fifteen posts below, or late forgeries would meet no waiting call.
  auto pending =
      std::async(std::launch::async, [&] { return area_.engine->calls().page_call(tab.id, "perf", "{}", 1500ms); });
  // Wait until the call line has reached the page, then forge answers it must not take.
  while (!std::ranges::any_of(host_.calls(), [](const std::string& c) { return has(c, "\"perf\", {}"); })) {
    std::this_thread::sleep_for(5ms);
  }
  // The test does not ask for the pending call's id, so it tries 1 to 5. Calls added earlier in
  // the test may push the id out of that range, and the forgeries would then prove nothing.
  for (uint64_t id = 1; id < 6; ++id) {
    Json forged = {{"t", "res"}, {"id", id}, {"ok", true}, {"value", "forged"}};
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(forged), false); });  // no nonce
    forged["n"] = nonce;
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(forged), true); });  // page's own world
    forged["n"] = std::string(32, '0');
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(forged), false); });  // wrong nonce
  }
  // The real answer is held back, so the time-out is the one right ending; a forged answer that
  // was taken would give a value and no error. The text counts whole seconds, so 1500 ms reads as
  // 1s.
  EXPECT_EQ(pending.get().error(), "perf timed out after 1s (the page may still be loading)");
}

TEST_F(BrowserEngineTest, BusyPageTimesOutTheCall) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // A page still running an earlier operation holds the script's own answer too: that is the call's time-out,
  // not a main thread that dropped it.
  host_.TEST_hold_scripts(true);
  auto busy = area_.engine->calls().page_call(tab.id, "perf", "{}", 1500ms);
  // Scripts are let go before the checks, because a failed ASSERT returns from the test at once.
  host_.TEST_hold_scripts(false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "perf timed out after 1s (the page may still be loading)");
}

TEST_F(BrowserEngineTest, CrashEndsPendingCallsAndReloadClearsIt) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  host_.TEST_hold_answers(true);
  // With 60 s to run, this call should not time out during the test, so an early error comes from
  // the crash.
  auto pending =
      std::async(std::launch::async, [&] { return area_.engine->calls().page_call(tab.id, "perf", "{}", 60s); });
  // The crash has to meet a call already sent. Crashing sooner would only test the refusal of new
  // calls, which comes further down.
  while (!std::ranges::any_of(host_.calls(), [](const std::string& c) { return has(c, "\"perf\""); })) {
    std::this_thread::sleep_for(5ms);
  }
  loop_.sync([&] { host_.TEST_crash(tab.id); });
  EXPECT_EQ(pending.get().error(), std::string(kCrashText));
  ASSERT_TRUE(events_->wait_for("browser:tab", [](const std::string& p) { return has(p, "\"crashed\":true"); }));
  // Answers are still held, so a call that was sent would end with the time-out text after 1 s.
  // The crash text shows that a crashed tab refuses the call.
  EXPECT_EQ(area_.engine->calls().page_call(tab.id, "perf", "{}", 1s).error(), std::string(kCrashText));
  ASSERT_TRUE(call("browser_go", {{"id", tab.id}, {"what", "reload"}}));
  EXPECT_FALSE(area_.engine->tab_info(tab.id)->crashed);
}

// Closing a profile tab writes its state under the old id, and restoreFrom uses that file and
// removes it. The steps share the one file, so their order matters.
TEST_F(BrowserEngineTest, CloseWithPlaceThenReopenFromIt) {
  auto session = Json{{"kind", "profile"}, {"id", "default"}};
  auto tab = open("http://127.0.0.1:9/a.html", {{"session", session}});
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(
      call("browser_tab_close", {{"id", tab.id}, {"place", {{"view", "v1"}, {"index", 2}, {"closedBy", "x"}}}}));
  EXPECT_TRUE(events_->wait_for("browser:tab-closed",
                                [&](const std::string& p) { return p == R"({"id":")" + tab.id + R"("})"; }));
  auto folder = base_.path() / "browser/tabstate";
  auto saved = read_tab_state(folder, tab.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->url, "http://127.0.0.1:9/a.html");
  EXPECT_EQ(saved->view, "v1");
  EXPECT_EQ(saved->index, 2u);
  // The place above carries a closedBy of x, but the file says user: the caller does not choose
  // who closed the tab.
  EXPECT_EQ(saved->closed_by, "user");
  EXPECT_TRUE(saved->closed_at);
  EXPECT_TRUE(std::ranges::any_of(host_.calls(), [&](const std::string& c) { return c == "drop " + tab.id; }));

  auto reopened = open(saved->url, {{"session", session}, {"restoreFrom", tab.id}});
  EXPECT_NE(reopened.id, tab.id);
  EXPECT_EQ(reopened.url, saved->url);
  EXPECT_EQ(reopened.title, "a");
  // Reopening uses the file up, so the same close cannot be restored from it twice.
  EXPECT_FALSE(fs::exists(folder / (tab.id + ".json")));

  // Clean sessions leave nothing behind.
  auto clean = open("http://127.0.0.1:9/c.html", {{"session", {{"kind", "clean"}}}});
  ASSERT_TRUE(call("browser_tab_close", {{"id", clean.id}}));
  EXPECT_FALSE(fs::exists(folder / (clean.id + ".json")));
}

TEST_F(BrowserEngineTest, PlacementMovesBetweenWindowsAndKeepsBookkeeping) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // The height of 0.4 is passed on as a fraction: the placing line checked below has 800,0.4 and
  // not a rounded number.
  ASSERT_TRUE(call(
      "browser_tab_show",
      {{"args", {{"id", tab.id}, {"x", 0}, {"y", 40}, {"w", 800}, {"h", 0.4}, {"visible", true}, {"focus", true}}}}));
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", tab.id}, {"visible", true}}}}, "w2"));
  EXPECT_TRUE(events_->wait_for("browser:tab", [](const std::string& p) { return has(p, R"("window":"w2")"); }));
  EXPECT_EQ(loop_.sync([&] { return host_.view_window(tab.id); }), "w2");
  // Hiding from a window that does not hold the view changes nothing on screen.
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", tab.id}, {"visible", false}}}}, "main"));
  EXPECT_EQ(loop_.sync([&] { return host_.view_window(tab.id); }), "w2");
  // Hiding a tab that does not exist succeeds, since there is nothing to take off the screen;
  // showing it is an error.
  EXPECT_TRUE(call("browser_tab_show", {{"args", {{"id", "bt00000000000000"}, {"visible", false}}}}));
  EXPECT_EQ(call("browser_tab_show", {{"args", {{"id", "bt00000000000000"}, {"visible", true}}}}).error(),
            "no tab bt00000000000000");
  EXPECT_EQ(call("browser_tab_show", {{"args", {{"id", tab.id}, {"visible", true}}}}, "gone").error(),
            "no window gone");
  ASSERT_TRUE(call("browser_pages_set_hidden", {{"ids", {tab.id}}, {"hidden", true}}, "w2"));
  auto calls = host_.calls();
  EXPECT_TRUE(std::ranges::count(calls, "place " + tab.id + " main visible 0,40,800,0.4 focus"));
  // Off screen, the tab's state is saved a moment later.
  auto saved = base_.path() / "browser/tabstate" / (tab.id + ".json");
  for (int i = 0; i < 1000 && !fs::exists(saved); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(saved));
  EXPECT_TRUE(std::ranges::count(calls, "set_hidden w2 " + tab.id + " true"));
}

TEST_F(BrowserEngineTest, PageMessagesAreBoundedAndMainWorldOnesLimited) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto nonce = *area_.engine->TEST_nonce(tab.id);
  // Adds the tab's nonce to isolated messages only. The second sync queues behind the posted
  // event, so a check after post() sees its effect.
  auto post = [&](Json message, bool main_world = false) {
    if (!main_world) message["n"] = nonce;
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(message), main_world); });
    loop_.sync([] {});  // the posted event has run
  };
  for (int i = 0; i < 301; ++i)
    post({{"t", "console"}, {"level", i == 300 ? "trace" : "info"}, {"text", std::to_string(i)}});
  post({{"t", "console"}, {"level", "warn"}, {"text", std::string(5000, 'x')}}, true);
  auto lines = console_of(area_.engine->devtools(), tab.id);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front().text, "2");
  EXPECT_EQ(lines[298].level, "log");
  // Sequence numbers count from 1 and go on past dropped lines, so the last is 302 although 300
  // are kept.
  EXPECT_EQ(lines.back().seq, 302u);
  EXPECT_EQ(lines.back().text.size(), 4000u);

  post({{"t", "key"}, {"k", "reload"}});
  post({{"t", "key"}, {"k", "new-tab"}}, true);  // the page's world cannot press the browser's keys
  post({{"t", "key"}, {"k", "nonsense"}});
  EXPECT_TRUE(events_->wait_for("browser:key", [&](const std::string& p) { return has(p, "\"reload\""); }));
  // Each post has run by now, so a key event from the other two messages would already be counted.
  EXPECT_EQ(events_->count("browser:key"), 1u);

  post({{"t", "icon"}, {"href", "  https://e.com/i.png "}});
  EXPECT_EQ(area_.engine->tab_info(tab.id)->favicon, "https://e.com/i.png");
  post({{"t", "icon"}, {"href", "HTTPS://e.com/i.png"}});
  // The scheme is matched in lower case. A refused address clears the icon set before instead of
  // leaving it.
  EXPECT_EQ(area_.engine->tab_info(tab.id)->favicon, std::nullopt);
  post({{"t", "icon"}, {"href", "https://e.com/i.png"}}, true);
  // The same address was taken above from the isolated world, so what is refused here is the
  // sender, not the address.
  EXPECT_EQ(area_.engine->tab_info(tab.id)->favicon, std::nullopt);

  std::string huge = R"({"t":"icon","href":"https://e.com/)" + std::string(2 * 1024 * 1024, 'a') + R"("})";
  loop_.sync([&] { host_.TEST_post_message(tab.id, huge, false); });
  loop_.sync([] {});
  EXPECT_EQ(area_.engine->tab_info(tab.id)->favicon, std::nullopt);
  // The limit is 65536 characters with the prefix counted. The prefix has 15, so 65521 letters
  // just fit and one more is refused.
  EXPECT_EQ(accept_icon_address("data:image/png," + std::string(65536 - 15, 'a')).has_value(), true);
  EXPECT_EQ(accept_icon_address("data:image/png," + std::string(65536 - 14, 'a')).has_value(), false);
}

// The developer logs are kept beside the tab table: a tab that leaves it, by closing or with its window, takes
// them along, and a tab opened again under the same id starts with none.
TEST_F(BrowserEngineTest, DeveloperLogsLeaveWithTheirTab) {
  auto& devtools = area_.engine->devtools();
  auto log_a_line = [&](const std::string& id) {
    auto message = Json{{"t", "console"}, {"level", "info"}, {"text", "kept"}, {"n", *area_.engine->TEST_nonce(id)}};
    loop_.sync([&] { host_.TEST_post_message(id, to_compact(message), false); });
    loop_.sync([] {});
    ASSERT_EQ(console_of(devtools, id).size(), 1u);
  };
  auto closed = open("http://127.0.0.1:9/a.html");
  auto windowed = open("http://127.0.0.1:9/b.html");
  ASSERT_TRUE(loaded(closed.id) && loaded(windowed.id));
  log_a_line(closed.id);
  log_a_line(windowed.id);
  ASSERT_TRUE(call("browser_tab_close", {{"id", closed.id}}));
  // The second tab goes by the other route: it was never shown in another window, so it closes
  // with main.
  loop_.sync([&] { area_.engine->window_closed("main"); });
  for (const auto& id : {closed.id, windowed.id}) {
    // False means that the tab has no log at all; console_of could not tell that from an empty
    // one.
    EXPECT_FALSE(devtools.with_console(id, [](auto&, uint64_t) {})) << id;
    EXPECT_FALSE(devtools.with_dev_state(id, [](TabDevState&) {})) << id;
    auto again = open("http://127.0.0.1:9/c.html", {{"reuseId", id}});
    ASSERT_EQ(again.id, id);
    EXPECT_TRUE(console_of(devtools, id).empty()) << id;
    // The outer check proves that the callback ran; without it, missing state would pass the inner
    // check unseen.
    EXPECT_TRUE(devtools.with_dev_state(id, [](TabDevState& dev) { EXPECT_TRUE(dev.net.entries.empty()); })) << id;
  }
}

TEST_F(BrowserEngineTest, RefusedAndStoppedLoadsEndAndReleaseWaiters) {
  // A new tab sent to the application's own host shows nothing: the refusal becomes its load error.
  auto own = open("http://q7asset.localhost/x");
  ASSERT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) {
    return has(p, own.id) && has(p, R"("loadError":"q7 does not open this address in its browser")");
  }));
  EXPECT_EQ(area_.engine->load_end_reason(own.id), "q7 does not open this address in its browser");
  EXPECT_FALSE(area_.engine->tab_info(own.id)->loading);

  // A shown page stays: the tab's address goes back to it.
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // Taken before the navigation, so an end that comes before the wait starts still counts as later
  // than this number.
  auto seq = area_.engine->load_seq(tab.id);
  EXPECT_EQ(call("browser_navigate", {{"id", tab.id}, {"input", "http://q7app.localhost/"}}).value(),
            "http://q7app.localhost/");
  EXPECT_TRUE(area_.engine->wait_for_load(tab.id, seq, 10s));
  auto back = area_.engine->tab_info(tab.id);
  EXPECT_EQ(back->url, "http://127.0.0.1:9/a.html");
  EXPECT_FALSE(back->load_error);

  seq = area_.engine->load_seq(tab.id);
  ASSERT_TRUE(call("browser_go", {{"id", tab.id}, {"what", "stop"}}));
  EXPECT_TRUE(area_.engine->wait_for_load(tab.id, seq, 10s));
  // A stopped load has a reason for ending but no load error, so code that looks for a failed page
  // must not go by the reason alone.
  EXPECT_EQ(area_.engine->load_end_reason(tab.id), "the load was stopped");
  EXPECT_FALSE(area_.engine->tab_info(tab.id)->load_error);
  EXPECT_EQ(call("browser_navigate", {{"id", "bt00000000000000"}, {"input", "x.com"}}).error(),
            "no tab bt00000000000000");
}

TEST_F(BrowserEngineTest, AClosedWindowTakesItsTabsAlong) {
  auto session = Json{{"kind", "profile"}, {"id", "default"}};
  auto tab = open("http://127.0.0.1:9/a.html", {{"session", session}});
  auto other = open("http://127.0.0.1:9/b.html");
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", other.id}, {"visible", true}}}}, "w2"));
  // The first tab left the screen once, so it has a saved state.
  ASSERT_TRUE(call("browser_pages_set_hidden", {{"ids", {tab.id}}, {"hidden", false}}));
  ASSERT_TRUE(call("browser_pages_set_hidden", {{"ids", {tab.id}}, {"hidden", true}}));
  auto folder = base_.path() / "browser/tabstate";
  for (int i = 0; i < 1000 && !read_tab_state(folder, tab.id); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(read_tab_state(folder, tab.id));

  loop_.sync([&] { area_.engine->window_closed("main"); });
  EXPECT_FALSE(area_.engine->tab_info(tab.id));
  EXPECT_TRUE(area_.engine->tab_info(other.id));
  EXPECT_TRUE(events_->wait_for("browser:tab-closed", [&](const std::string& p) { return has(p, tab.id); }));
  // The file from the earlier hiding is already there, so its existence proves nothing; the poll
  // waits for the closing time to be written into it.
  for (int i = 0; i < 1000 && !read_tab_state(folder, tab.id)->closed_at; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(read_tab_state(folder, tab.id)->closed_at);

  // At quit every open tab keeps its state, not as a closed tab.
  area_.engine->save_open_tabs();
  // The state is read at once, so save_open_tabs must have written it before it returned.
  auto kept = read_tab_state(folder, other.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->url, "http://127.0.0.1:9/b.html");
  EXPECT_FALSE(kept->closed_at);
}

}  // namespace
}  // namespace q7::browser
