// Links and new windows, and the agents' profile, site-data, history and link actions.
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

// The steps share one engine and build on each other: question ids count up from x1, and the
// recent links list grows as links are opened. A new question or link put in earlier shifts the
// ids, sizes and positions expected further down. Page-side events are raised through loop_.sync,
// and their outcome is then awaited as an event.
TEST_F(BrowserEngineTest, LinksNewWindowsAndAppLinkQuestions) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // A script's window without the user's action is blocked and told to the opener's window.
  loop_.sync([&] { area_.engine->new_window_requested(tab.id, "http://127.0.0.1:9/pop.html", false); });
  // The predicate takes whatever payload comes first, so the exact comparison below is what checks
  // the tab and address.
  auto blocked = events_->wait_for("browser:window-blocked", [](const std::string&) { return true; });
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, R"({"tab":")" + tab.id + R"(","url":"http://127.0.0.1:9/pop.html"})");
  // The user's own click opens a tab beside its opener.
  loop_.sync([&] { area_.engine->new_window_requested(tab.id, "http://127.0.0.1:9/new.html", true); });
  auto opened = events_->wait_for("browser:open", [](const std::string& p) { return has(p, "new.html"); });
  ASSERT_TRUE(opened);
  // A prefix is compared because the tab object that follows holds a generated id. It still pins
  // the opener and the reveal and select flags.
  EXPECT_TRUE(opened->starts_with(R"({"openerTab":")" + tab.id + R"(","reveal":false,"select":true,"tab":{)"))
      << *opened;
  EXPECT_TRUE(has(*opened, R"("openedBy":"page")"));

  // A mailto link in the page asks; the answer is taken once.
  loop_.sync([&] { host_.TEST_page_navigates(tab.id, "mailto:someone@example.com"); });
  auto asked = events_->wait_for("browser:external", [](const std::string&) { return true; });
  ASSERT_TRUE(asked);
  EXPECT_EQ(
      *asked,
      R"({"id":"x1","tab":")" + tab.id +
          R"(","url":"mailto:someone@example.com","scheme":"mailto",)"
          R"("app":null,"missing":false,"origin":"http://127.0.0.1:9","session":{"kind":"profile","id":"default"},)"
          R"("canRemember":true})");
  // Saying no uses up x1 as well, so the later yes for the same id finds nothing to open.
  ASSERT_TRUE(call("browser_external_answer", {{"id", "x1"}, {"open", false}}));
  EXPECT_EQ(call("browser_external_answer", {{"id", "x1"}, {"open", true}}).error(),
            "the request expired — click the link again");
  EXPECT_EQ(call("browser_external_request", {{"url", "file:///etc/passwd"}}).error(),
            "file: links are not opened from pages");
  // Asked by command rather than by a page, the question carries a null tab. It gets x2, right
  // after x1, which shows that the refused file: request took no number.
  auto request = call("browser_external_request", {{"url", "zoommtg:join"}});
  ASSERT_TRUE(request);
  EXPECT_TRUE(answer_to_text(*request).starts_with(R"({"id":"x2","tab":null,)"));

  // browser_link_open: a tab in the calling window, recorded first.
  auto link =
      call("browser_link_open", {{"args", {{"url", "http://127.0.0.1:9/l.html"}, {"target", "builtin"}}}}, "w2");
  ASSERT_TRUE(link) << link.error();
  // The window in the answer is the caller's, passed as the last argument of call; the request
  // itself names none.
  EXPECT_TRUE(has(answer_to_text(*link), R"("window":"w2")"));
  EXPECT_TRUE(has(answer_to_text(*link), R"("openedBy":"link")"));
  EXPECT_EQ(call("browser_link_open", {{"args", {{"url", "ftp://x/"}, {"target", "system"}}}}).error(),
            "only http(s) and mailto links open in the system browser");
  // Two entries, oldest first: the built-in link, then the ftp link, which was recorded although
  // it was refused. The tab opened by the page's click is not among them.
  auto recent = Json::parse(answer_to_text(call("browser_links_recent", Json::object()).value()));
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["url"], "http://127.0.0.1:9/l.html");
  EXPECT_EQ(recent[1]["target"], "system");

  // A scoped tab: the page helper holds back the user's click on a link out of the scope and reports it; the
  // link is followed in the tab when the scope covers it, else outside (as a link of the page).
  auto scoped =
      open("http://127.0.0.1:9/app/a.html", {{"scope", {{"origin", "http://127.0.0.1:9/"}, {"pathPrefix", "/app/"}}}});
  ASSERT_TRUE(loaded(scoped.id));
  // The helper's messages carry this nonce. Both worlds send the right one below, so the
  // main_world flag alone decides whether a report counts. The same nonce still works after the
  // tab has moved on to b.html.
  auto nonce = *area_.engine->TEST_nonce(scoped.id);
  auto out_link = [&](const std::string& url, bool main_world) {
    loop_.sync([&] {
      host_.TEST_post_message(scoped.id, to_compact(Json{{"n", nonce}, {"t", "outLink"}, {"url", url}}), main_world);
    });
  };
  // Counted after the scoped tab is open, so that later opens can be measured against it.
  auto opens = events_->count("browser:open");
  out_link("http://127.0.0.1:9/other.html", true);  // the page's own world cannot report one
  out_link("http://127.0.0.1:9/app/b.html", false);
  // Address and finished load must appear in the same event for this tab. Waiting here also ends
  // the in-scope navigation before the next report is sent.
  ASSERT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) {
    return has(p, "\"id\":\"" + scoped.id + "\"") && has(p, "/app/b.html") && has(p, "\"loading\":false");
  }));
  out_link("http://127.0.0.1:9/other.html", false);
  auto outside = events_->wait_for("browser:open", [](const std::string& p) { return has(p, "other.html"); });
  ASSERT_TRUE(outside);
  EXPECT_TRUE(has(*outside, R"("openedBy":"link")")) << *outside;
  // Of three reports one may open a tab: b.html lies under /app/ and stays in its tab, and the
  // main world's is dropped. Had that one been followed too, the count would be opens + 2.
  EXPECT_EQ(events_->count("browser:open"), opens + 1) << "the main world's report opened nothing";
  auto routes = Json::parse(answer_to_text(call("browser_links_recent", Json::object()).value()));
  EXPECT_EQ(routes.back()["source"], "page");
  EXPECT_EQ(area_.engine->links().route_link_open(scoped.id, "javascript:alert(1)", "page").error(),
            "javascript:alert(1) cannot be opened");
  EXPECT_EQ(area_.engine->links().route_link_open("bt00000000000000", "http://127.0.0.1:9/", "page").error(),
            "tab gone");
  // Same origin and a path under /app/, so the scope covers the link and the tab itself takes it,
  // also when an agent asks.
  auto route = area_.engine->links().route_link_open(scoped.id, "http://127.0.0.1:9/app/c.html", "agent");
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(route->route, "tab");

  // Links the core shows the user (a code host's sign-in page): web and mail links only, opened in the background.
  EXPECT_EQ(area_.engine->links().open_link_by_policy("ftp://x/", "sign-in").error(),
            "only http(s) and mailto links are opened");
  ASSERT_TRUE(area_.engine->links().open_link_by_policy("http://127.0.0.1:9/sign-in.html", "sign-in"));
  auto shown = events_->wait_for("browser:open", [](const std::string& p) { return has(p, "sign-in.html"); });
  ASSERT_TRUE(shown);
  // Reveal is true here, while the tab from the page's own click above had it false.
  EXPECT_TRUE(has(*shown, R"("reveal":true,"select":true)")) << *shown;
  auto latest = Json::parse(answer_to_text(call("browser_links_recent", Json::object()).value()));
  EXPECT_EQ(latest.back()["source"].get<std::string>(), "sign-in");
}

