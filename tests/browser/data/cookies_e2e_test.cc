// A tab's cookies in the real q7-desktop under xvfb-run: the agent lists the site's cookies from the tab's store
// with what it may not read hidden, writes and deletes HttpOnly ones that reach the server and not the page's
// script, and loads a storage state into a clean tab, on loopback fixture sites on two ports.
#include <mutex>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One fixture site: /login.html signs in (an HttpOnly sid and a theme), /echo notes the cookies it is sent.
class CookieSite {
 public:
  std::string origin() const { return site_.origin(); }
  std::string url(const std::string& path) const { return site_.url(path); }
  // The Cookie header of the last request to /echo.
  std::string last_sent() {
    std::lock_guard lock(mutex_);
    return sent_.empty() ? "(none)" : sent_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
  test::LoopbackSite site_{[this](httplib::Server& server) {
    server.Get("/login.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sid=s3cret; Path=/; HttpOnly");
      res.headers.emplace("Set-Cookie", "theme=dark; Path=/");
      res.set_content("<!doctype html><title>Login</title><p>signed in</p>", "text/html");
    });
    server.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Page</title><p>plain page</p>", "text/html");
    });
    server.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        sent_.push_back(req.get_header_value("Cookie"));
      }
      res.set_content("ok", "text/plain");
    });
  }};
};

class CookiesE2E : public test::DesktopTest {
 protected:
  json result_of(const json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.contains("ok") ? answer["ok"]["result"] : json();
  }
  std::string eval(const std::string& tab, const std::string& expression) {
    auto answer = agent({{"action", "eval"}, {"tab", tab}, {"expression", expression}});
    if (!answer.contains("ok")) return "error: " + answer.value("err", answer.dump());
    return answer["ok"]["result"]["result"];
  }
  std::string open(const std::string& url, const json& session = nullptr) {
    json action = {{"action", "open"}, {"url", url}};
    if (!session.is_null()) action["session"] = session;
    auto opened = agent(action);
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
    std::string tab = opened.contains("ok") ? opened["ok"]["tab"].get<std::string>() : "";
    agent({{"action", "wait"}, {"state", "load"}, {"tab", tab}});
    return tab;
  }
  // The Cookie header a same-origin fetch from the tab carries to the site.
  std::string sent_from(const std::string& tab, CookieSite& site) {
    if (eval(tab, "fetch('/echo', {cache: 'no-store'}).then(r => r.text())") != "\"ok\"") return "(fetch failed)";
    return site.last_sent();
  }

  CookieSite site_;
  CookieSite other_;  // a second port of the same host
};

TEST_F(CookiesE2E, ListsHidesAndWritesHttpOnlyCookies) {
  auto tab = open(site_.url("/login.html"));
  ASSERT_FALSE(tab.empty());
  auto listed = result_of(agent({{"action", "cookies"}, {"tab", tab}}));
  std::map<std::string, json> by_name;
  for (const auto& row : listed.value("cookies", json::array())) by_name[row["name"]] = row;
  ASSERT_TRUE(by_name.contains("sid") && by_name.contains("theme")) << listed.dump();
  EXPECT_EQ(by_name["sid"]["value"], "(hidden)");
  EXPECT_EQ(by_name["sid"]["httpOnly"], true);
  EXPECT_EQ(by_name["sid"]["domain"], "127.0.0.1");
  EXPECT_EQ(by_name["sid"]["path"], "/");
  EXPECT_EQ(by_name["theme"]["value"], "dark");
  EXPECT_EQ(by_name["theme"]["httpOnly"], false);
  EXPECT_EQ(listed.dump().find("s3cret"), std::string::npos);

  // An HttpOnly write reaches the server and not the page's script.
  auto set = result_of(
      agent({{"action", "cookies"}, {"tab", tab}, {"op", "set"}, {"httpOnly", true}, {"name", "h"}, {"value", "1"}}));
  EXPECT_EQ(set["op"], "set");
  EXPECT_EQ(set["httpOnly"], true);
  auto sent = sent_from(tab, site_);
  EXPECT_NE(sent.find("h=1"), std::string::npos) << sent;
  EXPECT_NE(sent.find("sid=s3cret"), std::string::npos) << sent;
  auto readable = eval(tab, "document.cookie");
  EXPECT_EQ(readable.find("h=1"), std::string::npos) << readable;
  EXPECT_NE(readable.find("theme=dark"), std::string::npos) << readable;

  // An HttpOnly delete by name: the server no longer gets it.
  auto deleted =
      result_of(agent({{"action", "cookies"}, {"tab", tab}, {"op", "delete"}, {"httpOnly", true}, {"name", "sid"}}));
  EXPECT_EQ(deleted["deleted"], 1);
  sent = sent_from(tab, site_);
  EXPECT_EQ(sent.find("sid="), std::string::npos) << sent;
  EXPECT_NE(sent.find("h=1"), std::string::npos) << sent;
}

TEST_F(CookiesE2E, StorageStateIntoACleanTab) {
  auto signed_in = open(site_.url("/login.html"));
  ASSERT_FALSE(signed_in.empty());
  auto tab = open(other_.url("/page.html"), json{{"kind", "clean"}});
  ASSERT_FALSE(tab.empty());
  json state = {{"cookies",
                 {{{"name", "st"}, {"value", "7"}, {"domain", "127.0.0.1"}, {"path", "/"}},
                  {{"name", "hx"}, {"value", "9"}, {"domain", "127.0.0.1"}, {"httpOnly", true}}}},
                {"origins", {{{"origin", other_.origin()}, {"localStorage", {{{"name", "k"}, {"value", "v"}}}}}}}};
  auto loaded = result_of(agent({{"action", "storageState"}, {"tab", tab}, {"op", "load"}, {"state", state}}));
  EXPECT_EQ(loaded["cookies"], 2);
  EXPECT_EQ(loaded["localStorage"], 1);
  EXPECT_EQ(eval(tab, "localStorage.getItem('k')"), "\"v\"");
  EXPECT_EQ(eval(tab, "document.cookie"), "\"st=7\"");
  // Both reach the server; the clean session has none of the signed-in tab's cookies.
  auto sent = sent_from(tab, other_);
  EXPECT_NE(sent.find("st=7"), std::string::npos) << sent;
  EXPECT_NE(sent.find("hx=9"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("sid="), std::string::npos) << sent;
  EXPECT_EQ(sent.find("theme="), std::string::npos) << sent;
  // ... nor the signed-in one the clean tab's.
  sent = sent_from(signed_in, site_);
  EXPECT_EQ(sent.find("st=7"), std::string::npos) << sent;
}

}  // namespace
}  // namespace q7
