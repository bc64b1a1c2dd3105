// Links and new windows in the real q7-desktop under xvfb-run: a script's window without the user's action
// is blocked, a clicked target=_blank link opens a tab beside its opener, a sized window the user asked for
// is a pop-up window of its own, a mailto link is asked about and handed to the desktop's mail handler, and
// headless q7 opens nothing in the system browser.
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LinkSite {
 public:
  std::string url(const std::string& path) const { return site_.url(path); }

 private:
  test::LoopbackSite site_{[](httplib::Server& server) {
    auto page = [&server](const std::string& path, std::string body) {
      server.Get(path, [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html"); });
    };
    page("/auto.html",
         "<!doctype html><title>A</title><script>setTimeout(() => window.open('/p.html'), 200);</script>");
    page("/w.html",
         "<!doctype html><title>W</title><body style='margin:0'>"
         "<a href='/t.html' target='_blank' style='display:block;width:400px;height:300px'>new</a>");
    page("/t.html", "<!doctype html><title>T</title><p>t<button onclick=\"document.title = 'pressed'\">Go</button>");
    page("/p.html", "<!doctype html><title>P</title><p>p");
    page("/app/o.html",
         "<!doctype html><title>O</title><body style='margin:0'>"
         "<a href='/t.html' style='display:block;width:400px;height:300px'>out</a>");
    page("/m.html", "<!doctype html><title>M</title><p>m");
    page("/s.html",
         "<!doctype html><title>S</title><body style='margin:0'>"
         "<button style='display:block;width:400px;height:300px' "
         "onclick=\"window.w = window.open('/t.html', 'pop', 'width=500,height=400')\">pop</button>");
  }};
};

class LinksE2E : public ::testing::Test {
 protected:
  void start(std::vector<std::pair<std::string, std::string>> extra = {}, std::vector<std::string> args = {}) {
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    auto env = test::private_desktop_env();
    env.push_back({"Q7_TEST_HOOKS", "1"});
    env.insert(env.end(), extra.begin(), extra.end());
    app_.emplace(std::move(args), env);
  }
  // The addresses of the tabs the window's Browser view shows selected, once one shows `url` (within 20 s).
  bool page_shows_tab(const std::string& url) {
    for (int i = 0; i < 200; ++i) {
      auto shown = app_->eval(
          "return [...document.querySelectorAll('.browser-tabs [role=tab][aria-selected=true]')].map(b => "
          "b.dataset.url);");
      if (shown && shown->value("ok", json::array()).dump().find(json(url).dump()) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The text of the window's toasts, once it holds `part` (within 20 s), else what it holds then.
  std::string toast_with(const std::string& part) {
    std::string text;
    for (int i = 0; i < 200 && text.find(part) == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      auto shown = app_->eval("return document.querySelector('#toasts')?.textContent ?? '';");
      text = shown ? shown->value("ok", std::string()) : std::string();
    }
    return text;
  }
  json command(const std::string& cmd, json args) {
    return app_->request({{"win", "main"}, {"cmd", cmd}, {"args", std::move(args)}}, 90s)
        .value_or(json{{"err", "none"}});
  }
  std::string open(const std::string& url, const std::string& title) {
    auto opened = command("browser_tab_open", {{"args", {{"url", url}}}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    std::string id = opened["ok"].value("id", "");
    EXPECT_TRUE(app_->wait_event_if(
        "browser:tab", [&](const json& p) { return p["id"] == id && p["loading"] == false && p["title"] == title; },
        20s))
        << app_->stderr_text();
    return id;
  }

  LinkSite site_;
  std::optional<test::DesktopProcess> app_;
};

TEST_F(LinksE2E, ScriptWindowsAreBlockedAndClickedLinksOpenBesideTheirOpener) {
  start();
  ASSERT_TRUE(app_->wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app_->stderr_text();
  auto script_tab = open(site_.url("/auto.html"), "A");
  auto blocked = app_->wait_event("browser:window-blocked", std::nullopt, 20s);
  ASSERT_TRUE(blocked) << app_->stderr_text();
  EXPECT_EQ((*blocked)["payload"], json({{"tab", script_tab}, {"url", site_.url("/p.html")}}));
  EXPECT_EQ((*blocked)["win"], "main");

  // The person hears of it, and may open the address as a tab.
  EXPECT_NE(toast_with("A pop-up was blocked").find("A pop-up was blocked: " + site_.url("/p.html")),
            std::string::npos);
  auto open_blocked = app_->eval(
      "const b = [...document.querySelectorAll('#toasts .toast-action')].find(b => b.textContent === 'Open');"
      "b?.click(); return !!b;");
  ASSERT_TRUE(open_blocked && open_blocked->value("ok", false)) << app_->stderr_text();
  EXPECT_TRUE(page_shows_tab(site_.url("/p.html"))) << app_->stderr_text();

  auto tab = open(site_.url("/w.html"), "W");
  ASSERT_TRUE(
      command("browser_tab_show",
              {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}, {"focus", true}}}})
          .contains("ok"));
  std::optional<json> opened;
  for (int i = 0; i < 40 && !opened; ++i) {
    ASSERT_TRUE(command("browser_test_click", {{"id", tab}, {"x", 100}, {"y", 100}}).contains("ok"));
    opened = app_->wait_event("browser:open", std::nullopt, 1s);
  }
  ASSERT_TRUE(opened) << app_->stderr_text();
  const auto& payload = (*opened)["payload"];
  EXPECT_EQ(payload["openerTab"], tab);
  EXPECT_EQ(payload["select"], true);
  EXPECT_EQ(payload["tab"]["url"], site_.url("/t.html"));
  EXPECT_EQ(payload["tab"]["openedBy"], "page");
}

// A tab kept to a scope: the page helper holds back the click on a link out of it, and the link opens outside.
TEST_F(LinksE2E, AClickOutOfAScopedTabOpensTheLinkOutside) {
  start();
  ASSERT_TRUE(app_->wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app_->stderr_text();
  auto origin = site_.url("");
  auto opened = command(
      "browser_tab_open",
      {{"args", {{"url", site_.url("/app/o.html")}, {"scope", {{"origin", origin}, {"pathPrefix", "/app/"}}}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string tab = opened["ok"]["id"];
  ASSERT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == tab && p["loading"] == false && p["title"] == "O"; }, 20s))
      << app_->stderr_text();
  ASSERT_TRUE(
      command("browser_tab_show",
              {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}, {"focus", true}}}})
          .contains("ok"));
  std::optional<json> outside;
  for (int i = 0; i < 40 && !outside; ++i) {
    ASSERT_TRUE(command("browser_test_click", {{"id", tab}, {"x", 100}, {"y", 100}}).contains("ok"));
    outside = app_->wait_event("browser:open", std::nullopt, 1s);
  }
  ASSERT_TRUE(outside) << app_->stderr_text();
  EXPECT_EQ((*outside)["payload"]["tab"]["url"], site_.url("/t.html"));
  EXPECT_EQ((*outside)["payload"]["tab"]["openedBy"], "link");
  auto state = command("browser_state", json::object());
  bool stayed = false;
  for (const auto& t : state["ok"]["tabs"]) stayed = stayed || (t["id"] == tab && t["url"] == site_.url("/app/o.html"));
  EXPECT_TRUE(stayed) << state.dump();
}

TEST_F(LinksE2E, ASizedWindowTheUserAskedForIsAPopupOfItsTab) {
  start();
  ASSERT_TRUE(app_->wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app_->stderr_text();
  auto tab = open(site_.url("/s.html"), "S");
  ASSERT_TRUE(
      command("browser_tab_show",
              {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}, {"focus", true}}}})
          .contains("ok"));
  auto agent = [&](json action) { return command("browser_agent", {{"action", std::move(action)}}); };
  json listed;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(command("browser_test_click", {{"id", tab}, {"x", 100}, {"y", 100}}).contains("ok"));
    auto waited = agent({{"action", "wait"}, {"tab", tab}, {"popup", true}, {"timeoutMs", 1000}});
    if (waited.contains("ok")) {
      EXPECT_EQ(waited["ok"]["result"], json({{"popup", tab + ".popup1"}})) << waited.dump();
      break;
    }
  }
  // The pop-up loads in the tab's session and the page holds it as its window.
  for (int i = 0; i < 100; ++i) {
    listed = agent({{"action", "tabs"}});
    auto tabs = listed["ok"]["tabs"];
    // g++ 12 reports an access past a temporary once it inlines this JSON comparison: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    auto row = std::ranges::find_if(tabs, [&](const json& t) { return t["id"] == tab; });
#pragma GCC diagnostic pop
    if (row != tabs.end() && !(*row)["popups"].empty() && (*row)["popups"][0]["title"] == "T") break;
    std::this_thread::sleep_for(100ms);
  }
  auto tabs = listed["ok"]["tabs"];
  ASSERT_EQ(tabs.size(), 1u) << listed.dump();  // no tab opened for it
  EXPECT_EQ(tabs[0]["popups"],
            json::parse(R"([{"id":")" + tab + R"(.popup1","title":"T","url":")" + site_.url("/t.html") + R"("}])"))
      << listed.dump();
  auto held = command("browser_test_page_script",
                      {{"id", tab}, {"script", "return !!window.w && !window.w.closed && window.w.document.title;"}});
  EXPECT_EQ(held["ok"], "T") << held.dump();

  // An agent acts inside the pop-up by its id.
  const std::string popup = tab + ".popup1";
  auto snap = agent({{"action", "snapshot"}, {"tab", popup}});
  ASSERT_TRUE(snap.contains("ok")) << snap.dump();
  EXPECT_EQ(snap["ok"]["tab"], popup);
  std::string outline = snap["ok"]["result"].value("snapshot", "");
  EXPECT_EQ(outline.rfind("- page \"T\" url=" + site_.url("/t.html"), 0), 0u) << outline;
  std::smatch ref;
  ASSERT_TRUE(std::regex_search(outline, ref, std::regex(R"re(- button "Go" \[ref=(e\d+)\])re"))) << outline;
  auto clicked = agent({{"action", "click"}, {"tab", popup}, {"ref", ref[1].str()}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
  held = command("browser_test_page_script", {{"id", tab}, {"script", "return window.w.document.title;"}});
  EXPECT_EQ(held["ok"], "pressed") << held.dump();
  auto state = agent({{"action", "state"}, {"tab", tab}});
  EXPECT_EQ(state["ok"]["result"]["capabilities"]["popups"], true) << state.dump();
  // eval runs in the pop-up's own page, not its opener's.
  auto evaluated =
      agent({{"action", "eval"}, {"tab", popup}, {"expression", "document.title + ' ' + !!window.opener"}});
  ASSERT_TRUE(evaluated.contains("ok")) << evaluated.dump();
  EXPECT_EQ(evaluated["ok"]["tab"], popup);
  EXPECT_EQ(evaluated["ok"]["result"]["result"], R"("pressed true")") << evaluated.dump();
  auto isolated = agent({{"action", "eval"}, {"tab", popup}, {"expression", "1"}, {"world", "isolated"}});
  EXPECT_NE(isolated.dump().find("runs in tabs only"), std::string::npos) << isolated.dump();
  auto closed = agent({{"action", "eval"}, {"tab", tab + ".popup9"}, {"expression", "1"}});
  EXPECT_NE(closed.dump().find("pop-up " + tab + ".popup9 is closed"), std::string::npos) << closed.dump();
  // Tab-only actions still name the tab to use; a closed pop-up says so.
  auto nav = agent({{"action", "navigate"}, {"tab", popup}, {"url", site_.url("/p.html")}});
  EXPECT_NE(nav.dump().find("pass its tab " + tab), std::string::npos) << nav.dump();
  auto gone = agent({{"action", "snapshot"}, {"tab", tab + ".popup9"}});
  EXPECT_NE(gone.dump().find("pop-up " + tab + ".popup9 is closed"), std::string::npos) << gone.dump();
}

TEST_F(LinksE2E, AMailtoLinkIsAskedAboutAndHandedToTheMailHandler) {
  auto base = test::sandbox_dir();
  auto out = base / "mail-args.txt";
  auto script = base / "mail.sh";
  test::write_text(script, "#!/bin/sh\necho \"$@\" > '" + out.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  test::write_text(base / "data/applications/q7-test-mail.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test Mail\nExec=" + script.string() +
                       " %u\nMimeType=x-scheme-handler/mailto;\n");
  test::write_text(base / "config/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/mailto=q7-test-mail.desktop\n");
  start();
  ASSERT_TRUE(app_->wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app_->stderr_text();
  auto tab = open(site_.url("/m.html"), "M");
  ASSERT_TRUE(command("browser_test_page_script",
                      {{"id", tab}, {"script", "location.href = 'mailto:someone@example.com'; return 1;"}})
                  .contains("ok"));
  auto asked = app_->wait_event("browser:external", std::nullopt, 20s);
  ASSERT_TRUE(asked) << app_->stderr_text();
  const auto& question = (*asked)["payload"];
  EXPECT_EQ(question["url"], "mailto:someone@example.com");
  EXPECT_EQ(question["app"], "Test Mail");
  EXPECT_EQ(question["missing"], false);
  EXPECT_EQ(question["origin"], site_.url(""));
  ASSERT_TRUE(command("browser_external_answer", {{"id", question["id"]}, {"open", true}}).contains("ok"));
  for (int i = 0; i < 200 && test::read_text(out).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test::read_text(out), "mailto:someone@example.com\n");
}

// `q7-desktop <address>`, as the desktop runs its default browser: the window opens the address in a tab and
// shows it, on the first launch (queued before the page loaded) and on a second one while q7 runs.
TEST_F(LinksE2E, AnAddressHandedToQ7OpensInATabOfTheWindow) {
  start({}, {site_.url("/m.html")});
  ASSERT_TRUE(app_->wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app_->stderr_text();
  EXPECT_TRUE(page_shows_tab(site_.url("/m.html"))) << app_->stderr_text();

  auto env = test::private_desktop_env();
  env.emplace_back("Q7_TEST_HOOKS", "1");
  test::DesktopProcess second({site_.url("/t.html")}, env);
  EXPECT_EQ(second.wait_exit(60s), 0) << second.stderr_text();
  EXPECT_TRUE(page_shows_tab(site_.url("/t.html"))) << app_->stderr_text();
  // The page takes them on the main thread: the take must not wait for that thread (it froze the window for the
  // 5 s the wait allows, at every start).
  auto took = app_->eval(
      "const t = performance.now(); await window.__q7.invoke('browser_incoming_take', {}); "
      "return performance.now() - t;");
  ASSERT_TRUE(took && took->contains("ok")) << (took ? took->dump() : "no answer");
  EXPECT_LT((*took)["ok"].get<double>(), 4000) << "the take waited on its own thread";
  auto state = command("browser_state", json::object());
  int tabs = 0;
  for (const auto& t : state["ok"]["tabs"]) tabs += t["window"] == "main" ? 1 : 0;
  EXPECT_EQ(tabs, 2) << state.dump();
}

// The engine draws no error page: the Browser view says why the page is blank, and offers to try again; an address on a
// port web engines refuse (X11's 6000 here), which the engine drops without a word, says so.
TEST_F(LinksE2E, APageThatCannotLoadSaysWhyAboveTheTab) {
  std::string closed;
  {
    test::LoopbackSite gone{[](httplib::Server&) {}};
    closed = gone.url("/nobody-listens");
  }
  const std::string refused = "http://127.0.0.1:6000/app";
  start({}, {closed, refused});
  ASSERT_TRUE(app_->wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app_->stderr_text();
  auto said_for = [&](const std::string& url) {
    std::string said;
    if (!page_shows_tab(url)) return said;
    for (int i = 0; i < 200 && said.empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      auto row = app_->eval("return document.querySelector('[data-question=load-error]')?.textContent ?? '';");
      said = row ? row->value("ok", std::string()) : std::string();
    }
    return said;
  };
  auto said = said_for(refused);
  EXPECT_EQ(said,
            "This page could not be loaded: q7's browser does not open port 6000: web browsers keep it for "
            "other services (serve the page on another port)Try again")
      << app_->stderr_text();
  auto strip =
      app_->eval("const t = [...document.querySelectorAll('.browser-tabs [role=tab]')].find(b => b.dataset.url === " +
                 json(closed).dump() + "); t?.click(); return !!t;");
  ASSERT_TRUE(strip && strip->value("ok", false)) << app_->stderr_text();
  said = said_for(closed);
  EXPECT_TRUE(said.starts_with("This page could not be loaded: ")) << said;
  EXPECT_TRUE(said.ends_with("Try again")) << said;
}

TEST_F(LinksE2E, HeadlessOpensNothingInTheSystemBrowser) {
  start({{"Q7_HEADLESS", "1"}, {"Q7_HEADLESS_HOME", (test::sandbox_dir() / "headless").string()}});
  if (!app_) return;
  std::optional<json> answer;
  for (int i = 0; i < 600 && !(answer && answer->contains("ok")); ++i) {
    answer = command("browser_link_open", {{"args", {{"url", "https://example.com/"}, {"target", "system"}}}});
    if (!answer->contains("ok")) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "") << app_->stderr_text();
  EXPECT_EQ((*answer)["ok"], nullptr);
  // The line is written before the answer, but read from the process's stderr on a thread of its own.
  const std::string line = "q7 headless: not doing opening a link in the system browser";
  for (int i = 0; i < 100 && app_->stderr_text().find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(app_->stderr_text().find(line), std::string::npos) << app_->stderr_text();
}

}  // namespace
}  // namespace q7
