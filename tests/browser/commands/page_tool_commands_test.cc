// Window keys, dictation keys and page controls of the browser engine on the recording host.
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

TEST_F(BrowserEngineTest, WindowKeysReachTheWindowsTabsAndComeBack) {
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  Json table = Json::array(
      {{{"code", "KeyB"}, {"ctrl", true}, {"alt", false}, {"shift", false}, {"meta", false}, {"k", "toggle-sidebar"}}});
  auto sent = [&] {
    loop_.sync([] {});
    auto calls = host_.calls();
    return std::ranges::count_if(calls, [&](const std::string& line) {
      return line.starts_with("script " + tab.id + " window.__q7agent && window.__q7agent(") &&
             has(line, "'windowKeys'");
    });
  };
  ASSERT_TRUE(call("browser_window_keys", {{"keys", table}}));
  EXPECT_EQ(sent(), 1);
  ASSERT_TRUE(call("browser_window_keys", {{"keys", table}}));  // unchanged: not sent again
  EXPECT_EQ(sent(), 1);
  EXPECT_EQ(call("browser_window_keys", {{"keys", Json::array({{{"code", "KeyB"}}})}}).error(),
            "invalid args `keys` for command `browser_window_keys`: window key 1: missing field `k`");
  table[0]["ctrl"] = false;
  EXPECT_EQ(call("browser_window_keys", {{"keys", table}}).error(), "not a window key table");
  // Showing the tab again hands it the table once more.
  ASSERT_TRUE(call("browser_tab_show",
                   {{"args", {{"id", tab.id}, {"visible", true}, {"x", 0}, {"y", 0}, {"w", 9}, {"h", 9}}}}));
  EXPECT_EQ(sent(), 2);
  // So does a new document of the tab (a link followed), which starts without it and says hello.
  auto nonce = *engine.TEST_nonce(tab.id);
  loop_.sync([&] {
    host_.TEST_post_message(tab.id, to_compact(Json{{"n", nonce}, {"t", "dictationHello"}, {"popup", false}}), false);
  });
  // The message is handled off the loop: wait for its script.
  for (int i = 0; i < 500 && sent() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent(), 3);

  auto press = [&](const char* k) {
    loop_.sync([&] {
      host_.TEST_post_message(tab.id, to_compact(Json{{"n", nonce}, {"t", "winKey"}, {"k", k}}), false);
    });
    loop_.sync([] {});
  };
  press("not-in-table");
  press("toggle-sidebar");
  auto event = events_->wait_for("browser:window-key", [](const std::string&) { return true; });
  ASSERT_TRUE(event);
  EXPECT_EQ(Json::parse(*event), (Json{{"tab", tab.id}, {"key", "toggle-sidebar"}, {"window", "main"}}));
  EXPECT_EQ(events_->count("browser:window-key"), 1u);
  // The page world has no nonce: its messages never press window keys.
  loop_.sync([&] {
    host_.TEST_post_message(tab.id, to_compact(Json{{"t", "winKey"}, {"k", "toggle-sidebar"}}), true);
  });
  loop_.sync([] {});
  EXPECT_EQ(events_->count("browser:window-key"), 1u);
}

