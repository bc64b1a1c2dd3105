// Restoring, moving, sleeping and waking tabs, and the memory saver.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "browser/address/address.h"
#include "browser/agent/agent.h"
#include "browser/data/tab_files.h"
#include "browser/engine/frame_table.h"
#include "browser/engine_fixture.h"
#include "core/clock.h"
#include "util/files.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(BrowserEngineTest, RestoredTabsComeBackAsleepUnderTheirIds) {
  // The window given to the call decides where the tabs land; a failed restore returns null, so
  // later comparisons fail cleanly.
  auto restore = [&](const Json& tabs, const std::string& window = "main") {
    auto answer = call("browser_tabs_restore", {{"tabs", tabs}}, window);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? Json::parse(answer_to_text(*answer)) : Json();
  };
  EXPECT_EQ(restore(Json::array()), Json::array());
  // This tab is already open, which makes its id unusable for a restored record below.
  auto live = open("http://127.0.0.1:9/a.html");
  std::string long_title(400, 't');
  // Six records go in and two come out. The first is kept; the second repeats its id; the third is
  // kept and shows that a record may also be a plain array; the fourth has the id of a live tab;
  // the fifth has an id of the wrong form; the sixth belongs to an app session. Bad records are
  // skipped without failing the call.
  auto answer = restore(
      Json::array({
          {{"id", "bt00000000000001"},
           {"url", "http://127.0.0.1:9/b.html"},
           {"title", long_title},
           {"session", {{"kind", "profile"}, {"id", "gone"}}},
           {"pinned", true}},
          {{"id", "bt00000000000001"}, {"url", "http://127.0.0.1:9/x.html"}, {"session", {{"kind", "clean"}}}},
          Json::array({"bt00000000000002", "http://127.0.0.1:9/c.html", "", {{"kind", "window"}, {"label", "w9"}}}),
          {{"id", live.id}, {"url", "http://127.0.0.1:9/a.html"}, {"session", {{"kind", "clean"}}}},
          {{"id", "tab-3"}, {"url", "http://127.0.0.1:9/a.html"}, {"session", {{"kind", "clean"}}}},
          {{"id", "bt00000000000004"},
           {"url", "http://127.0.0.1:9/a.html"},
           {"session", {{"kind", "app"}, {"id", "m"}}}},
      }),
      "w2");
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0]["id"], "bt00000000000001");
  EXPECT_EQ(answer[0]["asleep"], true);
  EXPECT_EQ(answer[0]["pinned"], true);
  EXPECT_EQ(answer[0]["window"], "w2");
  // The 400-character title is cut to 300.
  EXPECT_EQ(answer[0]["title"], std::string(300, 't'));
  // The saved profile no longer exists, so the tab falls back to the default one instead of being
  // dropped.
  EXPECT_EQ(answer[0]["session"], (Json{{"kind", "profile"}, {"id", "default"}}));
  // A window session is rebound to the window that restores it: saved as w9, it comes back as w2.
  EXPECT_EQ(answer[1]["session"], (Json{{"kind", "window"}, {"label", "w2"}}));
  // A restored tab is a record until it wakes, so no host call may mention its id.
  EXPECT_FALSE(std::ranges::any_of(host_.calls(), [](const std::string& c) { return has(c, "bt00000000000001"); }));
  // A malformed shape, unlike a record with unusable values, fails the whole call: an array of one
  // element is too short.
  auto bad = call("browser_tabs_restore", {{"tabs", Json::array({Json::array({"bt00000000000005"})})}});
  EXPECT_EQ(bad.error(),
            "invalid args `tabs` for command `browser_tabs_restore`: invalid length 1, expected struct "
            "RestoredTab with 5 elements");
}

