// Browser tabs in the real q7-desktop under xvfb-run: WebKitGTK views, the page helper's isolated channel,
// the navigation guard and crash handling, against fixture pages on two loopback ports.
#include <signal.h>

#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One loopback server serving the fixture pages.
class Fixtures {
 public:
  std::string url(const std::string& path) const { return site_.url(path); }

 private:
  test::LoopbackSite site_{[](httplib::Server& server) {
    server.Get("/a.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>A</title><p>a</p>", "text/html");
    });
    server.Get("/b.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>B</title><p>b</p>", "text/html");
    });
  }};
};

// The parent of process `pid`, or 0 once it is gone.
int parent_of(int pid) {
  auto stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

// Process ids of the WebKit web processes below `root` (other desktops' processes run beside this test).
std::set<int> web_processes_below(int root) {
  std::set<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!test::read_text(entry.path() / "comm").starts_with("WebKitWebProces")) continue;
    int pid = std::stoi(name);
    for (int p = parent_of(pid); p > 1; p = parent_of(p)) {
      if (p == root) {
        pids.insert(pid);
        break;
      }
    }
  }
  return pids;
}

class BrowserE2E : public test::DesktopTest {
 protected:
  std::string open_loaded(const std::string& url) {
    auto opened = command("browser_tab_open", {{"args", {{"url", url}}}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
    std::string id = opened["ok"].value("id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("bt[0-9a-f]{14}"))) << id;
    auto loaded = app_->wait_event_if(
        "browser:tab",
        [&](const json& p) { return p["id"] == id && p["url"] == url && p["loading"] == false && p["title"] != ""; },
        10s);
    EXPECT_TRUE(loaded) << app_->stderr_text();
    if (loaded) {
      EXPECT_EQ((*loaded)["payload"]["title"], "A");
    }
    return id;
  }

  Fixtures first_;
  Fixtures second_;
};

TEST_F(BrowserE2E, OpenGuardAndIsolatedChannel) {
  auto id = open_loaded(first_.url("/a.html"));
  EXPECT_EQ(command("browser_navigate", {{"id", id}, {"input", "file:///etc/passwd"}})["err"],
            "file: links are not opened in the built-in browser");
  // A page that sends its tab to local files or to the interface's own pages is stopped and reported alike
  // (WebKit refuses the local files itself, before the guard is asked).
  auto go = [&](const std::string& target) {
    auto sent = command("browser_test_page_script",
                        {{"id", id}, {"script", "location.href = " + json(target).dump() + "; return 1;"}});
    EXPECT_TRUE(sent.contains("ok")) << sent.dump();
  };
  for (std::string target : {"file:///etc/passwd", "q7app://app/index.html"}) {
    go(target);
    auto blocked = app_->wait_event_if(
        "browser:blocked", [&](const json& p) { return p["url"] == target; }, 10s);
    ASSERT_TRUE(blocked) << target << app_->stderr_text();
    EXPECT_EQ((*blocked)["payload"], json({{"tab", id}, {"tooLong", false}, {"url", target}}));
  }
  auto state = command("browser_state", json::object());
  EXPECT_EQ(state["ok"]["tabs"][0]["url"], first_.url("/a.html"));
  EXPECT_EQ(state["ok"]["platform"],
            json({{"os", "linux"}, {"profilesIsolated", true}, {"snapshots", true}, {"moveBetweenWindows", true}}));

  // The page's own world sees neither the helper nor its channel.
  EXPECT_EQ(command("browser_test_page_script", {{"id", id}, {"script", "return typeof window.__q7agent;"}})["ok"],
            "undefined");
  EXPECT_EQ(command("browser_test_page_script",
                    {{"id", id}, {"script", "return typeof (window.webkit.messageHandlers.ipc);"}})["ok"],
            "undefined");
  auto ping = command("browser_test_page_call", {{"id", id}, {"op", "ping"}});
  EXPECT_EQ(ping["ok"]["pong"], true) << ping.dump();
  EXPECT_EQ(command("browser_test_page_call",
                    {{"id", id}, {"op", "eval"}, {"args", {{"expression", "document.title"}}}})["ok"],
            json({{"result", "A"}}));
  EXPECT_EQ(command("browser_test_page_call", {{"id", id}, {"op", "nope"}})["err"], "unknown action nope");
  EXPECT_EQ(command("browser_test_page_call", {{"id", id}, {"op", "ping"}, {"nonce", std::string(32, '0')}})["err"],
            R"(the page did not take the call ("denied"))");
  // Forged answers from the page's world, sprayed while a call waits, resolve nothing.
  command("browser_test_page_script", {{"id", id}, {"script", R"(setTimeout(() => { for (let i = 0; i < 500; i++)
             window.webkit.messageHandlers.q7page.postMessage(JSON.stringify({t: 'res', id: i, ok: true, value: 'forged'}));
           }, 200); return 1;)"}});
  auto waited = command("browser_test_page_call", {{"id", id}, {"op", "wait"}, {"args", {{"ms", 1500}}}});
  EXPECT_EQ(waited, json({{"id", waited["id"]}, {"ok", true}})) << waited.dump();
}

TEST_F(BrowserE2E, CloseAndReopenFromSavedPlace) {
  auto id = open_loaded(first_.url("/a.html"));
  json session = {{"kind", "profile"}, {"id", "default"}};
  EXPECT_TRUE(command("browser_tab_close", {{"id", id}, {"place", {{"view", "v1"}, {"index", 0}}}}).contains("ok"));
  auto folder = test::sandbox_dir() / "data/com.vellumcore.q7/browser/tabstate";
  ASSERT_TRUE(std::filesystem::exists(folder / (id + ".json"))) << app_->stderr_text();
  auto reopened = command("browser_tab_open",
                          {{"args", {{"url", first_.url("/a.html")}, {"session", session}, {"restoreFrom", id}}}});
  ASSERT_TRUE(reopened.contains("ok")) << reopened.dump();
  EXPECT_NE(reopened["ok"]["id"], id);
  EXPECT_EQ(reopened["ok"]["url"], first_.url("/a.html"));
  EXPECT_FALSE(std::filesystem::exists(folder / (id + ".json")));
  // A second store key on the other port: the tab navigates there and its title follows.
  auto other = command("browser_navigate", {{"id", reopened["ok"]["id"]}, {"input", second_.url("/b.html")}});
  EXPECT_EQ(other["ok"], second_.url("/b.html"));
  EXPECT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["title"] == "B" && p["loading"] == false; }, 60s))
      << app_->stderr_text();
}

