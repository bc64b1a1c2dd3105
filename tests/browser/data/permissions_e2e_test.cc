// Site permissions in the real q7-desktop under xvfb-run: a page's request is refused and asked once, an
// allow reloads the page into a grant, an allow not to remember is never written, and a cross-origin frame's
// camera request is keyed apart from its top page.
#include <set>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

void page(httplib::Server& server, const std::string& path, std::string body) {
  server.Get(path, [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html"); });
}

class PermissionsE2E : public test::DesktopTest {
 protected:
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
  json script(const std::string& tab, const std::string& body) {
    auto answer = command("browser_test_page_script", {{"id", tab}, {"script", body}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", json());
  }
  json listing() {
    return command("browser_permissions", {{"session", {{"kind", "profile"}, {"id", "default"}}}}).value("ok", json());
  }
  // How many "browser:permission" events came so far (each pass over the lines starts at the same first one).
  size_t questions() {
    size_t n = 0;
    const json* first = nullptr;
    app_->wait_event_if(
        "browser:permission",
        [&](const json& p) {
          if (first == nullptr || &p == first) {
            first = &p;
            n = 0;
          }
          ++n;
          return false;
        },
        0ms);
    return n;
  }

  test::LoopbackSite frame_site_{[](httplib::Server& s) {
    page(s, "/cam.html",
         "<!doctype html><title>F</title><script>"
         "navigator.mediaDevices.getUserMedia({video: true}).then(() => document.title = 'on',"
         " () => document.title = 'off');</script>");
  }};
  test::LoopbackSite top_site_{[this](httplib::Server& s) {
    page(s, "/n.html", "<!doctype html><title>N</title><p>n</p>");
    s.Get("/top.html", [this](const httplib::Request&, httplib::Response& res) {
      // The frame asks at once: its first request waits while the engine's device monitor starts, which on a
      // busy machine takes seconds, and must still be the frame's.
      res.set_content(
          "<!doctype html><title>T</title><body><script>"
          "const f = document.createElement('iframe'); f.allow = 'camera; microphone';"
          "f.src = " +
              json(frame_site_.origin() + "/cam.html").dump() +
              "; document.body.append(f);"
              "</script></body>",
          "text/html");
    });
  }};
};

TEST_F(PermissionsE2E, NotificationsAskAllowReloadAndForget) {
  auto file = test::sandbox_dir() / "data/com.vellumcore.q7/browser/permissions.json";
  auto tab = open(top_site_.origin() + "/n.html", "N");
  const std::string ask = "return await Notification.requestPermission();";
  EXPECT_EQ(script(tab, ask), "denied");
  auto question = app_->wait_event("browser:permission", std::nullopt, 10s);
  ASSERT_TRUE(question) << app_->stderr_text();
  EXPECT_EQ((*question)["payload"], json({{"tab", tab},
                                          {"origin", top_site_.origin()},
                                          {"top", nullptr},
                                          {"kind", "notifications"},
                                          {"session", {{"kind", "profile"}, {"id", "default"}}}}));

  auto reloaded = [&] {
    return app_->wait_event_if(
        "browser:tab", [&](const json& p) { return p["id"] == tab && p["loading"] == false; }, 20s);
  };
  ASSERT_TRUE(command("browser_permission_answer",
                      {{"tab", tab}, {"origin", top_site_.origin()}, {"kind", "notifications"}, {"allow", true}})
                  .contains("ok"));
  // Every window hears that the question was answered, so that its banner goes whoever answered.
  EXPECT_TRUE(app_->wait_event(
      "browser:permission-answered",
      json({{"tab", tab}, {"origin", top_site_.origin()}, {"top", nullptr}, {"kind", "notifications"}}), 10s))
      << app_->stderr_text();
  ASSERT_TRUE(reloaded());
  EXPECT_EQ(script(tab, ask), "granted");
  EXPECT_EQ(questions(), 1u);
  EXPECT_NE(test::read_text(file).find("notifications"), std::string::npos);
  EXPECT_EQ(listing(),
            json::parse(R"([{"origin":")" + top_site_.origin() + R"(","kind":"notifications","allow":true}])"));

  ASSERT_TRUE(
      command("browser_permissions_reset", {{"session", {{"kind", "profile"}, {"id", "default"}}}}).contains("ok"));
  EXPECT_EQ(listing(), json::array());
  EXPECT_EQ(test::read_text(file).find("notifications"), std::string::npos);

  // Allowed once without remembering: granted after the reload, never written.
  ASSERT_TRUE(command("browser_permission_answer", {{"tab", tab},
                                                    {"origin", top_site_.origin()},
                                                    {"kind", "notifications"},
                                                    {"allow", true},
                                                    {"remember", false}})
                  .contains("ok"));
  ASSERT_TRUE(reloaded());
  EXPECT_EQ(script(tab, ask), "granted");
  EXPECT_EQ(listing(), json::array());
  EXPECT_EQ(test::read_text(file).find("notifications"), std::string::npos);
}

TEST_F(PermissionsE2E, ACrossOriginFrameIsKeyedApartAndAForgedHintChangesNothing) {
  auto tab = open(top_site_.origin() + "/top.html", "T");
  // WebKit holds camera requests of pages that are not on screen.
  ASSERT_TRUE(
      command("browser_tab_show",
              {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}, {"focus", true}}}})
          .contains("ok"));
  auto frame_question = app_->wait_event_if(
      "browser:permission", [&](const json& p) { return p["kind"] == "camera"; }, 20s);
  ASSERT_TRUE(frame_question) << app_->stderr_text();
  EXPECT_EQ((*frame_question)["payload"]["origin"], frame_site_.origin());
  EXPECT_EQ((*frame_question)["payload"]["top"], top_site_.origin());

  // The top page fires the hint event itself: its request stays the top page's.
  script(tab,
         "window.dispatchEvent(new Event('q7permhint-01'));"
         "try { await navigator.mediaDevices.getUserMedia({video: true}); return 'on'; } catch (e) { return 'off'; }");
  auto own_question = app_->wait_event_if(
      "browser:permission", [&](const json& p) { return p["kind"] == "camera" && p["top"] == nullptr; }, 20s);
  ASSERT_TRUE(own_question) << app_->stderr_text();
  EXPECT_EQ((*own_question)["payload"]["origin"], top_site_.origin());

  ASSERT_TRUE(command("browser_permission_answer", {{"tab", tab},
                                                    {"origin", frame_site_.origin()},
                                                    {"top", top_site_.origin()},
                                                    {"kind", "camera"},
                                                    {"allow", true}})
                  .contains("ok"));
  auto list = listing();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  std::set<std::string> origins = {list[0]["origin"], list[1]["origin"]};  // key order follows the port numbers
  EXPECT_EQ(origins, (std::set<std::string>{frame_site_.origin() + " in " + top_site_.origin(), top_site_.origin()}));
}

}  // namespace
}  // namespace q7
