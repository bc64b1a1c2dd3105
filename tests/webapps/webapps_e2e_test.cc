// Web apps in the real q7-desktop under xvfb-run: pages in their own sessions, the page script on WebKitGTK,
// new windows and sign-in pop-ups, updates, clearing and removal, against two loopback sites ("app" on
// 127.0.0.1, and a stand-in sign-in provider on localhost that Q7_TEST_SIGN_IN_HOST names).
#include <atomic>
#include <future>
#include <thread>

#include "../ui/display_env.h"
#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Site {
 public:
  explicit Site(const std::string& host)
      : host_(host),
        site_(
            [this](httplib::Server& server) {
              server.Get("/app.html", [](const httplib::Request&, httplib::Response& res) {
                res.set_header("Set-Cookie", "sid=1; Path=/");
                res.set_content(
                    R"(<!doctype html><title>App</title><meta name="theme-color" content="#ABC"><p>app</p>)",
                    "text/html");
              });
              server.Get("/inbox.html", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("<!doctype html><title>(5) Inbox</title><p>inbox</p>", "text/html");
              });
              server.Get("/page.html", [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex_);
                cookies_.push_back(req.get_header_value("Cookie"));
                res.set_content("<!doctype html><title>Page</title><p>page</p>", "text/html");
              });
              server.Get("/go", [](const httplib::Request& req, httplib::Response& res) {
                res.set_redirect(req.get_param_value("to"));
              });
              server.Get("/once.html", [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex_);
                once_.push_back({req.get_param_value("road"), req.get_header_value("Cookie")});
                res.set_content("<!doctype html><title>Once</title><p>once</p>", "text/html");
              });
              server.Get("/kept.html", [](const httplib::Request&, httplib::Response& res) {
                res.set_header("Cache-Control", "max-age=3600");
                res.set_content("<!doctype html><title>Trace12b</title><p>trace-of-the-app-page</p>", "text/html");
              });
              server.Get("/login.html", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("<!doctype html><title>Login</title><p>login</p>", "text/html");
              });
              server.Get("/file.bin", [](const httplib::Request&, httplib::Response& res) {
                res.set_header("Content-Disposition", "attachment; filename=\"file.bin\"");
                res.set_content("0123456789", "application/octet-stream");
              });
            },
            host == "localhost" ? "127.0.0.1" : host) {}
  std::string url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(site_.port()) + path;
  }
  std::vector<std::string> cookies() {
    std::lock_guard lock(mutex_);
    return cookies_;
  }
  // The cookies sent with each request of /once.html?road=<road>.
  std::vector<std::string> once(const std::string& road) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [r, cookie] : once_) {
      if (r == road) out.push_back(cookie);
    }
    return out;
  }

 private:
  std::string host_;
  std::mutex mutex_;
  std::vector<std::string> cookies_;
  std::vector<std::pair<std::string, std::string>> once_;
  test::LoopbackSite site_;
};