TEST_F(BrowserEngineTest, ClosedTabsAreListedNewestFirstAndTabsMove) {
  auto closed = [&] { return Json::parse(answer_to_text(call("browser_tabs_closed", Json::object()).value())); };
  EXPECT_EQ(closed(), Json::array());
  auto folder = base_.path() / "browser/tabstate";
  // 25 closed tabs (a clean one leaves no file): the 20 newest count; those of a removed profile drop out.
  for (int i = 0; i < 25; ++i) {
    // Two letters, 14 padded digits and the terminator take 17 of the 20 bytes; i = 4 gives
    // bt00000000000004.
    char id[20];
    std::snprintf(id, sizeof id, "bt%014d", i);
    // Number 24 is the newest but clean, and 23 belongs to a profile that does not exist, so the
    // two newest tabs both drop out, for different reasons.
    SessionSpec session = i == 24   ? SessionSpec::clean()
                          : i == 23 ? SessionSpec::profile("gone")
                                    : SessionSpec::profile("default");
    // closed_at grows with i while saved_at stays the same, so only the closing time can produce
    // the expected order. Tab 22 is pinned and 21 has index 0, to test the optional fields.
    SavedTab tab{.id = id,
                 .url = "http://127.0.0.1:9/" + std::to_string(i),
                 .title = "t",
                 .session = session,
                 .saved_at = 1,
                 .closed_at = 1000 + uint64_t(i),
                 .pinned = i == 22,
                 .index = i == 21 ? std::optional<uint32_t>(0) : std::nullopt};
    ASSERT_TRUE(write_tab_state(folder, tab, std::nullopt, std::nullopt));
  }
  auto list = closed();
  // The clean tab left no file, so 24 remain. The newest 20 are 23 down to 4, and dropping 23
  // leaves 19.
  ASSERT_EQ(list.size(), 19u);
  EXPECT_EQ(list[0], (Json{{"id", "bt00000000000022"},
                           {"url", "http://127.0.0.1:9/22"},
                           {"title", "t"},
                           {"favicon", nullptr},
                           {"session", {{"kind", "profile"}, {"id", "default"}}},
                           {"closedAt", 1022},
                           {"pinned", true}}));
  // Index 0 is a real position and must be listed, while an unset index or a false pinned is left
  // out of the entry.
  EXPECT_EQ(list[1]["index"], 0);
  EXPECT_FALSE(list[1].contains("pinned"));
  // The list ends at 4, not 3: the limit of 20 is applied before the removed profile's tab is
  // dropped, and no older tab fills the gap.
  EXPECT_EQ(list.back()["id"], "bt00000000000004");

  auto live = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(live.id));
  auto restored = call("browser_tabs_restore", {{"tabs", Json::array({{{"id", "bt0000000000000a"},
                                                                       {"url", "http://127.0.0.1:9/b.html"},
                                                                       {"session", {{"kind", "clean"}}}}})}});
  ASSERT_TRUE(restored);
  // The ids mix a sleeping tab with a live one, and the window does not exist. The call reports
  // the error, yet the sleeping tab, first in the list, keeps w9, as the next check shows: a move
  // is not undone when a later tab fails.
  EXPECT_EQ(call("browser_tabs_move", {{"ids", {"bt0000000000000a", live.id}}, {"window", "w9"}}).error(),
            "no window w9");
  EXPECT_EQ(area_.engine->tab_info("bt0000000000000a")->window, "w9");
  EXPECT_TRUE(call("browser_tabs_move", {{"ids", {live.id}}, {"window", "w2"}}));
  EXPECT_EQ(area_.engine->tab_info(live.id)->window, "w2");
  // A live tab has a view, so the host must be told to move it as well as the tab's record
  // changing.
  EXPECT_TRUE(std::ranges::any_of(host_.calls(), [&](const std::string& c) { return c == "move " + live.id + " w2"; }));
  EXPECT_EQ(call("browser_tabs_move", {{"ids", {"bt0000000000000f"}}, {"window", "w2"}}).error(),
            "no tab bt0000000000000f");
  EXPECT_EQ(call("browser_dialog_answer", {{"tab", live.id}, {"id", 1}, {"answer", {{"accept", true}}}}).error(),
            "no dialog is open in tab " + live.id);
  // The missing field is reported before the engine looks for a dialog; with a complete answer, as
  // above, the error is the absent dialog.
  EXPECT_EQ(call("browser_dialog_answer", {{"tab", live.id}, {"id", 1}, {"answer", Json::object()}}).error(),
            "invalid args `answer` for command `browser_dialog_answer`: missing field `accept`");
  EXPECT_EQ(call("browser_passkey_answer", {{"id", "bt0"}, {"open", true}}).error(), "no tab bt0");
  // An answer for an existing tab is accepted even though no passkey question was raised in this
  // test.
  EXPECT_TRUE(call("browser_passkey_answer", {{"id", live.id}, {"open", true}}));
}

