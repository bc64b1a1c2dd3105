// Content blocking and the accessibility audit in the real q7-desktop under xvfb-run: a downloaded list that
// blocks the second fixture port's tracker keeps the request from ever reaching that server (and the tab's
// status counts it), until blocking is switched off for the site; compiled lists the store no longer needs are
// removed; the HTTPS upgrade, on by default, leaves loopback pages and their loads on plain HTTP, tries other
// sites over HTTPS first (through a loopback proxy) and falls back, but not on sites switched off; the audit
// finds images without alt text in the page and in its frame of the same origin and names each by its ref.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A loopback HTTP server on a port of its own, counting the requests it saw per path.
class Fixture {
 public:
  explicit Fixture(const std::function<void(httplib::Server&)>& routes)
      : site_([this, &routes](httplib::Server& server) {
          server.set_logger([this](const httplib::Request& request, const httplib::Response&) {
            std::lock_guard lock(mutex_);
            seen_[request.path]++;
          });
          routes(server);
        }) {}
  int port() const { return site_.port(); }
  int seen(const std::string& path) {
    std::lock_guard lock(mutex_);
    return seen_[path];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> seen_;
  test::LoopbackSite site_;
};

class BlockingE2E : public test::DesktopTest {
 protected:
  void SetUp() override {
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    // A downloaded list as an update leaves it: the text and its metadata in the blocking folder.
    auto folder = test::sandbox_dir() / "data" / "com.vellumcore.q7" / "browser" / "blocking";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "easyprivacy.txt")
        << "! test list\n|http://127.0.0.1:" << trackers_.port() << "/tracker.js\n";
    std::ofstream(folder / "meta.json") << R"({"checkedAt": 1, "lists": {"easyprivacy": {"identifier": "x", "rules": 1,
      "skipped": 0, "fetchedAt": 1, "etag": null, "lastModified": null}}})";
    // What an earlier list left compiled in the store: a list since superseded by new content.
    std::filesystem::create_directories(folder / "compiled");
    std::ofstream(folder / "compiled" / "ContentRuleList-easyprivacy-00000000000000aa") << "stale";
    test::DesktopTest::SetUp();
  }
  json blocking(json op) { return command("browser_blocking", {{"op", std::move(op)}}); }
  template <class F>
  bool eventually(F check, std::chrono::seconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (check()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The widget (another site than the page's) holds a frame of the page's site in turn.
  Fixture trackers_{[this](httplib::Server& s) {
    s.Get("/tracker.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("window.tracked = true;", "text/javascript");
    });
    s.Get("/widget.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html lang=en><title>Widget</title><main><img src='/badge.png'>"
          "<iframe id=deep title=Deep src='http://127.0.0.1:" +
              std::to_string(pages_.port()) + "/deep.html'></iframe></main>",
          "text/html");
    });
    s.Get("/badge.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "image/png"); });
  }};
  Fixture pages_{[this](httplib::Server& s) {
    s.Get("/page.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html lang=en><title>Shop</title><main><h1>Shop</h1><img src='/pixel.png'>"
          "<iframe id=inner title=Offers src='/inner.html'></iframe>"
          "<iframe id=widget title=Widget src='http://127.0.0.1:" +
              std::to_string(trackers_.port()) +
              "/widget.html'></iframe>"
              "<script src='http://127.0.0.1:" +
              std::to_string(trackers_.port()) +
              "/tracker.js'></script>"
              "</main>",
          "text/html");
    });
    s.Get("/pixel.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "image/png"); });
    s.Get("/deep.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><html lang=en><title>Deep</title><main><img src='/pixel.png?deep'></main>",
                      "text/html");
    });
    s.Get("/inner.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html lang=en><title>Inner</title><main><p>Ad</p><img src='/pixel.png?inner'></main>",
          "text/html");
    });
  }};
};