TEST_F(BrowserE2E, KilledWebProcessMarksTheTabCrashed) {
  auto before = web_processes_below(app_->process_group());
  auto id = open_loaded(first_.url("/a.html"));
  std::set<int> fresh;
  for (int pid : web_processes_below(app_->process_group())) {
    if (!before.contains(pid)) fresh.insert(pid);
  }
  ASSERT_FALSE(fresh.empty()) << "no web process of its own for the tab";
  auto pending = std::async(std::launch::async, [&] {
    return command("browser_test_page_call",
                   {{"id", id}, {"op", "wait"}, {"args", {{"ms", 60000}}}, {"timeoutMs", 90000}});
  });
  std::this_thread::sleep_for(500ms);  // lets the call reach the page; it answers only after a minute
  for (int pid : fresh) ::kill(pid, SIGKILL);
  auto answer = pending.get();
  EXPECT_EQ(answer["err"], "the page crashed — browser.reload loads it again") << answer.dump();
  EXPECT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == id && p["crashed"] == true; }, 10s));
  EXPECT_TRUE(command("browser_go", {{"id", id}, {"what", "reload"}}).contains("ok"));
  EXPECT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == id && p["crashed"] == false && p["loading"] == false; },
      10s));
}

// Files below `folder` whose bytes hold `text`.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& folder, const std::string& text) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && test::read_text(it->path()).find(text) != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

TEST_F(BrowserE2E, ASignInInTheAddressStaysOutOfTheDiskCache) {
  // The page and its picture answer only the sign-in of the page's address, and let any cache keep the page for
  // an hour.
  test::LoopbackSite site{[](httplib::Server& server) {
    server.Get("/kept.html", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Basic YW5uOmh1bnRlcjItc2VjcmV0") {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"kept\"");
        return;
      }
      res.set_header("Cache-Control", "max-age=3600");
      res.set_content("<!doctype html><title>Kept</title><p>cached-page-body</p><img src=/pic.svg>", "text/html");
    });
    server.Get("/pic.svg", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Basic YW5uOmh1bnRlcjItc2VjcmV0") {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"kept\"");
        return;
      }
      res.set_content("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>", "image/svg+xml");
    });
  }};
  std::string address = "http://ann:hunter2-secret@127.0.0.1:" + std::to_string(site.port()) + "/kept.html";
  auto opened = command("browser_tab_open", {{"args", {{"url", address}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  ASSERT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["title"] == "Kept" && p["loading"] == false; }, 30s))
      << app_->stderr_text();
  auto id = opened["ok"]["id"];
  EXPECT_EQ(
      command("browser_test_page_script", {{"id", id}, {"script", "return document.images[0].naturalWidth;"}})["ok"], 4)
      << "the picture went without the page's sign-in";
  EXPECT_EQ(command("browser_test_page_script", {{"id", id}, {"script", "return location.href;"}})["ok"],
            "http://127.0.0.1:" + std::to_string(site.port()) + "/kept.html");
  auto cache = test::sandbox_dir() / "cache";
  for (int i = 0; i < 300 && files_holding(cache, "cached-page-body").empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(files_holding(cache, "cached-page-body").empty()) << "the page never reached the disk cache";
  EXPECT_EQ(files_holding(cache, "hunter2-secret"), std::vector<std::filesystem::path>{});
}

}  // namespace
}  // namespace q7