TEST_F(BrowserEngineTest, DictationShortcutReachesEveryPageAndKeyReportsTheTabsWindow) {
  auto a = open("http://127.0.0.1:9/a.html");
  auto b = open("http://127.0.0.1:9/b.html", {{"window", "w2"}});
  ASSERT_TRUE(loaded(a.id) && loaded(b.id));
  auto pushed = [&](const std::string& id) {
    loop_.sync([] {});
    std::vector<std::string> values;
    for (const auto& line : host_.calls()) {
      auto at = line.find(", 0, 'dictationKey', ");
      if (line.starts_with("script " + id + " ") && at != std::string::npos) values.push_back(line.substr(at + 21));
    }
    return values;
  };
  Json key = {{"kind", "key"}, {"code", "KeyD"}, {"ctrl", true}, {"alt", false}, {"shift", false}, {"meta", false}};
  EXPECT_EQ(
      call("browser_dictation_key",
           {{"key",
             {{"kind", "chord"}, {"code", "KeyD"}, {"ctrl", true}, {"alt", false}, {"shift", false}, {"meta", false}}}})
          .error(),
      "not a dictation shortcut");
  EXPECT_EQ(
      call("browser_dictation_key", Json::object()).error(),
      "invalid args `key` for command `browser_dictation_key`: command browser_dictation_key missing required key key");
  EXPECT_EQ(pushed(a.id).size(), 0u);
  ASSERT_TRUE(call("browser_dictation_key", {{"key", key}}));
  ASSERT_TRUE(call("browser_dictation_key", {{"key", key}}));  // unchanged: sent once
  std::string plain = R"({"kind":"key","code":"KeyD","ctrl":true,"alt":false,"shift":false,"meta":false,"esc":false})";
  EXPECT_EQ(pushed(a.id), std::vector<std::string>{plain + ")"});
  EXPECT_EQ(pushed(b.id), std::vector<std::string>{plain + ")"});

  // A window that dictates makes every page hand Escape back, until the window goes away.
  key["esc"] = true;
  ASSERT_TRUE(call("browser_dictation_key", {{"key", key}}, "w2"));
  EXPECT_EQ(pushed(a.id).size(), 2u);
  EXPECT_TRUE(has(pushed(a.id).back(), "\"esc\":true"));

  // A new document asks and gets the value the pages have.
  auto nonce = *area_.engine->TEST_nonce(a.id);
  auto post = [&](const std::string& id, Json message) {
    message["n"] = *area_.engine->TEST_nonce(id);
    loop_.sync([&] { host_.TEST_post_message(id, to_compact(message), false); });
    loop_.sync([] {});
  };
  post(a.id, {{"t", "dictationHello"}, {"popup", false}});
  EXPECT_EQ(pushed(a.id).size(), 3u);
  EXPECT_TRUE(has(pushed(a.id).back(), "\"esc\":true"));

  // Reports reach only the window that shows the tab; malformed ones are dropped.
  post(a.id, {{"t", "dictation"}, {"e", "down"}, {"code", "KeyD"}, {"key", ""}, {"ctrl", true}});
  post(a.id, {{"t", "dictation"}, {"e", "down"}, {"code", "KeyD"}, {"key", "d"}});
  post(b.id, {{"t", "dictation"}, {"e", "up"}, {"code", "Key-D"}, {"key", ""}});
  auto report = events_->wait_for("browser:dictation-key", [](const std::string&) { return true; });
  ASSERT_TRUE(report);
  EXPECT_EQ(
      *report,
      "{\"tab\":\"" + a.id +
          R"(","key":{"e":"down","code":"KeyD","key":"","letter":false,"ctrl":true,"alt":false,"shift":false,"meta":false,"repeat":false}})");
  EXPECT_EQ(events_->count("browser:dictation-key"), 1u);

  // Closing the dictating window hands Escape back to the pages left; off then sends null once.
  loop_.sync([&] { area_.engine->window_closed("w2"); });
  EXPECT_TRUE(has(pushed(a.id).back(), "\"esc\":false"));
  ASSERT_TRUE(call("browser_dictation_key", {{"key", nullptr}}));
  ASSERT_TRUE(call("browser_dictation_key", {{"key", nullptr}}));
  EXPECT_EQ(std::ranges::count(pushed(a.id), "null)"), 1);
  post(a.id, {{"t", "dictation"}, {"e", "down"}, {"code", "KeyD"}, {"key", ""}});  // dictation is off
  EXPECT_EQ(events_->count("browser:dictation-key"), 1u);
  (void)nonce;
}

TEST_F(BrowserEngineTest, DictationTargetAndInsertChecks) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // The fake page answers with its call, which names no editable focus.
  EXPECT_TRUE(call("browser_dictation_target", {{"tab", tab.id}}).value().is_null());
  EXPECT_EQ(call("browser_dictation_target", {{"tab", "bt-none"}}).error(), "no tab bt-none");
  auto insert = [&](const std::string& id, std::string text, uint64_t since) {
    return call("browser_dictation_insert", {{"tab", id}, {"text", std::move(text)}, {"since", since}});
  };
  EXPECT_EQ(insert(tab.id, "", 0).value(), false);
  EXPECT_EQ(insert("bt-none", std::string(262145, 'a'), 0).value(), false);  // too long: no main-thread step
  EXPECT_EQ(insert("bt-none", std::string(262144, 'a'), 0).error(), "the tab is gone");
  EXPECT_EQ(insert(tab.id, "hello", 0).value(), false);  // navigated since
  EXPECT_EQ(insert(tab.id, "hello", uint64_t(unix_millis_now()) + 1000).value(), false);
}