TEST_F(BlockingE2E, ListBlocksTheTrackerUntilTheSiteIsOffAndTheAuditNamesTheImage) {
  ASSERT_TRUE(eventually([&] {
    auto status = blocking({{"op", "status"}});
    return status.contains("ok") && status["ok"]["state"] == "ready" && status["ok"]["lists"][2]["ready"] == true;
  })) << blocking({{"op", "status"}}).dump()
      << app_->stderr_text();

  auto url = "http://127.0.0.1:" + std::to_string(pages_.port()) + "/page.html";
  auto opened = agent({{"action", "open"}, {"url", url}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string tab = opened["ok"]["tab"];
  agent({{"action", "wait"}, {"state", "load"}, {"tab", tab}});
  ASSERT_TRUE(eventually([&] { return pages_.seen("/pixel.png") > 0; }));
  auto status = blocking({{"op", "status"}, {"tab", tab}});
  EXPECT_EQ(status["ok"]["tab"]["blocking"], true) << status.dump();
  EXPECT_EQ(trackers_.seen("/tracker.js"), 0);
  EXPECT_TRUE(eventually([&] {
    return blocking({{"op", "status"}, {"tab", tab}})["ok"]["tab"]["blocked"] == 1;
  })) << blocking({{"op", "status"}, {"tab", tab}}).dump();

  // The store keeps only the lists in use: the superseded one is gone.
  auto compiled = test::sandbox_dir() / "data" / "com.vellumcore.q7" / "browser" / "blocking" / "compiled";
  auto stored = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(compiled)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  };
  EXPECT_TRUE(eventually([&] { return stored().size() == 2; }))
      << testing::PrintToString(stored()) << app_->stderr_text();
  auto names = stored();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("ContentRuleList-easyprivacy-") && !names[0].ends_with("00000000000000aa"))
      << names[0];
  EXPECT_TRUE(names[1].starts_with("ContentRuleList-seed-")) << names[1];

  // The HTTPS upgrade is on, and loopback stays plain HTTP: the page came from the plain server (so did the
  // tracker, on the other port, once allowed below), also by the name localhost.
  EXPECT_EQ(status["ok"]["httpsUpgrade"], true);
  auto local =
      agent({{"action", "open"}, {"url", "http://localhost:" + std::to_string(pages_.port()) + "/inner.html"}});
  ASSERT_TRUE(local.contains("ok")) << local.dump();
  EXPECT_TRUE(eventually([&] { return pages_.seen("/inner.html") >= 2; })) << app_->stderr_text();

  // The audit: the image without alt text, with a ref to act on.
  auto audit = agent({{"action", "audit"}, {"tab", tab}});
  ASSERT_TRUE(audit.contains("ok")) << audit.dump();
  json image_alt;
  for (const auto& rule : audit["ok"]["result"]["violations"]) {
    if (rule["id"] == "image-alt") image_alt = rule;
  }
  ASSERT_FALSE(image_alt.is_null()) << audit.dump();
  EXPECT_EQ(image_alt["impact"], "critical");
  // The page's image, the one in its frame of the same origin, the one in its frame of another site and the one
  // in a frame nested in that (whose refs name their frames), each with a ref that reaches it.
  EXPECT_EQ(image_alt["count"], 4) << image_alt.dump();
  ASSERT_EQ(image_alt["nodes"].size(), 4u) << image_alt.dump();
  std::set<std::string> sources;
  for (const auto& node : image_alt["nodes"]) {
    ASSERT_TRUE(node["ref"].is_string()) << image_alt.dump();
    auto inspected = agent({{"action", "inspect"}, {"tab", tab}, {"ref", node["ref"]}});
    EXPECT_EQ(inspected["ok"]["result"]["tag"], "img") << inspected.dump();
    std::string src = inspected["ok"]["result"]["attrs"].value("src", "");
    EXPECT_EQ(node["ref"].get<std::string>().starts_with("f"), src == "/badge.png" || src == "/pixel.png?deep")
        << node.dump();
    sources.insert(src);
  }
  EXPECT_EQ(sources, (std::set<std::string>{"/pixel.png", "/pixel.png?inner", "/badge.png", "/pixel.png?deep"}));
  const auto& frames = audit["ok"]["result"]["frames"];
  ASSERT_EQ(frames.size(), 3u) << audit.dump();
  EXPECT_EQ(frames[0], json({{"selector", "#inner"}, {"frame", nullptr}, {"audited", true}})) << audit.dump();
  EXPECT_EQ(frames[1]["selector"], "#widget");
  EXPECT_EQ(frames[1]["audited"], true) << audit.dump();
  ASSERT_TRUE(frames[1]["frame"].is_string()) << audit.dump();
  ASSERT_TRUE(frames[2]["frame"].is_string()) << audit.dump();
  EXPECT_EQ(
      frames[2],
      json({{"selector", "#deep"}, {"frame", frames[2]["frame"]}, {"parent", frames[1]["frame"]}, {"audited", true}}))
      << audit.dump();
  auto only_rules = agent({{"action", "audit"}, {"tab", tab}, {"rules", {"html-has-lang"}}});
  EXPECT_EQ(only_rules["ok"]["result"]["violations"], json::array()) << only_rules.dump();

  // Blocking off for the site reloads the tab, and now the tracker is fetched.
  auto off = blocking({{"op", "site"}, {"site", "127.0.0.1"}, {"on", false}, {"tab", tab}});
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_EQ(off["ok"]["reloadedTabs"], json::array({tab}));
  EXPECT_TRUE(eventually([&] { return trackers_.seen("/tracker.js") > 0; })) << app_->stderr_text();
  EXPECT_EQ(off["ok"]["status"]["tab"]["reason"], "site");
}

