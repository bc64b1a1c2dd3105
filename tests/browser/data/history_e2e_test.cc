// Browsing history in the real q7-desktop under xvfb-run: visits of WebKitGTK tabs on two loopback ports,
// suggestions, the delayed history file, deletion and its undo.
#include <sys/stat.h>

#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class TitledPage {
 public:
  explicit TitledPage(const std::string& title)
      : site_([title](httplib::Server& server) {
          server.Get("/page.html", [title](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>" + title + "</title><p>page</p>", "text/html");
          });
        }) {}
  std::string url() const { return site_.url("/page.html"); }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(site_.port()); }

 private:
  test::LoopbackSite site_;
};

class HistoryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before app_ is filled, and GoogleTest then does not run the test body,
    // so nothing dereferences the empty optional.
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    app_.emplace(std::vector<std::string>{}, test::private_desktop_env());
    ASSERT_TRUE(app_->wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app_->stderr_text();
  }
  json command(const std::string& cmd, json args) {
    // A request without an answer becomes {"err":"none"}, so callers can look for "ok" and dump
    // the value without handling an empty optional.
    return app_->request({{"win", "main"}, {"cmd", cmd}, {"args", std::move(args)}}, 90s)
        .value_or(json{{"err", "none"}});
  }
  void visit(const std::string& url, const std::string& title) {
    auto opened = command("browser_tab_open", {{"args", {{"url", url}}}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    std::string id = opened["ok"]["id"];
    // The id ties the event to the tab just opened, and the title is compared too, so a finished
    // load that still carries another title does not end the wait.
    ASSERT_TRUE(app_->wait_event_if(
        "browser:tab", [&](const json& p) { return p["id"] == id && p["loading"] == false && p["title"] == title; },
        10s))
        << app_->stderr_text();
  }

  // The pages are declared before app_ and so destroyed after it: the desktop process goes first,
  // while the servers it loads from still exist.
  TitledPage first_{"First page"};
  TitledPage second_{"Second page"};
  std::optional<test::DesktopProcess> app_;
};

TEST_F(HistoryE2E, VisitsSuggestSaveDeleteAndRestore) {
  auto file = test::sandbox_dir() / "data/com.vellumcore.q7/browser/history/default.json";
  visit(first_.url(), "First page");
  visit(second_.url(), "Second page");
  json visits;
  // Polls for up to 5 seconds (100 times 50 ms), because the tab event does not say that the visit
  // and its title are in the history yet.
  for (int i = 0; i < 100; ++i) {
    visits = command("browser_history", {{"query", json::object()}});
    if (visits["ok"]["visits"].size() == 2 && visits["ok"]["visits"][0]["title"] == "Second page") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(visits["ok"]["visits"].size(), 2u) << visits.dump();
  EXPECT_EQ(visits["ok"]["visits"][0]["url"], second_.url());
  EXPECT_EQ(visits["ok"]["visits"][1]["title"], "First page");

  // Both pages have the same host and path, so the port in the typed text is what picks the second
  // one.
  auto typed = second_.host_port() + "/pa";
  auto suggested = command("browser_history_suggest", {{"input", typed}});
  EXPECT_EQ(suggested["ok"]["inline"], json({{"text", second_.host_port() + "/page.html"}, {"url", second_.url()}}))
      << suggested.dump();
  EXPECT_EQ(suggested["ok"]["items"][0]["url"], second_.url());

  // The file is written after a delay and may first hold the first visit only: wait for the second one.
  for (int i = 0; i < 300 && test::read_text(file).find("\"title\":\"Second page\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(std::filesystem::exists(file)) << app_->stderr_text();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(test::read_text(file).find("\"title\":\"Second page\""), std::string::npos);

  // The site is given without a port, so one removal takes the entries of both ports.
  auto removed = command("browser_history_delete", {{"removal", {{"site", "127.0.0.1"}}}});
  ASSERT_EQ(removed["ok"]["removed"], 2) << removed.dump();
  EXPECT_TRUE(app_->wait_event_if(
      "browser:history",
      [](const json& p) {
        return p == json({{"profile", "default"}});
      },
      10s));
  EXPECT_TRUE(command("browser_history", {{"query", json::object()}})["ok"]["visits"].empty());
  // The undo has no memory of its own here: it is handed the entries that the deletion answered.
  // The last check compares with the whole answer from before the deletion, order included.
  auto restored = command("browser_history_restore", {{"profile", "default"}, {"entries", removed["ok"]["entries"]}});
  EXPECT_TRUE(restored.contains("ok")) << restored.dump();
  EXPECT_EQ(command("browser_history", {{"query", json::object()}})["ok"], visits["ok"]);
}

}  // namespace
}  // namespace q7