// The added profile becomes the default midway and is removed at the end, so the order matters:
// the final checks show where the default goes when its holder disappears.
TEST_F(BrowserEngineTest, AgentProfileAndSiteDataActions) {
  auto agent = [&](Json request) { return run_agent_action(area_, request, std::nullopt); };
  auto added = agent({{"action", "profileAdd"}, {"name", "Work"}});
  ASSERT_TRUE(added) << added.error();
  std::string id = (*added)["id"];
  EXPECT_EQ((*added)["default"], false);
  // With default: false as its sole field the update is refused like an empty one; the default
  // moves by setting it to true on another profile.
  EXPECT_TRUE(agent({{"action", "profileUpdate"}, {"id", id}, {"default", false}})
                  .error()
                  .starts_with("pass name, color (#rrggbb) or default: true"));
  // A bad color refuses the whole update: the name X sent with it is not applied, as the next
  // answer still says Work.
  EXPECT_EQ(agent({{"action", "profileUpdate"}, {"id", id}, {"name", "X"}, {"color", "red"}}).error(),
            "a profile color is #rrggbb");
  auto changed = agent({{"action", "profileUpdate"}, {"id", id}, {"color", "#A0B1C2"}, {"default", true}});
  ASSERT_TRUE(changed) << changed.error();
  // The color comes back in lower case: #A0B1C2 was sent, #a0b1c2 is stored.
  EXPECT_EQ(*changed, Json({{"id", id}, {"name", "Work"}, {"color", "#a0b1c2"}, {"default", true}}));
  EXPECT_EQ(agent({{"action", "profileUpdate"}, {"id", "nope"}, {"name", "Y"}}).error(),
            "no browser profile “nope” — list them with browser.profiles");

  // The session is named outright because Work is the default profile by now. Here "default" is a
  // profile's id, not the flag.
  auto tab = open("http://127.0.0.1:9/a.html", {{"session", {{"kind", "profile"}, {"id", "default"}}}});
  ASSERT_TRUE(loaded(tab.id));
  // Refusals are remembered like grants, so these two answers give the two permissions listed
  // below.
  for (const char* kind : {"camera", "microphone"}) {
    ASSERT_TRUE(call("browser_permission_answer",
                     {{"tab", tab.id}, {"origin", "http://127.0.0.1:9"}, {"kind", kind}, {"allow", false}}));
  }
  Json session = {{"kind", "profile"}, {"id", "default"}};
  auto listed = agent({{"action", "sitePermissions"}, {"session", session}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["permissions"].size(), 2u);
  // The origin is tidied before it is matched: the spaces and the trailing slash do not keep it
  // from finding both entries.
  auto reset = agent({{"action", "sitePermissionsReset"}, {"session", session}, {"origin", " http://127.0.0.1:9/ "}});
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, Json({{"reset", 2}, {"permissions", Json::array()}}));
  EXPECT_EQ(agent({{"action", "clearData"}, {"session", {{"kind", "app"}, {"id", "a"}}}}).error(),
            "browser.clearData: `session.kind` must be one of profile, project, window, clean");
  auto cleared = agent({{"action", "clearData"}, {"session", session}});
  ASSERT_TRUE(cleared) << cleared.error();
  // The one tab open in this session is reloaded once its data is gone.
  EXPECT_EQ((*cleared)["reloadedTabs"], 1);

  auto removed = agent({{"action", "profileRemove"}, {"id", id}});
  ASSERT_TRUE(removed) << removed.error();
  // Work held the default, so removing it hands the default back to the profile that is left.
  EXPECT_EQ((*removed)["default"].get<std::string>(), "default");
  EXPECT_EQ((*removed)["profiles"].size(), 1u);
}