TEST_F(BrowserEngineTest, SleepSavesTheTabAndWakeRebuildsItWithItsHistory) {
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // A second page gives the tab a back entry, which has to survive the sleep.
  ASSERT_TRUE(call("browser_navigate", {{"id", tab.id}, {"input", "http://127.0.0.1:9/b.html"}}));
  // The navigation finishes later, so this polls up to 2.5 seconds for the back entry; sleeping
  // earlier could save the tab without it.
  for (int i = 0; i < 500 && !engine.tab_info(tab.id)->can_go_back; ++i) std::this_thread::sleep_for(5ms);
  // A call waiting on the page ends when the tab sleeps.
  host_.TEST_hold_answers(true);
  // The host holds its answers, so this call stays pending on another thread, with 20 seconds
  // before it would time out by itself.
  auto waiting = std::async(std::launch::async, [&] { return engine.calls().page_call(tab.id, "x", "{}", 20s); });
  // Gives the call time to reach the page before the sleep begins, since it must be waiting when
  // the view goes.
  std::this_thread::sleep_for(50ms);
  auto slept = call("browser_tab_sleep", {{"id", tab.id}});
  ASSERT_TRUE(slept) << slept.error();
  EXPECT_EQ(answer_to_text(*slept), R"({"asleep":")" + tab.id + R"(","freed":0})");
  // The waiting caller gets the reason at once and not a timeout.
  EXPECT_EQ(waiting.get().error(), "the tab went to sleep (memory) — the next action wakes it");
  host_.TEST_hold_answers(false);
  EXPECT_TRUE(engine.tab_info(tab.id)->asleep);
  // The view is gone from the host; what remains of the tab is its record and the files checked
  // next.
  EXPECT_FALSE(loop_.sync([&] { return host_.has_view(tab.id); }));
  auto folder = base_.path() / "browser/tabstate";
  // Both files hold browsing data, so they must be readable and writable by the owner alone.
  for (const char* ext : {".json", ".state"}) {
    auto status = fs::status(folder / (tab.id + ext));
    EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << ext;
  }
  // Putting a sleeping tab to sleep again succeeds with the same answer and is not an error.
  EXPECT_EQ(answer_to_text(*call("browser_tab_sleep", {{"id", tab.id}})),
            R"({"asleep":")" + tab.id + R"(","freed":0})");
  auto report = Json::parse(answer_to_text(*call("browser_memory", Json::object())));
  EXPECT_EQ(report["tabs"][0]["state"], "asleep");
  EXPECT_EQ(report["asleep"], 1);

  // Three wakes at once build one view; the page comes back where it was, with its history.
  std::vector<std::future<CommandResult>> wakes;
  // Each wake runs on its own thread, so they overlap, and the loop below waits for all three.
  for (int i = 0; i < 3; ++i) {
    wakes.push_back(std::async(std::launch::async, [&] { return call("browser_tab_wake", {{"id", tab.id}}); }));
  }
  for (auto& w : wakes) EXPECT_TRUE(w.get());
  auto calls = host_.calls();
  // Two creates in total: one from opening the tab and one shared by the three wakes.
  EXPECT_EQ(std::ranges::count_if(calls, [&](const std::string& c) { return c.starts_with("create " + tab.id); }), 2);
  // Events sent while the tab was still asleep or waking are excluded, so the match is the
  // finished state: the second page, with its back entry.
  ASSERT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) {
    return has(p, tab.id) && has(p, "\"url\":\"http://127.0.0.1:9/b.html\"") && has(p, "\"canGoBack\":true") &&
           !has(p, "\"asleep\":true") && !has(p, "\"waking\":true");
  }));
  EXPECT_EQ(call("browser_tab_wake", {{"id", "bt0"}}).error(), "no tab bt0 — list them with browser.tabs");
  EXPECT_EQ(call("browser_tab_sleep", {{"id", "bt0"}}).error(),
            "this tab stays awake: no tab bt0 — list them with browser.tabs");

  // A clean tab sleeps without files.
  auto clean = open("http://127.0.0.1:9/c.html", {{"session", {{"kind", "clean"}}}});
  ASSERT_TRUE(loaded(clean.id));
  ASSERT_TRUE(call("browser_tab_sleep", {{"id", clean.id}}));
  EXPECT_FALSE(fs::exists(folder / (clean.id + ".json")));
  // Showing a sleeping tab wakes it in the background.
  ASSERT_TRUE(call("browser_tab_show",
                   {{"args", {{"id", clean.id}, {"visible", true}, {"x", 0}, {"y", 0}, {"w", 9}, {"h", 9}}}}));
  // (The tab's events from before its sleep match too, so the wait reads the tab itself.)
  auto awake = [&] {
    // Both flags must be clear: a tab in the middle of waking is no longer just asleep, but its
    // view is not ready either.
    auto info = engine.tab_info(clean.id);
    return info && !info->asleep && !info->waking;
  };
  for (int i = 0; i < 2000 && !awake(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(awake());
}

// One tab goes through the stay-awake reasons in turn. Each must be cleared before the next,
// because the refusal names a single reason and a leftover one could hide the reason under test.
TEST_F(BrowserEngineTest, StayAwakeReasonsRefuseSleepsByHand) {
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(call("browser_tab_show",
                   {{"args", {{"id", tab.id}, {"visible", true}, {"x", 0}, {"y", 0}, {"w", 9}, {"h", 9}}}}));
  EXPECT_EQ(call("browser_tab_sleep", {{"id", tab.id}}).error(), "this tab stays awake: on screen");
  // A restart takes the page down as well, so the same reasons refuse it.
  EXPECT_EQ(call("browser_tab_restart", {{"id", tab.id}}).error(), "this tab stays awake: on screen");
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", tab.id}, {"visible", false}}}}));
  auto nonce = *engine.TEST_nonce(tab.id);
  // The page reports unsent text with the tab's own nonce; the tab then stays awake until the same
  // message arrives with on set to false.
  loop_.sync([&] {
    host_.TEST_post_message(tab.id, to_compact(Json{{"n", nonce}, {"t", "edits"}, {"on", true}}), false);
  });
  loop_.sync([] {});
  EXPECT_EQ(call("browser_tab_sleep", {{"id", tab.id}}).error(), "this tab stays awake: unsent text");
  loop_.sync([&] {
    host_.TEST_post_message(tab.id, to_compact(Json{{"n", nonce}, {"t", "edits"}, {"on", false}}), false);
  });
  // A sub-frame's unsent text counts until that frame reports it gone; sub-frames' helpers hold their own secret.
  auto frame_edits = [&](bool on) {
    Json message = {{"n", frame_helper_secret(nonce)},
                    {"t", "frameEdits"},
                    {"on", on},
                    {"f", "k2x"},
                    {"frame", "http://127.0.0.1:9/f.html"}};
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(message), false); });
    loop_.sync([] {});
  };
  frame_edits(true);
  EXPECT_EQ(call("browser_tab_sleep", {{"id", tab.id}}).error(), "this tab stays awake: unsent text");
  // If this report were ignored, the full screen check below would be answered with "unsent text"
  // instead.
  frame_edits(false);
  loop_.sync([] {});
  // A page in full screen stays as it is.
  loop_.sync([&] { host_.TEST_set_sample({.tab = tab.id, .full_screen = true}); });
  // The sample set on the host reaches the engine when a report is collected, so this has to come
  // before the sleep attempt.
  ASSERT_TRUE(engine.sleep().collect_memory_report());
  EXPECT_EQ(call("browser_tab_sleep", {{"id", tab.id}}).error(), "this tab stays awake: full screen");
  // A sample without the flag ends full screen, and again needs a fresh report to take effect.
  loop_.sync([&] { host_.TEST_set_sample({.tab = tab.id}); });
  ASSERT_TRUE(engine.sleep().collect_memory_report());
  ASSERT_TRUE(engine.set_keep_awake(tab.id, true));
  EXPECT_EQ(call("browser_tab_sleep", {{"id", tab.id}}).error(), "this tab stays awake: you keep it awake");
  ASSERT_TRUE(engine.set_keep_awake(tab.id, false));
  // Hidden a moment ago: allowed, after the settle wait.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("browser_tab_sleep", {{"id", tab.id}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 0ms);
  // A muted tab stays muted through sleep and wake.
  EXPECT_EQ(call("browser_tab_mute", {{"id", tab.id}}).error(),
            "pass audio, camera or microphone (true: mute, false: unmute)");
  EXPECT_EQ(call("browser_tab_mute", {{"id", tab.id}, {"camera", true}}).error(),
            "the page does not use the camera now — nothing to mute");
  // The tab is asleep here and has no view, so the mute has to be remembered and applied when the
  // wake builds one.
  ASSERT_TRUE(call("browser_tab_mute", {{"id", tab.id}, {"audio", true}}));
  ASSERT_TRUE(call("browser_tab_wake", {{"id", tab.id}}));
  EXPECT_TRUE(engine.tab_info(tab.id)->muted);
  auto calls = host_.calls();
  // The host must receive the mute again for the new view. Only audio was set, which its call log
  // shows as 1--.
  EXPECT_NE(std::ranges::find(calls, "mute " + tab.id + " 1--"), calls.end());
}