TEST_F(BrowserEngineTest, ZoomFocusPickCancelAndReader) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto zoom_calls = [&] {
    loop_.sync([] {});
    std::vector<std::string> lines;
    for (const auto& line : host_.calls())
      if (line.starts_with("zoom ")) lines.push_back(line);
    return lines;
  };
  ASSERT_TRUE(call("browser_zoom", {{"id", tab.id}, {"zoom", 0.1}}));
  ASSERT_TRUE(call("browser_zoom", {{"id", tab.id}, {"zoom", 7}}));
  EXPECT_EQ(zoom_calls(), (std::vector<std::string>{"zoom " + tab.id + " 0.25", "zoom " + tab.id + " 5"}));
  EXPECT_EQ(area_.engine->tab_info(tab.id)->zoom, 5);
  EXPECT_EQ(call("browser_zoom", {{"id", "bt-none"}, {"zoom", 1}}).error(), "no tab bt-none");
  EXPECT_EQ(call("browser_zoom", {{"id", tab.id}}).error(),
            "invalid args `zoom` for command `browser_zoom`: command browser_zoom missing required key zoom");
  // A sleeping tab keeps the factor without waking and gets it on its next view.
  ASSERT_TRUE(area_.engine->sleep().put_tab_to_sleep(tab.id));
  ASSERT_TRUE(call("browser_zoom", {{"id", tab.id}, {"zoom", 1.5}}));
  EXPECT_EQ(zoom_calls().size(), 2u);
  EXPECT_TRUE(area_.engine->tab_info(tab.id)->asleep);
  EXPECT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) { return has(p, "\"zoom\":1.5"); }));
  // Reader pictures of a sleeping tab with nothing to fetch answer {} without waking it.
  EXPECT_EQ(call("browser_tab_reader_images", {{"id", tab.id}, {"urls", {"data:x"}}}).value(), Json::object());
  EXPECT_TRUE(area_.engine->tab_info(tab.id)->asleep);
  ASSERT_TRUE(area_.engine->sleep().wake_tab(tab.id));
  EXPECT_EQ(zoom_calls().back(), "zoom " + tab.id + " 1.5");
  ASSERT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) {
    return has(p, "\"id\":\"" + tab.id + "\"") && !has(p, "\"waking\"") && !has(p, "\"asleep\":true") &&
           has(p, "\"zoom\":1.5");
  }));

  ASSERT_TRUE(call("browser_focus_chrome", Json::object(), "w2"));
  loop_.sync([] {});
  EXPECT_TRUE(std::ranges::count(host_.calls(), std::string("focus_interface w2")) == 1);
  EXPECT_TRUE(call("browser_tab_pick_cancel", {{"id", tab.id}}).value().is_null());

  // Reader: the page's record comes back unchanged (the fake page echoes the call and its arguments).
  auto read = call("browser_tab_reader", {{"id", tab.id}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(answer_to_text(*read), R"({"args":{"args":{"mode":"article"},"op":"read"},"op":"agent"})");
  EXPECT_EQ(call("browser_tab_reader", {{"id", "bt-none"}}).error(), "no tab bt-none");
  // A reload while the page reads ends the read with the old document; the new one is read once it has loaded.
  auto read_calls = [&] {
    auto calls = host_.calls();
    return std::ranges::count_if(calls, [](const std::string& line) { return has(line, R"("op":"read")"); });
  };
  const auto before = read_calls();
  host_.TEST_hold_answers(true);
  std::expected<Json, std::string> reread;
  std::thread reader([&] { reread = call("browser_tab_reader", {{"id", tab.id}}); });
  for (int i = 0; i < 1000 && read_calls() == before; ++i) std::this_thread::sleep_for(5ms);
  // The held call is recorded before the host looks at the hold: let go of it on the loop, once that call is done.
  loop_.sync([&] {
    host_.TEST_hold_answers(false);
    host_.TEST_page_navigates(tab.id, area_.engine->tab_info(tab.id)->url);
  });
  reader.join();
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(answer_to_text(*reread), answer_to_text(*read));
  EXPECT_EQ(read_calls(), before + 2);
  EXPECT_EQ(call("browser_tab_reader_images", {{"id", tab.id}, {"urls", {"https://x/a.png"}}}).error(),
            "saving a web archive is not available in this version of q7");
  EXPECT_EQ(call("browser_tab_reader_images", {{"id", tab.id}, {"urls", "https://x/a.png"}}).error(),
            "invalid args `urls` for command `browser_tab_reader_images`: invalid type: string, expected an array of "
            "strings");
  auto blank = open("about:blank");
  EXPECT_EQ(call("browser_tab_reader", {{"id", blank.id}}).error(), "this tab shows no page to read");
  EXPECT_EQ(call("browser_tab_reader_images", {{"id", blank.id}, {"urls", {"https://x/a.png"}}}).value(),
            Json::object());
}

// Blocking switched off for a site: the agent's switch with its reload flag reloads the tabs showing the site (its
// subdomains too) and no other; the interface's reloads the one tab it names.

}  // namespace
}  // namespace q7::browser