class WebAppsE2E : public test::DesktopTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() override {
    // Each case keeps its q7 data apart: run in one process, a later case would find an earlier one's apps. These
    // come after the shared private folders, so they are the ones the desktop sees.
    auto env = test::private_desktop_env();
    for (auto& [key, value] : env) {
      value = (home_.path() / std::filesystem::path(value).filename()).string();
      std::filesystem::create_directories(value);
    }
    std::filesystem::permissions(home_.path() / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    env.push_back({"Q7_TEST_SIGN_IN_HOST", "localhost"});
    return env;
  }
  json command(const std::string& cmd, json args, const std::string& win = "main") {
    auto answer = app_->request({{"win", win}, {"cmd", cmd}, {"args", std::move(args)}}, 90s);
    return answer.value_or(json{{"err", "no answer"}});
  }
  std::string install(const std::string& name, const std::string& start) {
    auto installed = command("webapps_install", {{"args", {{"name", name}, {"startUrl", start}}}});
    EXPECT_TRUE(installed.contains("ok")) << installed.dump();
    return installed["ok"].value("id", "");
  }
  // Runs an async function body in the tab's page (its own world); the value.
  json page(const std::string& tab, const std::string& script) {
    auto ran = command("browser_test_page_script", {{"id", tab}, {"script", script}});
    EXPECT_TRUE(ran.contains("ok")) << ran.dump() << "\n" << script;
    return ran.value("ok", json());
  }
  std::optional<json> event(const std::string& name, const json& payload, std::chrono::milliseconds wait = 60s) {
    return app_->wait_event_if(
        name, [&](const json& p) { return p == payload; }, wait);
  }
  // The open pop-up windows of every tab, as the pop-up registry reports them.
  json popups() { return command("browser_test_popups", json::object()).value("ok", json::array()); }
  bool popups_become(size_t count) {
    for (int i = 0; i < 100 && popups().size() != count; ++i) std::this_thread::sleep_for(100ms);
    return popups().size() == count;
  }
  std::optional<json> download_of(const std::string& url, std::chrono::milliseconds wait) {
    return app_->wait_event_if(
        "browser:download", [&](const json& p) { return p.dump().find(url) != std::string::npos; }, wait);
  }
  std::string open_loaded(const std::string& id, const std::string& url) {
    auto opened = command("webapps_open", {{"id", id}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    std::string tab = opened["ok"].value("id", "");
    EXPECT_TRUE(app_->wait_event_if(
        "browser:tab", [&](const json& p) { return p["id"] == tab && p["url"] == url && p["loading"] == false; }, 60s))
        << app_->stderr_text();
    return tab;
  }

  test::TempDir home_;
  Site site_{"127.0.0.1"};
  Site signin_{"localhost"};
  Site other_{"127.0.0.1"};  // another port: outside every app's scope
  Site far_{"127.0.0.2"};    // another site as well
};

TEST_F(WebAppsE2E, FramesOfOtherSitesLoadButThePageLeavesTheAppOnlyOutsideIt) {
  auto id = install("Mail", site_.url("/app.html"));
  auto tab = open_loaded(id, site_.url("/app.html"));
  EXPECT_EQ(page(tab, "const f = document.createElement('iframe'); f.src = '" + other_.url("/page.html") +
                          "'; document.body.append(f); await new Promise(r => f.onload = r); return 1;"),
            1);
  EXPECT_EQ(other_.cookies().size(), 1u);  // the frame's page was fetched
  page(tab, "location.href = '" + other_.url("/page.html?top") + "'; return 1;");
  auto opened = app_->wait_event_if(
      "browser:open", [&](const json& p) { return p["tab"]["url"] == other_.url("/page.html?top"); }, 20s);
  ASSERT_TRUE(opened) << app_->stderr_text();
  EXPECT_NE((*opened)["payload"]["tab"]["id"], tab);
  EXPECT_EQ(page(tab, "return location.href;"), site_.url("/app.html"));
}

// A load of the app's page that leaves the app is decided before its request goes: the outside server sees one
// request, from the browser tab it opens in, without the app's cookie, whichever road the load took.
TEST_F(WebAppsE2E, ALoadLeavingTheAppIsSentOnceFromTheBrowserTab) {
  auto id = install("Mail", site_.url("/app.html"));
  auto tab = open_loaded(id, site_.url("/app.html"));  // the app's session now has sid=1 for 127.0.0.1
  struct Road {
    std::string name;
    std::function<void(const std::string&)> go;
  } roads[] = {
      {"in-place", [&](const std::string& to) { page(tab, "location.href = '" + to + "'; return 1;"); }},
      {"redirect",
       [&](const std::string& to) {
         page(tab, "location.href = '" + site_.url("/go?to=") + "' + encodeURIComponent('" + to + "'); return 1;");
       }},
      {"navigate",
       [&](const std::string& to) {
         command("webapps_navigate", {{"id", id}, {"url", to}});
       }},
      {"click",
       [&](const std::string& to) {
         page(tab, "const a = document.createElement('a'); a.href = '" + to +
                       "'; document.body.append(a); a.click(); return 1;");
       }},
  };
  // The same site on another port, and another site, whose page WebKit may load in a process of its own.
  for (Site* outside : {&other_, &far_}) {
    for (const auto& road : roads) {
      auto target = outside->url("/once.html?road=" + road.name);
      road.go(target);
      auto opened = app_->wait_event_if(
          "browser:tab", [&](const json& p) { return p["url"] == target && p["loading"] == false; }, 20s);
      ASSERT_TRUE(opened) << target << " " << app_->stderr_text();
      EXPECT_NE((*opened)["payload"]["id"], tab) << target;
      std::this_thread::sleep_for(1s);  // a second request would come by now
      EXPECT_EQ(outside->once(road.name), std::vector<std::string>{""}) << target;
      EXPECT_EQ(page(tab, "return location.href;"), site_.url("/app.html")) << target;
    }
  }
}

// A server redirect is checked like the address it came from: one out of the app's scope goes outside and the
// app's page stays where it was.
TEST_F(WebAppsE2E, ARedirectOutOfTheAppOpensOutsideIt) {
  auto id = install("Mail", site_.url("/app.html"));
  auto tab = open_loaded(id, site_.url("/app.html"));
  auto target = other_.url("/page.html?redirected");
  page(tab, "location.href = '" + site_.url("/go?to=") + "' + encodeURIComponent('" + target + "'); return 1;");
  auto opened = app_->wait_event_if(
      "browser:open", [&](const json& p) { return p["tab"]["url"] == target; }, 20s);
  ASSERT_TRUE(opened) << app_->stderr_text();
  EXPECT_NE((*opened)["payload"]["tab"]["id"], tab);
  EXPECT_EQ(page(tab, "return location.href;"), site_.url("/app.html"));
  // A redirect that stays inside the app loads in place.
  page(tab, "location.href = '" + site_.url("/go?to=") + "' + encodeURIComponent('" + site_.url("/inbox.html") +
                "'); return 1;");
  EXPECT_TRUE(app_->wait_event_if(
      "browser:tab",
      [&](const json& p) { return p["id"] == tab && p["url"] == site_.url("/inbox.html") && p["loading"] == false; },
      20s))
      << app_->stderr_text();
}

TEST_F(WebAppsE2E, PagesBadgesThemesAndNotifications) {
  auto id = install("Mail", site_.url("/app.html"));
  // Two opens at once make one page.
  auto first = std::async(std::launch::async, [&] { return command("webapps_open", {{"id", id}}); });
  auto second = command("webapps_open", {{"id", "mail"}});
  auto one = first.get();
  ASSERT_TRUE(one.contains("ok")) << one.dump();
  std::string tab = one["ok"]["id"];
  EXPECT_EQ(second["ok"]["id"], tab);
  EXPECT_EQ(one["ok"]["chromeless"], true);
  EXPECT_EQ(one["ok"]["session"], json({{"kind", "app"}, {"id", id}}));
  ASSERT_TRUE(event("webapps:theme", {{"app", id}, {"color", "#abc"}})) << app_->stderr_text();

  EXPECT_EQ(page(tab, "return typeof navigator.setAppBadge + ':' + window.__q7WebApp;"), "function:true");
  page(tab, "await navigator.setAppBadge(3.7); return 1;");
  EXPECT_TRUE(event("webapps:badge", {{"app", id}, {"count", 3}}));
  EXPECT_EQ(
      page(tab, "try { await navigator.setAppBadge(-1); return 'resolved'; } catch (e) { return e.constructor.name; }"),
      "TypeError");
  page(tab, "document.querySelector('meta[name=theme-color]').remove(); return 1;");
  EXPECT_TRUE(event("webapps:theme", {{"app", id}, {"color", nullptr}}));
  // Frames never run the script.
  EXPECT_EQ(page(tab, R"(const f = document.createElement('iframe'); f.src = '/page.html'; document.body.append(f);
                        await new Promise(r => f.onload = r); return String(f.contentWindow.__q7WebApp);)"),
            "undefined");

  // 21 notifications in a minute, the first tagged x: 20 pass; x again replaces; a long tag is cut.
  page(tab, "for (let i = 0; i < 21; i++) new Notification('n' + i, i ? {} : {tag: 'x'}); return 1;");
  ASSERT_TRUE(app_->wait_event_if(
      "webapps:notify", [](const json& p) { return p["title"] == "n19"; }, 60s));
  page(tab, "new Notification('again', {tag: 'x'}); return 1;");
  auto again = app_->wait_event_if(
      "webapps:notify", [](const json& p) { return p["title"] == "again"; }, 60s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["payload"]["replace"], true);
  EXPECT_EQ((*again)["payload"]["window"], "main");
  EXPECT_FALSE(app_->wait_event_if(
      "webapps:notify", [](const json& p) { return p["title"] == "n20"; }, 1s));

  // A title badge without the API, after a new document.
  command("webapps_navigate", {{"id", id}, {"url", site_.url("/inbox.html")}});
  EXPECT_TRUE(event("webapps:badge", {{"app", id}, {"count", 5}}));

  // From window w2: without take the answer names main; with take the page moves.
  ASSERT_TRUE(command("window_new", {{"options", {{"label", "w2"}}}}).contains("ok"));
  EXPECT_EQ(command("webapps_open", {{"id", id}}, "w2")["ok"]["window"], "main");
  EXPECT_EQ(command("webapps_open", {{"id", id}, {"take", true}}, "w2")["ok"]["window"], "w2");
  EXPECT_EQ(command("webapps_find", {{"id", "Mail"}, {"query", "inbox"}})["err"], "the app is not open");
  EXPECT_EQ(command("webapps_find", {{"id", id}, {"query", "inbox"}})["ok"], json({{"found", true}, {"count", 1}}));
  // The browser's find, with its count limit: the app's find bar and a tab's agree.
  page(tab, "document.body.append(' word'.repeat(12000)); return 1;");
  auto app_find = command("webapps_find", {{"id", id}, {"query", "word"}});
  EXPECT_EQ(app_find["ok"], json({{"found", true}, {"count", 9999}})) << app_find.dump();
  EXPECT_EQ(command("browser_find", {{"id", tab}, {"query", "word"}})["ok"], app_find["ok"]);

  // With restoreLast a new page starts where the last one was; once the scope leaves that address out, at the start.
  auto reopen_at = [&](const std::string& url) {
    auto open_tab = command("webapps_open", {{"id", id}})["ok"].value("id", "");
    ASSERT_TRUE(command("webapps_close", {{"id", id}}).contains("ok"));
    ASSERT_TRUE(app_->wait_event_if(
        "browser:tab-closed", [&](const json& p) { return p["id"] == open_tab; }, 60s));
    open_loaded(id, url);
  };
  ASSERT_TRUE(command("webapps_update", {{"id", id}, {"patch", {{"restoreLast", true}}}}).contains("ok"));
  reopen_at(site_.url("/inbox.html"));
  ASSERT_TRUE(command("webapps_update", {{"id", id}, {"patch", {{"scope", site_.url("/app")}}}}).contains("ok"));
  reopen_at(site_.url("/app.html"));
}

TEST_F(WebAppsE2E, NewWindowsAndSignInPopups) {
  auto id = install("Mail", site_.url("/app.html"));
  auto tab = open_loaded(id, site_.url("/app.html"));

  // Out of scope without a click: blocked and reported. (Script run by the test counts as a user gesture
  // in WebKit for a moment; a timer a while later does not.)
  EXPECT_EQ(
      page(
          tab,
          R"(return await new Promise(r => setTimeout(() => r(String(window.open('http://10.255.255.1/x'))), 1500));)"),
      "null");
  EXPECT_TRUE(
      event("webapps:window-blocked", {{"app", id}, {"name", "Mail"}, {"tab", tab}, {"url", "http://10.255.255.1/x"}}));
  // A mail link goes to the external-link handling (no click: not opened).
  page(tab, "window.open('mailto:someone@example.com'); return 1;");
  EXPECT_TRUE(event("browser:external-failed", {{"scheme", "mailto"}, {"tab", tab}}));

  // Sign-in pop-ups: six within ten seconds, the seventh is refused.
  auto opened = page(tab, "window.__signin = []; for (let i = 0; i < 7; i++) window.__signin.push(window.open('" +
                              signin_.url("/login.html") + "')); return window.__signin.map(w => !!w);");
  EXPECT_EQ(opened, json({true, true, true, true, true, true, false}));
  std::this_thread::sleep_for(10500ms);  // the next ten seconds start afresh

  // In scope with a size: a pop-up in the app's session, with window.opener.
  auto popup = page(tab, R"(const w = window.open('/page.html', '', 'width=600,height=500');
      for (let i = 0; i < 200 && !(w && w.document.readyState === 'complete' && w.location.pathname === '/page.html'); i++)
        await new Promise(r => setTimeout(r, 50));
      window.__pop = w;
      return {opened: !!w, opener: !!w && w.opener === window, cookie: w ? w.document.cookie : ''};)");
  EXPECT_EQ(popup, json({{"cookie", "sid=1"}, {"opened", true}, {"opener", true}}));
  EXPECT_EQ(site_.cookies().back(), "sid=1");
  ASSERT_TRUE(popups_become(7)) << popups().dump();  // the six sign-in pop-ups and this one
  for (const auto& p : popups()) EXPECT_EQ(p["opener"], tab);
  // The pop-up's page is refused the camera; a download it starts is cancelled and not reported, while the same
  // link in the app's own page downloads through the browser.
  EXPECT_EQ(
      page(tab, R"(try { await window.__pop.navigator.mediaDevices.getUserMedia({video: true}); return 'granted'; }
                         catch (e) { return e.name; })"),
      "NotAllowedError");
  const std::string link =
      "const a = d.createElement('a'); a.href = '/file.bin'; a.download = 'file.bin'; "
      "d.body.append(a); a.click(); return 1;";
  page(tab, "const d = window.__pop.document; " + link);
  EXPECT_FALSE(download_of(site_.url("/file.bin"), 3s));
  EXPECT_EQ(page(tab, "return !window.__pop.closed;"), true);
  page(tab, "const d = document; " + link);
  EXPECT_TRUE(download_of(site_.url("/file.bin"), 60s)) << app_->stderr_text();
  // window.close() in the pop-up closes it (its window goes 150 ms later; the page sees it closed at once).
  EXPECT_EQ(page(tab, "window.__pop.close(); await new Promise(r => setTimeout(r, 500)); return window.__pop.closed;"),
            true);
  EXPECT_TRUE(popups_become(6)) << popups().dump();

  // In scope without a size: the page's own tab goes there.
  page(tab, "window.open('/inbox.html'); return 1;");
  EXPECT_TRUE(app_->wait_event_if(
      "browser:tab",
      [&](const json& p) { return p["id"] == tab && p["url"] == site_.url("/inbox.html") && p["loading"] == false; },
      60s))
      << app_->stderr_text();

  // Closing the app's page closes the pop-ups it opened.
  EXPECT_EQ(popups().size(), 6u);
  ASSERT_TRUE(command("webapps_close", {{"id", id}}).contains("ok"));
  EXPECT_TRUE(app_->wait_event_if(
      "browser:tab-closed", [&](const json& p) { return p["id"] == tab; }, 60s));
  EXPECT_TRUE(popups_become(0)) << popups().dump();
}

// "Open in a new window" gives the app a window of its own: the app alone (no side bars, no terminal), titled with
// its name in the window list and on the display, with the manifest's icon as the window's icon.
TEST_F(WebAppsE2E, AnAppsOwnWindowShowsTheAppAloneWithItsNameAndIcon) {
  const std::string red_dot =
      "data:image/"
      "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  auto installed = command("webapps_install",
                           {{"args", {{"name", "Ledger"}, {"startUrl", site_.url("/app.html")}, {"icon", red_dot}}}});
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  const std::string id = installed["ok"].value("id", "");
  ASSERT_TRUE(test::poll_until(
      [&] {
        return app_->eval("return !!document.querySelector('#webapps li[data-app] img.app-icon');")
                   .value_or(json())
                   .value("ok", json()) == true;
      },
      60s))
      << "the side bar shows the manifest's icon, not a letter";
  app_->eval(R"(document.querySelector('#webapps li[data-app] button.close').click();
    [...document.querySelectorAll('#webapps .app-menu button')].find(b => b.textContent === 'Open in a new window').click();
    return 1;)");

  std::string label;
  ASSERT_TRUE(test::poll_until(
      [&] {
        for (const auto& w : command("window_list", json::object()).value("ok", json::array())) {
          if (w.value("label", "") != "main" && w.value("title", "") == "Ledger") label = w["label"];
        }
        return !label.empty();
      },
      30s))
      << command("window_list", json::object()).dump();
  auto in_app_window = [&](const std::string& body) {
    auto answer = app_->eval(body, label);
    return answer ? answer->value("ok", json()) : json();
  };
  ASSERT_TRUE(test::poll_until(
      [&] { return in_app_window("return !!document.querySelector('.webapp .app-name');") == true; }, 30s));
  EXPECT_EQ(
      in_app_window(
          R"(const shown = (s) => { const n = document.querySelector(s); return !!n && n.getClientRects().length > 0; };
    return {alone: document.body.classList.contains('app-window'), side: shown('#side'), agents: shown('#agents'),
      header: shown('body > header'), app: shown('.webapp'), name: document.querySelector('.webapp .app-name').textContent};)"),
      json(
          {{"agents", false}, {"alone", true}, {"app", true}, {"header", false}, {"name", "Ledger"}, {"side", false}}));
  EXPECT_EQ(in_app_window("return document.querySelector('.webapp').getBoundingClientRect().width > innerWidth * 0.9;"),
            true)
      << "the app fills its window";
  for (const auto& t : command("pty_list", json::object()).value("ok", json::array())) {
    EXPECT_NE(t.value("windowLabel", ""), label) << "the app's window starts no terminal: " << t.dump();
  }

  const auto display = test::display_of(app_->process_group());
  const std::string window = test::window_titled(display, "^Ledger$");
  ASSERT_FALSE(window.empty()) << "no window titled Ledger on the display";
  ProcessSpec xprop;
  xprop.argv = {"xprop", "-id", window, "_NET_WM_ICON"};
  xprop.env_set = display;
  xprop.timeout = 30s;
  auto icon = run_process(xprop);
  ASSERT_TRUE(icon && icon->success());
  EXPECT_NE(icon->out.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << icon->out;
}

class WebAppsHeadlessE2E : public WebAppsE2E {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() override {
    auto env = WebAppsE2E::extra_env();
    env.push_back({"Q7_HEADLESS", "1"});
    env.push_back({"Q7_HEADLESS_HOME", (home_.path() / "headless").string()});
    return env;
  }
};

// Headless, a sign-in pop-up is parked off screen like every window and never takes the focus.
TEST_F(WebAppsHeadlessE2E, SignInPopupsAreParkedAndNeverFocused) {
  auto id = install("Mail", site_.url("/app.html"));
  auto tab = open_loaded(id, site_.url("/app.html"));
  auto shown = page(tab, R"(const w = window.open('/page.html', '', 'width=600,height=500');
      for (let i = 0; i < 200 && !(w && w.document.readyState === 'complete' && w.location.pathname === '/page.html'); i++)
        await new Promise(r => setTimeout(r, 50));
      await new Promise(r => setTimeout(r, 500));
      return {x: w.screenX, y: w.screenY, focused: w.document.hasFocus()};)");
  EXPECT_EQ(shown, json({{"focused", false}, {"x", -30000}, {"y", -30000}}));
  EXPECT_TRUE(popups_become(1)) << popups().dump();
}

TEST_F(WebAppsE2E, BlankPopupClosesAtTheFirstSweepAfterThirtySeconds) {
  auto id = install("Mail", site_.url("/app.html"));
  auto tab = open_loaded(id, site_.url("/app.html"));
  EXPECT_EQ(
      page(
          tab,
          R"(return await new Promise(r => setTimeout(() => { window.__blank = window.open(''); r(!!window.__blank); }, 1500));)"),
      true);
  std::this_thread::sleep_for(25s);
  EXPECT_EQ(page(tab, "return window.__blank.closed;"), false);
  bool closed = false;
  for (int i = 0; i < 150 && !closed; ++i) {
    std::this_thread::sleep_for(100ms);
    closed = page(tab, "return window.__blank.closed;") == true;
  }
  EXPECT_TRUE(closed);
}

TEST_F(WebAppsE2E, UpdateClearUninstallReorder) {
  auto id = install("Mail", site_.url("/app.html"));
  auto update = [&](json patch) { return command("webapps_update", {{"id", id}, {"patch", std::move(patch)}}); };
  EXPECT_EQ(update({{"restartAboveMb", 100}})["ok"]["restartAboveMb"], 256);
  EXPECT_EQ(update({{"restartAboveMb", "auto"}})["err"],
            "restartAboveMb is a number of MB (0: never, else at least 256) or null");
  EXPECT_EQ(update({{"zoom", 0.1}})["ok"]["zoom"], 0.25);
  EXPECT_EQ(update({{"startUrl", "http://other.test/"}, {"scope", site_.url("/")}})["err"],
            "the scope must contain the start address");

  // Clearing removes the cookie the app set.
  auto tab = open_loaded(id, site_.url("/app.html"));
  // A long tag: the page's script cuts it to 100 characters, q7 drops its control characters.
  page(tab, "new Notification('long', {tag: 'a'.repeat(50) + '\\n' + 'b'.repeat(99)}); return 1;");
  auto tagged = app_->wait_event_if(
      "webapps:notify", [](const json& p) { return p["title"] == "long"; }, 60s);
  ASSERT_TRUE(tagged);
  EXPECT_EQ((*tagged)["payload"]["tag"], std::string(50, 'a') + std::string(49, 'b'));
  EXPECT_EQ(page(tab, "document.cookie = 'kept=2; path=/'; return document.cookie;"), "sid=1; kept=2");
  ASSERT_TRUE(command("webapps_clear", {{"id", id}}).contains("ok"));  // (the page loads again: sid comes back)
  command("webapps_navigate", {{"id", id}, {"url", site_.url("/page.html")}});
  ASSERT_TRUE(app_->wait_event_if(
      "browser:tab",
      [&](const json& p) { return p["id"] == tab && p["url"] == site_.url("/page.html") && p["loading"] == false; },
      60s));
  EXPECT_EQ(site_.cookies().back().find("kept=2"), std::string::npos) << site_.cookies().back();

  // A session change closes the page and resets its live state.
  ASSERT_TRUE(update({{"session", {{"kind", "profile"}, {"id", "default"}}}}).contains("ok"));
  EXPECT_TRUE(event("webapps:theme", {{"app", id}, {"color", nullptr}}));
  EXPECT_TRUE(app_->wait_event_if(
      "browser:tab-closed", [&](const json& p) { return p["id"] == tab; }, 60s));
  EXPECT_TRUE(command("webapps_clear", {{"id", id}})["err"].get<std::string>().find(
                  "uses the sign-ins of browser profile") != std::string::npos);

  // Uninstalling an open app closes its page and removes it; reordering puts the named first.
  auto b = install("B", site_.url("/page.html"));
  auto c = install("C", site_.url("/inbox.html"));
  auto d = install("D", site_.url("/login.html"));
  ASSERT_TRUE(command("webapps_reorder", {{"ids", {c, id}}}).contains("ok"));
  auto list = command("webapps_list", json::object())["ok"]["apps"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(json({list[0]["id"], list[1]["id"], list[list.size() - 2]["id"], list.back()["id"]}), json({c, id, b, d}));
  auto page_b = open_loaded(b, site_.url("/page.html"));
  ASSERT_TRUE(command("webapps_uninstall", {{"id", b}}).contains("ok"));
  EXPECT_TRUE(app_->wait_event_if(
      "browser:tab-closed", [&](const json& p) { return p["id"] == page_b; }, 60s));
  EXPECT_EQ(command("webapps_list", json::object())["ok"]["apps"].size(), list.size() - 1);
}

// The files under the case's home that hold `text`.
// Every file under `root` that holds `text`. The engine's processes write and remove cache files meanwhile: a
// folder or file that goes while it is read is passed over, not taken for the end of the walk.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& text) {
  std::vector<std::string> found;
  std::vector<std::filesystem::path> folders{root};
  while (!folders.empty()) {
    auto folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (it->is_directory(kind) && !it->is_symlink(kind)) {
        folders.push_back(it->path());
      } else if (it->is_regular_file(kind) && test::read_text(it->path()).find(text) != std::string::npos) {
        found.push_back(it->path().string());
      }
    }
  }
  return found;
}

// The app sessions' store folders (data and cache) under the case's home.
std::vector<std::string> app_store_folders(const std::filesystem::path& home) {
  std::vector<std::string> found;
  for (auto root : {home / "cache/com.vellumcore.q7/webkit", home / "data/com.vellumcore.q7/browser/webkit"}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("q7-app-")) found.push_back(it->path().string());
    }
  }
  return found;
}

