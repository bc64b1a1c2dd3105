// Content blocking and the accessibility audit in the real q7-desktop under xvfb-run: a downloaded list that
// blocks the second fixture port's tracker keeps the request from ever reaching that server, until blocking is
// switched off for the site; the audit finds an image without alt text and names the element by its ref.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "desktop_process.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A loopback HTTP server on a port of its own, counting the requests it saw per path.
class Fixture {
 public:
  explicit Fixture(std::function<void(httplib::Server&)> routes) {
    server_.set_logger([this](const httplib::Request& request, const httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_[request.path]++;
    });
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(2ms);
  }
  ~Fixture() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int seen(const std::string& path) {
    std::lock_guard lock(mutex_);
    return seen_[path];
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, int> seen_;
};

class BlockingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    // A downloaded list as an update leaves it: the text and its metadata in the blocking folder.
    auto folder = test::sandbox_dir() / "data" / "com.vellumcore.q7" / "browser" / "blocking";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "easyprivacy.txt") << "! test list\n|http://127.0.0.1:" << trackers_.port() << "/tracker.js\n";
    std::ofstream(folder / "meta.json") << R"({"checkedAt": 1, "lists": {"easyprivacy": {"identifier": "x", "rules": 1,
      "skipped": 0, "fetchedAt": 1, "etag": null, "lastModified": null}}})";
    auto env = test::private_desktop_env();
    env.push_back({"Q7_TEST_HOOKS", "1"});
    app_.emplace(std::vector<std::string>{}, env);
    ASSERT_TRUE(app_->wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app_->stderr_text();
  }
  json command(const std::string& cmd, json args) {
    return app_->request({{"win", "main"}, {"cmd", cmd}, {"args", std::move(args)}}, 90s).value_or(json{{"err", "none"}});
  }
  json agent(json action) { return command("browser_agent", {{"action", std::move(action)}}); }
  json blocking(json op) { return command("browser_blocking", {{"op", std::move(op)}}); }
  template <class F>
  bool eventually(F check, std::chrono::seconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (check()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  Fixture trackers_{[](httplib::Server& s) {
    s.Get("/tracker.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("window.tracked = true;", "text/javascript");
    });
  }};
  Fixture pages_{[this](httplib::Server& s) {
    s.Get("/page.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><html lang=en><title>Shop</title><main><h1>Shop</h1><img src='/pixel.png'>"
                      "<script src='http://127.0.0.1:" + std::to_string(trackers_.port()) + "/tracker.js'></script>"
                      "</main>",
                      "text/html");
    });
    s.Get("/pixel.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "image/png"); });
  }};
  std::optional<test::DesktopProcess> app_;
};

TEST_F(BlockingE2E, ListBlocksTheTrackerUntilTheSiteIsOffAndTheAuditNamesTheImage) {
  ASSERT_TRUE(eventually([&] {
    auto status = blocking({{"op", "status"}});
    return status.contains("ok") && status["ok"]["state"] == "ready" && status["ok"]["lists"][2]["ready"] == true;
  })) << blocking({{"op", "status"}}).dump() << app_->stderr_text();

  auto url = "http://127.0.0.1:" + std::to_string(pages_.port()) + "/page.html";
  auto opened = agent({{"action", "open"}, {"url", url}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string tab = opened["ok"]["tab"];
  agent({{"action", "wait"}, {"state", "load"}, {"tab", tab}});
  ASSERT_TRUE(eventually([&] { return pages_.seen("/pixel.png") > 0; }));
  auto status = blocking({{"op", "status"}, {"tab", tab}});
  EXPECT_EQ(status["ok"]["tab"]["blocking"], true) << status.dump();
  EXPECT_EQ(trackers_.seen("/tracker.js"), 0);

  // The audit: the image without alt text, with a ref to act on.
  auto audit = agent({{"action", "audit"}, {"tab", tab}});
  ASSERT_TRUE(audit.contains("ok")) << audit.dump();
  json image_alt;
  for (const auto& rule : audit["ok"]["result"]["violations"]) {
    if (rule["id"] == "image-alt") image_alt = rule;
  }
  ASSERT_FALSE(image_alt.is_null()) << audit.dump();
  EXPECT_EQ(image_alt["impact"], "critical");
  EXPECT_EQ(image_alt["count"], 1);
  ASSERT_TRUE(image_alt["nodes"][0]["ref"].is_string()) << image_alt.dump();
  auto inspected = agent({{"action", "inspect"}, {"tab", tab}, {"ref", image_alt["nodes"][0]["ref"]}});
  EXPECT_EQ(inspected["ok"]["result"]["tag"], "img") << inspected.dump();
  auto only_rules = agent({{"action", "audit"}, {"tab", tab}, {"rules", {"html-has-lang"}}});
  EXPECT_EQ(only_rules["ok"]["result"]["violations"], json::array()) << only_rules.dump();

  // Blocking off for the site reloads the tab, and now the tracker is fetched.
  auto off = blocking({{"op", "site"}, {"site", "127.0.0.1"}, {"on", false}, {"tab", tab}});
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_EQ(off["ok"]["reloadedTabs"], json::array({tab}));
  EXPECT_TRUE(eventually([&] { return trackers_.seen("/tracker.js") > 0; })) << app_->stderr_text();
  EXPECT_EQ(off["ok"]["status"]["tab"]["reason"], "site");
}

}  // namespace
}  // namespace q7
