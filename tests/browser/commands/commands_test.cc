// Opening and loading tabs: blocking switches, user agents, argument errors and the navigation guard.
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

TEST_F(BrowserEngineTest, BlockingSiteSwitchReloadsThatSitesTabs) {
  auto shop = open("https://shop.example.com/cart");
  auto other = open("https://example.org/");
  ASSERT_TRUE(loaded(shop.id));
  ASSERT_TRUE(loaded(other.id));
  auto reloads = [&](const TabInfo& tab) {
    loop_.sync([] {});
    return std::ranges::count(host_.calls(), "go " + tab.id + " reload");
  };
  auto off = run_agent_action(
      area_, {{"action", "blockingSite"}, {"site", "example.com"}, {"on", false}, {"reload", true}}, std::nullopt);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["reloadedTabs"], Json::array({shop.id}));
  EXPECT_EQ(reloads(shop), 1);
  EXPECT_EQ(reloads(other), 0);

  auto data = browser_data_commands(area_);
  auto command = std::ranges::find_if(data, [](const auto& c) { return c.name == "browser_blocking"; });
  CallContext context{"main", events_, {}};
  auto on =
      command->body(context, {{"op", {{"op", "site"}, {"site", "example.com"}, {"on", true}, {"tab", other.id}}}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(Json::parse(answer_to_text(*on))["reloadedTabs"], Json::array({other.id}));
  EXPECT_EQ(reloads(shop), 1);
  EXPECT_EQ(reloads(other), 1);
}

// A new user agent reloads the page only when that loses nothing: not over unsent text, nor a posted form's answer.
TEST_F(BrowserEngineTest, UserAgentReloadSparesUnsentTextAndPostedForms) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto nonce = *area_.engine->TEST_nonce(tab.id);
  auto report = [&](Json message) {
    message["n"] = nonce;
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(message), false); });
    loop_.sync([] {});
  };
  auto reloads = [&] {
    loop_.sync([] {});
    return std::ranges::count(host_.calls(), "go " + tab.id + " reload");
  };
  auto emulate = [&](const char* agent) {
    auto answer = call("browser_tab_emulate", {{"id", tab.id}, {"change", {{"userAgent", agent}}}});
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(answer_to_text(*answer)) : Json();
  };
  report({{"t", "edits"}, {"on", true}});
  auto kept = emulate("chrome");
  EXPECT_EQ(kept["unsent"], true);
  EXPECT_EQ(kept["pending"],
            "the page has unsent text, so it was not reloaded: the user agent applies from the next page load "
            "(sending the form, a link, or a reload)");
  EXPECT_FALSE(kept.contains("reloaded"));
  EXPECT_EQ(reloads(), 0);
  report({{"t", "edits"}, {"on", false}});
  EXPECT_EQ(emulate("firefox")["reloaded"], true);
  EXPECT_EQ(reloads(), 1);

  // The page posts a form and shows its answer.
  report({{"t", "post"}});
  loop_.sync([&] { host_.TEST_page_navigates(tab.id, "http://127.0.0.1:9/sent"); });
  ASSERT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) {
    return has(p, "\"id\":\"" + tab.id + "\"") && has(p, "/sent") && has(p, "\"loading\":false");
  }));
  auto posted = emulate("edge");
  EXPECT_EQ(posted["pending"], "the user agent applies from the next page load") << posted.dump();
  EXPECT_FALSE(posted.contains("unsent"));
  EXPECT_FALSE(posted.contains("reloaded"));
  EXPECT_EQ(reloads(), 1);
}