// Clearing and removal take every trace the app's session left, then and after restarts: its cache and data
// folders and the saved records of its closed pages (address, title, history, picture). Clearing finds the page
// closed, removal finds it open.
TEST_F(WebAppsE2E, ClearingAndRemovalLeaveNothingOfTheSession) {
  auto no_trace = [&](const std::string& when) {
    EXPECT_EQ(app_store_folders(home_.path()), std::vector<std::string>{}) << when;
    EXPECT_EQ(files_holding(home_.path(), "Trace12b"), std::vector<std::string>{}) << when;
    EXPECT_EQ(files_holding(home_.path(), "/kept.html"), std::vector<std::string>{}) << when;
  };
  for (std::string step : {"webapps_clear", "webapps_uninstall"}) {
    auto id = install("Trace", site_.url("/app.html"));
    open_loaded(id, site_.url("/app.html"));
    command("webapps_navigate", {{"id", id}, {"url", site_.url("/kept.html")}});
    auto tab = open_loaded(id, site_.url("/kept.html"));
    if (step == "webapps_clear") {
      ASSERT_TRUE(command("webapps_close", {{"id", id}}).contains("ok"));
      ASSERT_TRUE(app_->wait_event_if(
          "browser:tab-closed", [&](const json& p) { return p["id"] == tab; }, 60s));
      // The closed page's record is written a moment after the tab goes.
      for (int i = 0; i < 600 && files_holding(home_.path(), "Trace12b").empty(); ++i)
        std::this_thread::sleep_for(100ms);
      ASSERT_FALSE(files_holding(home_.path(), "Trace12b").empty()) << "the closed page was recorded";
    }
    // The cache's folder comes when the engine first writes a response into it, which a busy machine puts off.
    for (int i = 0; i < 600 && app_store_folders(home_.path()).size() < 2; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(app_store_folders(home_.path()).size(), 2u);
    ASSERT_TRUE(command(step, {{"id", id}}).contains("ok")) << step;
    // What the session's processes might still write, and the second look at the session's folder that follows.
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 600 && !app_store_folders(home_.path()).empty(); ++i) std::this_thread::sleep_for(100ms);
    no_trace(step);
    if (step == "webapps_clear") {
      ASSERT_TRUE(command("webapps_uninstall", {{"id", id}}).contains("ok"));
    }
  }
  for (std::string restart : {"after a restart", "after two restarts"}) {
    app_.reset();
    SetUp();
    no_trace(restart);
  }
}

