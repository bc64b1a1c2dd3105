// What the web-app agent shows of apps and pages, the argument readers, and the list operations.
#include "webapps/agent/view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "browser/agent/agent.h"
#include "webapps/agent/args.h"
#include "webapps/agent/lists.h"

namespace q7::webapps::agent {
namespace {

// Checks the JSON and messages built from apps and their tabs, and the parsing of arguments coming
// the other way. The view tests start from one sample app, change its fields and compare the
// resulting values, with stress on null against missing and empty against unset. The argument
// tests pass small lookup functions in place of real tabs and profiles, so malformed input and
// unknown ids can be told apart by their error texts. The list tests join app entries with a tab
// lookup.
WebApp mail() {
  WebApp app;
  app.id = "wmail";
  app.name = "Mail";
  app.startUrl = "https://mail.test/inbox";
  app.scope = "https://mail.test/";
  return app;
}

TEST(WebAppsAgentView, AppView) {
  WebApp app = mail();
  Json view = web_app_agent_view(app);
  // The exact count makes a newly exposed field fail here until it is added on purpose. The id is
  // left out of this view; the list values further down do carry one.
  EXPECT_EQ(view.size(), 11u);
  EXPECT_FALSE(view.contains("id"));
  EXPECT_EQ(view["name"], "Mail");
  // Unset fields are still reported, with null, false or "auto", so a reader need not tell a
  // missing key from an unset value.
  EXPECT_TRUE(view["account"].is_null());
  EXPECT_EQ(view["hasIcon"], false);
  EXPECT_EQ(view["restartAboveMb"], "auto");
  EXPECT_EQ(view["session"], Json({{"kind", "own"}}));
  app.account = "work";
  // An icon counts once it is set, even to empty text. Likewise a restart limit of 0 is a set
  // value and must not fall back to "auto".
  app.icon = "";
  app.restartAboveMb = 0;
  app.session = AppSession{AppSession::Kind::kProfile, "p1"};
  view = web_app_agent_view(app);
  // The shown name joins the app's name and its account with a middle dot.
  EXPECT_EQ(view["name"], "Mail \u00b7 work");
  EXPECT_EQ(view["account"], "work");
  EXPECT_EQ(view["hasIcon"], true);
  EXPECT_EQ(view["restartAboveMb"], 0);
  EXPECT_EQ(view["session"].dump(), R"({"id":"p1","kind":"profile"})");
  struct Case {
    double zoom;
    int64_t percent;
  };
  // Halves round away from zero: 0.125 is 12.5 percent and gives 13, and -0.125 gives -13.
  // Not-a-number gives 0, and values too large for the integer stop at its limits, since
  // converting such a double directly is undefined in C++.
  for (auto [zoom, percent] :
       {Case{1.0, 100}, Case{0.9, 90}, Case{1.5, 150}, Case{0.125, 13}, Case{-0.125, -13}, Case{std::nan(""), 0},
        Case{1e300, std::numeric_limits<int64_t>::max()}, Case{-1e300, std::numeric_limits<int64_t>::min()}}) {
    EXPECT_EQ(zoom_percent(zoom), percent) << zoom;
  }
  app.zoom = 0.9;
  EXPECT_EQ(web_app_agent_view(app)["zoomPercent"], 90);
}

TEST(WebAppsAgentView, TabStateHidingAndTexts) {
  WebApp app = mail();
  // Without tab information the app and tab ids remain, and url, title and loading are null. The
  // whole-object comparison also shows that no error keys are added.
  Json gone = app_tab_state_value(app, "bt1", std::nullopt);
  EXPECT_EQ(gone, Json({{"app", "wmail"}, {"tab", "bt1"}, {"url", nullptr}, {"title", nullptr}, {"loading", nullptr}}));
  browser::TabInfo tab;
  tab.url = "https://mail.test/x";
  tab.title = "X";
  tab.load_error = "refused";
  Json state = app_tab_state_value(app, "bt1", tab);
  // One load error yields two keys: the bare reason, and a sentence that also contains the
  // address.
  EXPECT_EQ(state["loadError"], "refused");
  EXPECT_EQ(state["error"], "could not load https://mail.test/x: refused");
  EXPECT_EQ(state["loading"], false);

  state["dialog"] = {{"kind", "confirm"}, {"message", "m"}, {"answer", "browser.dialog"}};
  state["running"] = true;
  // Edits the state in place. The dialog and running flag set just above show what is cut down and
  // what is left alone.
  hide_unshared_app_state(state);
  EXPECT_EQ(state["url"], std::string(browser::kHiddenSessionText));
  EXPECT_EQ(state["title"], std::string(browser::kHiddenSessionText));
  // The error sentence repeats the page address, so replacing url alone would still reveal it;
  // both error keys are removed.
  EXPECT_FALSE(state.contains("loadError"));
  EXPECT_FALSE(state.contains("error"));
  // The kind of dialog stays visible, while its message and answer hint are dropped.
  EXPECT_EQ(state["dialog"], Json({{"kind", "confirm"}}));
  EXPECT_EQ(state["shared"], false);
  EXPECT_EQ(state["running"], true);
  // A null url stays null and is not replaced by the hidden text, a missing title is not added,
  // and a dialog that is not an object becomes one with a null kind.
  Json bare = {{"url", nullptr}, {"dialog", "text"}};
  hide_unshared_app_state(bare);
  EXPECT_EQ(bare, Json({{"url", nullptr}, {"dialog", {{"kind", nullptr}}}, {"shared", false}}));
  EXPECT_EQ(browser::kHiddenSessionText.size(), 68u);

  // An existing hint is replaced whatever it said. Without one none is added, and a value that is
  // not an object comes back unchanged.
  EXPECT_EQ(rewrite_dialog_answer_hint(Json{{"kind", "alert"}, {"answer", "x"}})["answer"],
            "webapps.dialog {accept, \u2026}");
  EXPECT_EQ(rewrite_dialog_answer_hint(Json{{"kind", "alert"}}), Json({{"kind", "alert"}}));
  EXPECT_EQ(rewrite_dialog_answer_hint(Json("x")), Json("x"));
  // The id differs from the name here, so the message shows which goes where: the name in the
  // quoted text, the id after web: in the stage address.
  WebApp m1 = mail();
  m1.id = "mail-1";
  EXPECT_EQ(app_not_drawn_message(m1),
            "the page of web app \u201cMail\u201d is not drawn (its view is not on screen): show it with stage.open "
            "{app: \"web:mail-1\"} (or webapps.open), then retry");
}

TEST(WebAppsAgentArgs, TextsSessionsAndSignInSources) {
  // The two readers differ on empty text: non_blank_str_arg rejects it, json_string_arg returns
  // it. Neither turns a number into text, and padding is tested for blankness but not trimmed from
  // the result.
  Json a = {{"blank", " \t"}, {"padded", " a "}, {"empty", ""}, {"number", 1}};
  EXPECT_FALSE(non_blank_str_arg(a, "blank"));
  EXPECT_EQ(non_blank_str_arg(a, "padded"), " a ");
  EXPECT_FALSE(non_blank_str_arg(a, "empty"));
  EXPECT_FALSE(non_blank_str_arg(a, "number"));
  EXPECT_EQ(json_string_arg(a, "empty"), "");
  EXPECT_FALSE(json_string_arg(a, "number"));

  const std::string shape =
      R"(session: must be {"kind":"own"} or {"kind":"profile","id":"<browser profile id from browser.profiles>"})";
  auto profiles = [](const std::string& id) { return id == "p1"; };
  // The outer dereference is the successful parse, the inner empty optional means no session was
  // given. A null argument is therefore not an error.
  EXPECT_EQ(*resolve_session_arg(Json{{"session", nullptr}}, profiles), std::nullopt);
  EXPECT_EQ(resolve_session_arg(Json{{"session", "own"}}, profiles).error(), shape);
  EXPECT_EQ(resolve_session_arg(Json{{"session", {{"kind", "profile"}}}}, profiles).error(), shape);
  // An empty id is still text, so it passes the shape check and fails at the lookup, with a
  // different message from the missing id above.
  EXPECT_EQ(resolve_session_arg(Json{{"session", {{"kind", "profile"}, {"id", ""}}}}, profiles).error(),
            "session: no browser profile \u201c\u201d \u2014 browser.profiles lists them");
  EXPECT_EQ((*resolve_session_arg(Json{{"session", {{"kind", "profile"}, {"id", "p1"}}}}, profiles))->profile, "p1");
  // The parse alone does not look the profile up.
  EXPECT_TRUE(parse_session_arg(Json{{"session", {{"kind", "profile"}, {"id", "zz"}}}}));

  const std::string login_shape =
      R"(loginFrom: must be {"tab":"<id from browser.tabs>"} or {"profile":"<id from browser.profiles>"})";
  auto tabs = [](const std::string& id) { return id == "bt1"; };
  // Wraps a bare value under loginFrom, so the cases below show just the part that varies.
  auto login = [&](Json value) { return parse_login_from_arg(Json{{"loginFrom", std::move(value)}}, tabs, profiles); };
  EXPECT_EQ(*login(nullptr), std::nullopt);
  EXPECT_EQ(login("bt1").error(), login_shape);
  // A blank tab is a shape error here, unlike the empty session id above, which reaches the
  // lookup.
  EXPECT_EQ(login({{"tab", "  "}}).error(), login_shape);
  // Exactly one source may be named; giving both is refused even though both ids exist.
  EXPECT_EQ(login({{"tab", "bt1"}, {"profile", "p1"}}).error(), login_shape);
  EXPECT_EQ(login({{"tab", "bt9"}}).error(),
            "loginFrom: no browser tab \u201cbt9\u201d \u2014 browser.tabs lists them");
  EXPECT_EQ(login({{"profile", "p9"}}).error(),
            "loginFrom: no browser profile \u201cp9\u201d \u2014 browser.profiles lists them");
  EXPECT_EQ((*login({{"tab", "bt1"}}))->kind, SignInSource::Kind::kTab);
  EXPECT_EQ((*login({{"profile", "p1"}}))->id, "p1");
}

TEST(WebAppsAgentArgs, Scopes) {
  struct Case {
    const char* scope;
    const char* start;
    const char* answer;
  };
  // A scope must share scheme, host and port with the start address, and its path must be a prefix
  // of the start path. The last case shows that outer spaces are trimmed, the host is lower-cased,
  // and the prefix is compared by characters: /app contains /application.
  for (auto c :
       {Case{"ftp://x", "https://a.test/app", "scope: an http(s) address is expected"},
        Case{"https://a.test/other", "https://a.test/app/x",
             "scope: must contain the start address (https://a.test/app/x)"},
        Case{"https://a.test:8443/", "https://a.test/app",
             "scope: must contain the start address (https://a.test/app)"},
        Case{"http://a.test/", "https://a.test/app", "scope: must contain the start address (https://a.test/app)"},
        Case{" https://A.test/app ", "https://a.test/application", "https://a.test/app"}}) {
    auto checked = check_scope_arg(c.scope, c.start);
    // The answer column holds the normalized scope on success and the error text on failure, so
    // one comparison serves both.
    EXPECT_EQ(checked ? *checked : checked.error(), c.answer) << c.scope;
  }
}

TEST(WebAppsAgentLists, EntriesAndWidths) {
  WebApp a = mail();
  WebApp b = mail();
  b.id = "wb";
  // The first entry names a tab that the lookup below will not find and has 4 unread; the second
  // has neither a tab nor an unread count.
  std::vector<WebAppEntry> entries = {{a, "bt-gone", 4}, {b, std::nullopt, std::nullopt}};
  auto values = web_apps_to_agent_values(entries, [](const std::string&) { return std::nullopt; });
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["id"], "wmail");
  // Running follows from the entry having a tab id, not from the lookup succeeding, so url and
  // title can be null for a running app.
  EXPECT_EQ(values[0]["running"], true);
  EXPECT_TRUE(values[0]["url"].is_null());
  EXPECT_TRUE(values[0]["title"].is_null());
  EXPECT_EQ(values[0]["unread"], 4);
  EXPECT_EQ(values[1]["running"], false);
  EXPECT_TRUE(values[1]["unread"].is_null());
  browser::TabInfo open;
  open.url = "https://mail.test/inbox";
  open.title = "Inbox";
  // This lookup answers for whatever id it is given, yet the second app's url stays null because
  // its entry has no tab to look up.
  values = web_apps_to_agent_values(entries, [&](const std::string&) { return open; });
  EXPECT_EQ(values[0]["title"], "Inbox");
  EXPECT_TRUE(values[1]["url"].is_null());

  EXPECT_EQ(find_web_app(entries, "wb")->app.id, "wb");
  // Ids are matched with case, and an empty list simply finds nothing.
  EXPECT_FALSE(find_web_app(entries, "WB"));
  EXPECT_FALSE(find_web_app({}, "wb"));
}

}  // namespace
}  // namespace q7::webapps::agent