TEST_F(BrowserEngineTest, OpenAnswersTheTabAndItLoads) {
  auto tab = open("http://127.0.0.1:9/a.html");
  EXPECT_TRUE(is_tab_id(tab.id));
  EXPECT_EQ(tab.id.find_first_not_of("bt0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tab.window, "main");
  EXPECT_EQ(tab.session, SessionSpec::profile("default"));
  EXPECT_EQ(tab.opened_by, "user");
  auto shown = loaded(tab.id);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(has(*shown, R"("url":"http://127.0.0.1:9/a.html","title":"a","loading":false)")) << *shown;

  auto spec = loop_.sync([&] { return host_.TEST_spec(tab.id); });
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->store.key, "profile:default");
  EXPECT_EQ(spec->data_folder, base_.path() / "browser/webkit" / spec->store.container_name);
  EXPECT_EQ(spec->nonce.size(), 32u);
  EXPECT_NE(spec->nonce, open("http://127.0.0.1:9/b.html").id);

  // The store is listed for deletion bookkeeping; a second open with the same reuse id finds the tab.
  auto again = open("http://127.0.0.1:9/c.html", {{"reuseId", tab.id}});
  EXPECT_EQ(again.id, tab.id);

  auto state = call("browser_state", Json::object());
  ASSERT_TRUE(state);
  auto text = answer_to_text(*state);
  EXPECT_TRUE(text.starts_with(
      R"({"profiles":[{"id":"default","name":"Default","color":"#4f8cff"}],"defaultProfile":"default","tabs":[{"id":")" +
      tab.id));
  EXPECT_TRUE(text.ends_with(
      R"("platform":{"os":"linux","profilesIsolated":true,"snapshots":false,"moveBetweenWindows":true}})"));
}

TEST_F(BrowserEngineTest, ArgumentErrorsNameTheArgument) {
  EXPECT_EQ(call("browser_tab_open", {{"args", {{"session", nullptr}}}}).error(),
            "invalid args `args` for command `browser_tab_open`: missing field `url`");
  EXPECT_EQ(call("browser_tab_open", Json::object()).error(),
            "invalid args `args` for command `browser_tab_open`: command browser_tab_open missing required key args");
  EXPECT_TRUE(call("browser_tab_close", {{"id", "bt00000000000000"}, {"place", {{"pinned", nullptr}}}})
                  .error()
                  .starts_with("invalid args `place` for command `browser_tab_close`: "));
  EXPECT_EQ(call("browser_tab_close", {{"id", "bt00000000000000"}}).error(), "no tab bt00000000000000");
  EXPECT_EQ(call("browser_tab_pin", {{"id", "x"}}).error(),
            "invalid args `on` for command `browser_tab_pin`: command browser_tab_pin missing required key on");
  EXPECT_EQ(call("browser_go", {{"id", open("http://127.0.0.1:9/a.html").id}, {"what", "Back"}}).error(),
            "unknown navigation Back");
  EXPECT_EQ(call("browser_input_is_search", {{"input", "two words"}}).value(), true);
  EXPECT_FALSE(show_args_from_value(Json::parse(R"({"id":"a","visible":true,"holes":[[1,2,3,4]]})")));
  EXPECT_EQ(show_args_from_value(Json::parse(R"(["a",1,2,3,null,true])")).value().rect, std::nullopt);
}

TEST_F(BrowserEngineTest, NavigationGuardKeepsTabsOnWebContent) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  EXPECT_EQ(call("browser_navigate", {{"id", tab.id}, {"input", "file:///etc/passwd"}}).error(),
            "file: links are not opened in the built-in browser");
  for (const char* target : {"file:///etc/passwd", "q7app://app/index.html"}) {
    loop_.sync([&] { host_.TEST_page_navigates(tab.id, target); });
    auto blocked = events_->wait_for("browser:blocked", [&](const std::string& p) { return has(p, target); });
    ASSERT_TRUE(blocked) << target;
    EXPECT_EQ(*blocked, R"({"tab":")" + tab.id + R"(","tooLong":false,"url":")" + target + R"("})");
  }
  EXPECT_EQ(area_.engine->tab_info(tab.id)->url, "http://127.0.0.1:9/a.html");

  // The password of a blocked address never reaches the interface.
  loop_.sync([&] { host_.TEST_page_navigates(tab.id, "ftp://user:secret@127.0.0.1/x"); });
  auto stripped = events_->wait_for("browser:blocked", [](const std::string& p) { return has(p, "ftp://"); });
  ASSERT_TRUE(stripped);
  EXPECT_FALSE(has(*stripped, "secret")) << *stripped;

  auto address = call("browser_navigate", {{"id", tab.id}, {"input", "127.0.0.1:9/b.html"}});
  EXPECT_EQ(address.value(), "http://127.0.0.1:9/b.html");
}

}  // namespace
}  // namespace q7::browser