// A slow filter store at start-up (the first install waits as a slow store would keep it): the first tab, opened
// while the lists are still on their way, waits for them, so its tracker is never asked for.
// The lists' first install is held back long enough that even a desktop started on a crowded machine (up to
// about 16 s seen) still finds them loading.
class BlockingFirstPageE2E : public BlockingE2E {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() override {
    return {{"Q7_TEST_BLOCKING_DELAY_MS", "20000"}};
  }
};

// Here the install never comes before the quit.
class BlockingQuitE2E : public BlockingE2E {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() override {
    return {{"Q7_TEST_BLOCKING_DELAY_MS", "60000"}};
  }
};

TEST_F(BlockingFirstPageE2E, TheFirstPageWaitsForTheListsAndItsTrackerIsNeverAskedFor) {
  ASSERT_EQ(blocking({{"op", "status"}})["ok"]["state"], "loading") << app_->stderr_text();
  auto opened =
      agent({{"action", "open"}, {"url", "http://127.0.0.1:" + std::to_string(pages_.port()) + "/page.html"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string tab = opened["ok"]["tab"];
  ASSERT_TRUE(eventually([&] { return pages_.seen("/pixel.png") > 0; }, 60s)) << app_->stderr_text();
  agent({{"action", "wait"}, {"state", "load"}, {"tab", tab}});
  auto status = blocking({{"op", "status"}, {"tab", tab}});
  EXPECT_EQ(status["ok"]["state"], "ready") << status.dump();
  EXPECT_EQ(status["ok"]["tab"]["blocking"], true) << status.dump();
  EXPECT_EQ(trackers_.seen("/tracker.js"), 0);
  EXPECT_TRUE(eventually([&] {
    return blocking({{"op", "status"}, {"tab", tab}})["ok"]["tab"]["blocked"] == 1;
  })) << blocking({{"op", "status"}, {"tab", tab}}).dump();
}

// The desktop quits while a tab's first page still waits for the lists: nothing waits on it, and it ends cleanly.
TEST_F(BlockingQuitE2E, QuittingWhileAPageWaitsEndsTheDesktop) {
  ASSERT_EQ(blocking({{"op", "status"}})["ok"]["state"], "loading") << app_->stderr_text();
  auto url = "http://127.0.0.1:" + std::to_string(pages_.port()) + "/page.html";
  ASSERT_TRUE(command("browser_tab_open", {{"args", {{"url", url}}}}).contains("ok"));
  EXPECT_EQ(command("app_menu_pick", {{"id", "quit"}}).value("ok", json("no answer")), json());
  EXPECT_EQ(app_->wait_exit(90s), 0) << app_->stderr_text();
  EXPECT_EQ(pages_.seen("/page.html"), 0);
}

// Sites off loopback, reached through a plain HTTP proxy on loopback that refuses every tunnel: an http page
// is asked over HTTPS first (a CONNECT to port 443), fails there and falls back to its plain address, which
// loads; a site whose blocking is switched off is asked over plain HTTP only.
class BlockingUpgradeE2E : public BlockingE2E {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() override {
    auto proxy = "http://127.0.0.1:" + std::to_string(proxy_.port());
    return {{"http_proxy", proxy}, {"https_proxy", proxy}, {"no_proxy", "127.0.0.1,localhost"}};
  }
  std::vector<std::string> asked() { return proxy_.asked(); }
  // A plain HTTP proxy on loopback that drops every tunnel at once (as a server without TLS would end the
  // handshake) and answers every plain request with a small page.
  class Proxy {
   public:
    Proxy() {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      (void)::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      (void)::listen(listener_, 16);
      (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      thread_ = std::thread([this] { serve(); });
    }
    ~Proxy() {
      ::shutdown(listener_, SHUT_RDWR);
      ::close(listener_);
      thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> asked() {
      std::lock_guard lock(mutex_);
      return asked_;
    }

   private:
    // Each connection on a thread of its own: the engine also opens connections it sends nothing on.
    void serve() {
      for (;;) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) break;
        timeval wait{.tv_sec = 5, .tv_usec = 0};
        (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        clients_.emplace_back([this, client] { answer(client); });
      }
      for (auto& t : clients_) t.join();
    }
    void answer(int client) {
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, size_t(n));
      }
      if (head.find("\r\n") != std::string::npos) {
        std::string line = head.substr(0, head.find("\r\n"));
        line = line.substr(0, line.rfind(' '));  // without the protocol
        {
          std::lock_guard lock(mutex_);
          asked_.push_back(line);
        }
        if (!line.starts_with("CONNECT ")) {
          std::string body = "<!doctype html><html lang=en><title>Plain</title><main>plain</main>";
          std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
          (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(client);
    }
    std::vector<std::thread> clients_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> asked_;
  };
  Proxy proxy_;
};

TEST_F(BlockingUpgradeE2E, PlainPagesTryHttpsFirstAndFallBackButNotOnSitesSwitchedOff) {
  auto seen = [&](const std::string& line) {
    auto lines = asked();
    return std::ranges::find(lines, line) != lines.end();
  };
  auto opened = agent({{"action", "open"}, {"url", "http://upgrade.q7.test/page.html"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  ASSERT_TRUE(eventually([&] { return seen("GET http://upgrade.q7.test/page.html"); }))
      << testing::PrintToString(asked()) << app_->stderr_text();
  auto lines = asked();
  auto tunnel = std::ranges::find(lines, "CONNECT upgrade.q7.test:443");
  ASSERT_NE(tunnel, lines.end()) << testing::PrintToString(lines);
  EXPECT_LT(tunnel, std::ranges::find(lines, "GET http://upgrade.q7.test/page.html"));

  auto off = blocking({{"op", "site"}, {"site", "plain.q7.test"}, {"on", false}});
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  auto plain = agent({{"action", "open"}, {"url", "http://plain.q7.test/page.html"}});
  ASSERT_TRUE(plain.contains("ok")) << plain.dump();
  ASSERT_TRUE(eventually([&] { return seen("GET http://plain.q7.test/page.html"); }))
      << testing::PrintToString(asked()) << app_->stderr_text();
  EXPECT_FALSE(seen("CONNECT plain.q7.test:443")) << testing::PrintToString(asked());
}

}  // namespace
}  // namespace q7