// An agent reaches the app's sign-in pop-up as it reaches a browser tab's, and hears of a real alert of the
// app's page as a web-app dialog, which it answers.
TEST_F(WebAppsE2E, AgentsActInPopupsAndHearOfPageDialogs) {
  auto id = install("Mail", site_.url("/app.html"));
  auto tab = open_loaded(id, site_.url("/app.html"));
  auto agent = [&](json action) { return command("webapps_agent", {{"action", std::move(action)}}); };
  page(tab, "window.open('" + signin_.url("/login.html") + "'); return 1;");
  ASSERT_TRUE(popups_become(1)) << popups().dump();
  auto state = agent({{"action", "state"}, {"app", id}});
  ASSERT_EQ(state["ok"]["popups"], json::array({tab + ".popup1"})) << state.dump();
  json text;
  for (int i = 0; i < 100; ++i) {
    text = agent({{"action", "readText"}, {"app", id}, {"tab", tab + ".popup1"}});
    if (text.dump().find("login") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(text["ok"]["tab"], tab) << text.dump();
  EXPECT_NE(text["ok"]["result"].dump().find("login"), std::string::npos) << text.dump();

  // Later than the script's own answer: the web process holds back what it sends while its alert is open.
  page(tab, "setTimeout(() => alert('hello from the app'), 300); return 1;");
  json blocked;
  for (int i = 0; i < 100; ++i) {
    blocked = agent({{"action", "click"}, {"app", id}, {"selector", "p"}});
    if (blocked.contains("err")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(blocked["err"],
            "the page shows an alert \u201chello from the app\u201d and waits for it \u2014 answer it "
            "with webapps.dialog {accept, \u2026} first")
      << blocked.dump();
  state = agent({{"action", "state"}, {"app", id}});
  EXPECT_EQ(state["ok"]["dialog"]["answer"], "webapps.dialog {accept, \u2026}") << state.dump();
  auto answered = agent({{"action", "dialog"}, {"app", id}, {"accept", true}});
  EXPECT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(page(tab, "return document.title;"), "App");
}

TEST_F(WebAppsE2E, AgentActionsOnRealPages) {
  auto id = install("Mail", site_.url("/app.html"));
  auto agent = [&](json action, std::optional<std::string> by = std::nullopt) {
    json args{{"action", std::move(action)}};
    if (by) args["by"] = *by;
    return command("webapps_agent", args);
  };
  auto schema = command("webapps_agent_schema", json::object());
  ASSERT_EQ(schema["ok"].size(), 47u) << schema.dump();

  // A closed app: stop does nothing and says so; close still announces itself.
  EXPECT_EQ(agent({{"action", "stop"}, {"app", "Mail"}})["ok"],
            json({{"app", id}, {"running", false}, {"stopped", false}}));
  EXPECT_EQ(agent({{"action", "close"}, {"app", "Mail"}}, "Claude")["ok"], json({{"closed", id}}));
  EXPECT_TRUE(event("webapps:close", {{"app", id}, {"by", "Claude"}}));

  auto opened = agent({{"action", "open"}, {"app", "mail"}}, "Claude");
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
  std::string tab = opened["ok"]["tab"];
  EXPECT_EQ(opened["ok"]["url"], site_.url("/app.html"));
  EXPECT_EQ(opened["ok"]["title"], "App");
  EXPECT_TRUE(event("webapps:open", {{"app", id}, {"tab", tab}, {"reveal", true}, {"by", "Claude"}}));

  auto moved = agent({{"action", "navigate"}, {"app", id}, {"url", site_.url("/inbox.html")}});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  EXPECT_EQ(moved["ok"]["result"]["url"], site_.url("/inbox.html"));
  auto home = agent({{"action", "home"}, {"app", "web:" + id}, {"url", "http://elsewhere.invalid/"}});
  ASSERT_TRUE(home.contains("ok")) << home.dump();
  EXPECT_EQ(home["ok"]["tab"], tab);
  EXPECT_EQ(home["ok"]["result"]["url"], site_.url("/app.html"));

  // The app's `snapshot` is the browser's page model of the same tab; `readText` is the browser's `read`.
  auto snapshot = agent({{"action", "snapshot"}, {"app", id}});
  auto browser_snapshot = command("browser_agent", {{"action", {{"action", "snapshot"}, {"tab", tab}}}});
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
  EXPECT_EQ(snapshot["ok"]["result"].value("snapshot", "-"), browser_snapshot["ok"]["result"].value("snapshot", "+"));
  auto text = agent({{"action", "readText"}, {"app", id}});
  auto browser_text = command("browser_agent", {{"action", {{"action", "read"}, {"tab", tab}}}});
  ASSERT_TRUE(text.contains("ok")) << text.dump();
  EXPECT_EQ(text["ok"]["result"], browser_text["ok"]["result"]);

  // A page the user took over is not touched.
  ASSERT_TRUE(command("browser_agent_takeover", {{"id", tab}, {"paused", true}}).contains("ok"));
  auto taken = agent({{"action", "stop"}, {"app", id}});
  EXPECT_EQ(taken["err"],
            "the user took over this app \u2014 ask them to hand it back (\u201cLet agent continue\u201d)");
  ASSERT_TRUE(command("browser_agent_takeover", {{"id", tab}, {"paused", false}}).contains("ok"));

  // Agents do not have q7 read local sites for an install; the user's own install above did.
  auto local = agent({{"action", "install"}, {"url", site_.url("/page.html")}});
  EXPECT_EQ(local["err"],
            "url: q7 does not let agents install apps from local or private-network addresses \u2014 ask "
            "the user to install it in q7");
  EXPECT_TRUE(site_.cookies().empty());
}

}  // namespace
}  // namespace q7