TEST_F(BrowserEngineTest, AgentHistoryAndLinkActions) {
  auto agent = [&](Json request) { return run_agent_action(area_, request, std::nullopt); };
  auto opened = agent({{"action", "openLink"}, {"url", "http://127.0.0.1:9/l.html"}, {"target", "builtin"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["openedIn"].get<std::string>(), "builtin");
  std::string tab = (*opened)["tab"];
  ASSERT_TRUE(loaded(tab));
  // The expected text comes from the function that words the refusal, so the two cannot drift
  // apart.
  EXPECT_EQ(agent({{"action", "openLink"}, {"url", "http://u:p@127.0.0.1:9/"}}).error(),
            url_password_refusal("http://u:p@127.0.0.1:9/").value());
  auto links = agent({{"action", "recentLinks"}});
  ASSERT_TRUE(links);
  // The refused address with a password left no entry, unlike the ftp link in the first test,
  // which was recorded before its refusal.
  ASSERT_EQ((*links)["links"].size(), 1u);
  EXPECT_EQ((*links)["links"][0]["source"], "agent");

  EXPECT_EQ(agent({{"action", "history"}, {"profile", "nope"}}).error(),
            "no browser profile “nope” — list them with browser.profiles");
  // A delete that selects nothing is an error and is not read as a wish to delete everything.
  EXPECT_EQ(agent({{"action", "historyDelete"}}).error(), "say what to delete: urls, site, from / to, or all: true");
  // A single url is a valid selection, and matching no entry is a success with a count of 0.
  auto removed = agent({{"action", "historyDelete"}, {"url", "http://127.0.0.1:9/nothing.html"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["removed"], 0);
  // With no profile given, the answer names the one it read.
  auto history = agent({{"action", "history"}});
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ((*history)["profile"].get<std::string>(), "default");
}

}  // namespace
}  // namespace q7::browser