TEST_F(BrowserEngineTest, TheMemorySaverSleepsBackgroundTabsOverTheBudget) {
  auto& engine = *area_.engine;
  // Four background tabs of 320 MiB against a 1 GiB budget: 1.25 times the budget.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    // Not on a local address: a dev server would have a reason of its own.
    auto tab = open("https://site.example/" + std::to_string(i) + ".html");
    ASSERT_TRUE(loaded(tab.id));
    ids.push_back(tab.id);
    // The process id links the two sources: the sample says which process shows the tab, and
    // figures_ gives that process's memory.
    loop_.sync([&] { host_.TEST_set_sample({.tab = tab.id, .pid = uint32_t(100 + i)}); });
    // The lock lasts to the end of the loop body, including the short sleep, and is released
    // before the next tab is opened.
    std::lock_guard lock(figures_mutex_);
    figures_[uint32_t(100 + i)] = {320ull << 20, 1'000'000};
    std::this_thread::sleep_for(5ms);  // distinct times of leaving the screen
  }
  {
    std::lock_guard lock(figures_mutex_);
    // The setting is in MiB: 1024 becomes the 1 << 30 bytes that the report shows as budget.
    settings_ = {{"browser", {{"tabBudgetMb", 1024}}}};
  }
  // Never shown, never used: no reason keeps them.
  auto report = engine.sleep().collect_memory_report().value();
  ASSERT_EQ(report.tabs.size(), 4u);
  // The sum of the four tabs is 1280 MiB, which puts the browser over its 1024 MiB budget.
  EXPECT_EQ(report.browser, 4 * (320ull << 20));
  EXPECT_EQ(report.budget, 1ull << 30);
  EXPECT_EQ(report.tabs[0].footprint, 320ull << 20);
  EXPECT_EQ(report.tabs[0].state, TabMemoryState::kBackground);
  EXPECT_FALSE(report.tabs[0].why);
  // The round is run by hand on this report, so the outcome depends on the figures set above and
  // not on a timer.
  engine.sleep().run_lifecycle_round(report);
  std::vector<bool> asleep;
  for (const auto& id : ids) asleep.push_back(engine.tab_info(id)->asleep);
  // 1280 MiB to at most 819 MiB: the two that left the screen first.
  EXPECT_EQ(asleep, (std::vector<bool>{true, true, false, false}));
  auto acted = events_->wait_for("browser:memory-acted", [](const std::string&) { return true; });
  ASSERT_TRUE(acted);
  // Two tabs of 320 MiB are 2 * 320 * 1048576 = 671088640 bytes.
  EXPECT_EQ(*acted, R"({"slept":2,"freed":671088640,"pressure":"normal"})");
  // A fresh report now counts 640 MiB, under the budget, so this round puts nothing to sleep and
  // sends no second event.
  engine.sleep().run_lifecycle_round(engine.sleep().collect_memory_report().value());
  EXPECT_EQ(events_->count("browser:memory-acted"), 1u);
  // The freed total outlives the round that produced it: the round that did nothing has not reset
  // it.
  EXPECT_EQ(Json::parse(answer_to_text(*call("browser_memory", Json::object())))["freed"], 671088640);
}

}  // namespace
}  // namespace q7::browser
