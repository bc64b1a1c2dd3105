// Developer tools in the real q7-desktop under xvfb-run: the network log with its redaction and HAR export,
// console redaction, emulation, page-world eval with the password guard, routes, cookies, saving and the
// refusals, driven through `browser_agent` and the interface commands on loopback fixture pages.
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"
#include "util/base64.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPage = R"HTML(<!doctype html><title>Dev</title>
<style>@media (prefers-color-scheme: dark) { body { color: rgb(1, 2, 3); } }</style>
<label>Password <input type="password" id="pw"></label>
<p>developer tools fixture</p>)HTML";

// A frame made by the page's script (about:blank, filled by script) and a srcdoc frame, each with a password field.
constexpr const char* kFramesPage = R"HTML(<!doctype html><title>Frames</title>
<label>Password <input type="password" id="pw"></label>
<iframe id="sd" srcdoc="<input type=password id=sdpw>"></iframe>
<script>
  const made = document.createElement('iframe');
  made.id = 'made';
  document.body.appendChild(made);
  made.contentDocument.body.innerHTML = '<input type="password" id="inner">';
</script>)HTML";

// A mail-like page: the document does not scroll, its message list does; the list's style changes are counted.
constexpr const char* kInboxPage = R"HTML(<!doctype html><title>Inbox</title>
<style>html, body { margin: 0; height: 100%; overflow: hidden } #list { height: 100vh; overflow-y: auto }</style>
<div id="list"><p style="height: 3000px">messages</p></div>
<script>
  window.styleChanges = 0;
  new MutationObserver(r => { window.styleChanges += r.length; })
      .observe(document.getElementById('list'), {attributes: true, attributeFilter: ['style']});
</script>)HTML";

class DevSite {
 public:
  std::string url(const std::string& path) const { return site_.url(path); }
  std::vector<std::string> hits() {
    std::lock_guard lock(mutex_);
    return hits_;
  }
  size_t count(const std::string& prefix) {
    auto all = hits();
    return std::ranges::count_if(all, [&](const std::string& h) { return h.starts_with(prefix); });
  }

 private:
  void note(std::string hit) {
    std::lock_guard lock(mutex_);
    hits_.push_back(std::move(hit));
  }
  std::mutex mutex_;
  std::vector<std::string> hits_;
  test::LoopbackSite site_{[this](httplib::Server& server) {
    server.Get("/page.html", [this](const httplib::Request& req, httplib::Response& res) {
      note("page UA " + req.get_header_value("User-Agent"));
      res.set_content(kPage, "text/html");
    });
    server.Post("/sent.html", [this](const httplib::Request& req, httplib::Response& res) {
      note("sent UA " + req.get_header_value("User-Agent"));
      res.set_content("<!doctype html><title>Sent</title>", "text/html");
    });
    // A document with a style sheet, a picture and a script, each request counted.
    server.Get("/doc.html", [this](const httplib::Request&, httplib::Response& res) {
      note("/doc.html");
      res.set_content(
          "<!doctype html><title>Doc</title><link rel=stylesheet href=/doc.css><img src=/doc.gif>"
          "<script src=/doc.js></script><p>doc</p>",
          "text/html");
    });
    for (auto [path, type] :
         {std::pair{"/doc.css", "text/css"}, {"/doc.gif", "image/gif"}, {"/doc.js", "text/javascript"}}) {
      server.Get(path, [this, path, type](const httplib::Request&, httplib::Response& res) {
        note(path);
        res.set_content(std::string(path == std::string("/doc.js") ? "window.ran = 1;" : ""), type);
      });
    }
    server.Get("/other.html", [this](const httplib::Request&, httplib::Response& res) {
      note("other");
      res.set_content("<!doctype html><title>Other</title>", "text/html");
    });
    auto api = [this](const httplib::Request& req, httplib::Response& res) {
      note("api " + req.path);
      res.set_content(R"j({"ok":1})j", "application/json");
    };
    server.Get("/csp.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", "script-src 'self'");
      res.set_content(R"HTML(<!doctype html><title>Strict</title><input type="password" id="pw">)HTML", "text/html");
    });
    server.Get("/frames.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kFramesPage, "text/html"); });
    server.Get("/inbox.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kInboxPage, "text/html"); });
    server.Get("/ws", [this](const httplib::Request&, httplib::Response& res) {
      note("ws");
      res.status = 404;
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3s);
      res.set_content("late", "text/plain");
    });
    server.Post(R"j(/api.*)j", api);
    server.Get(R"j(/api.*)j", api);
  }};
};

// A loopback WebSocket server that echoes every text frame and keeps what it received, one connection at a time.
class EchoSocketServer {
 public:
  EchoSocketServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoSocketServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/echo"; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      int peer = ::accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      talk(peer);
      ::close(peer);
    }
  }
  static bool read_exactly(int fd, char* into, size_t n) {
    for (size_t got = 0; got < n;) {
      auto r = ::read(fd, into + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      auto w = ::write(fd, bytes.data(), bytes.size());
      if (w <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(w));
    }
  }
  void talk(int peer) {
    std::string request;
    char c = 0;
    while (!request.ends_with("\r\n\r\n") && request.size() < 8192 && ::read(peer, &c, 1) == 1) request += c;
    auto at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    auto key = request.substr(at + 19, request.find("\r\n", at) - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    write_all(
        peer,
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) + "\r\n\r\n");
    for (;;) {
      unsigned char head[2];
      if (!read_exactly(peer, reinterpret_cast<char*>(head), 2)) return;
      uint64_t length = head[1] & 0x7f;
      if (length >= 126) {
        unsigned char more[8];
        size_t n = length == 126 ? 2 : 8;
        if (!read_exactly(peer, reinterpret_cast<char*>(more), n)) return;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = length << 8 | more[i];
      }
      char mask[4] = {};
      if ((head[1] & 0x80) != 0 && !read_exactly(peer, mask, 4)) return;
      std::string payload(length, '\0');
      if (!read_exactly(peer, payload.data(), length)) return;
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      int opcode = head[0] & 0x0f;
      if (opcode == 8) {
        write_all(peer, std::string("\x88\x00", 2));
        return;
      }
      if (opcode != 1 || payload.size() > 125) continue;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(payload);
      }
      write_all(peer, std::string(1, '\x81') + static_cast<char>(payload.size()) + payload);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

class DevtoolsE2E : public test::DesktopTest {
 protected:
  // The value of an expression in the page, as the agent's eval answers it (JSON text).
  std::string eval(const std::string& expression) {
    auto answer = agent({{"action", "eval"}, {"expression", expression}});
    if (!answer.contains("ok")) return "error: " + answer.value("err", answer.dump());
    return answer["ok"]["result"]["result"];
  }
  std::string error_of(const json& answer) { return answer.value("err", "no error: " + answer.dump()); }
  // A script of the page's own (not the agent's), its value as JSON.
  json page_script(const std::string& tab, const std::string& script) {
    auto answer = command("browser_test_page_script", {{"id", tab}, {"script", script}});
    EXPECT_TRUE(answer.contains("ok")) << script << ": " << answer.dump();
    return answer.value("ok", json());
  }
  std::string open(const json& session = nullptr, const std::string& path = "/page.html") {
    json action = {{"action", "open"}, {"url", site_.url(path)}};
    if (!session.is_null()) action["session"] = session;
    auto opened = agent(action);
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
    std::string tab = opened.contains("ok") ? opened["ok"]["tab"].get<std::string>() : "";
    agent({{"action", "wait"}, {"state", "load"}, {"tab", tab}});
    return tab;
  }
  // Polls until `check` holds (the page's answers arrive asynchronously).
  template <class F>
  bool eventually(F check) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (check()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  DevSite site_;
  EchoSocketServer sockets_;  // outlives the app (stopped at tear-down), which closes its connections as it goes
};

TEST_F(DevtoolsE2E, NetworkLogConsoleAndHarAreRedacted) {
  auto tab = open();
  ASSERT_FALSE(tab.empty());
  EXPECT_EQ(eval("document.title"), "\"Dev\"");
  EXPECT_EQ(eval(R"j(fetch("/api?token=abc", {method: "POST", headers: {Authorization: "Bearer abc"},
                                            body: '{"password":"x","q":1}'}).then(r => r.status))j"),
            "200");
  auto waited = agent({{"action", "wait"}, {"request", "/API"}, {"timeoutMs", 20000}});
  ASSERT_TRUE(waited.contains("ok")) << waited.dump();
  auto summary = waited["ok"]["result"]["request"];
  EXPECT_EQ(summary["url"], site_.url("/api?token=(redacted)"));
  EXPECT_EQ(summary["method"], "POST");
  EXPECT_EQ(summary["state"], "done");

  auto one = agent({{"action", "network"}, {"id", summary["id"]}});
  ASSERT_TRUE(one.contains("ok")) << one.dump();
  auto entry = one["ok"]["result"];
  EXPECT_EQ(entry["reqHeaders"]["Authorization"], "(redacted)") << entry.dump();
  EXPECT_EQ(entry["reqBody"], R"j({"password":"(redacted)","q":1})j");
  EXPECT_EQ(entry["resBody"], R"j({"ok":1})j");
  auto list = agent({{"action", "network"}, {"kind", "api"}});
  ASSERT_EQ(list["ok"]["result"]["requests"].size(), 1u) << list.dump();
  EXPECT_FALSE(list["ok"]["result"]["requests"][0].contains("reqHeaders"));

  auto har = agent({{"action", "har"}, {"url", "/api"}});
  ASSERT_TRUE(har.contains("ok")) << har.dump();
  auto log = har["ok"]["result"]["log"];
  EXPECT_EQ(log["version"], "1.2");
  ASSERT_EQ(log["entries"].size(), 1u) << log.dump();
  auto request = log["entries"][0]["request"];
  EXPECT_EQ(request["url"], site_.url("/api?token=(redacted)"));
  EXPECT_EQ(request["postData"]["text"], R"j({"password":"(redacted)","q":1})j");
  EXPECT_NE(request["headers"].dump().find(R"j({"name":"Authorization","value":"(redacted)"})j"), std::string::npos)
      << request.dump();
  EXPECT_EQ(request["queryString"][0]["value"], "(redacted)");

  eval(R"j(console.log("my key ghp_" + "a".repeat(36) + " end"))j");
  json lines;
  ASSERT_TRUE(eventually([&] {
    auto read = agent({{"action", "console"}, {"pattern", "my key"}});
    lines = read["ok"]["result"]["lines"];
    return lines.is_array() && !lines.empty();
  })) << app_->stderr_text();
  EXPECT_EQ(lines[0]["text"], "my key (redacted) end");

  // The network-quiet wait sees a request in flight, then the quiet after it.
  EXPECT_EQ(eval("fetch('/slow'), 1"), "1");
  EXPECT_EQ(error_of(agent({{"action", "wait"}, {"networkIdle", 200}, {"timeoutMs", 600}})),
            "timed out waiting for the network to go quiet (1 requests in flight)");
  auto quiet = agent({{"action", "wait"}, {"networkIdle", 300}, {"timeoutMs", 30000}});
  ASSERT_TRUE(quiet.contains("ok")) << quiet.dump();
  EXPECT_EQ(quiet["ok"]["result"]["url"], site_.url("/page.html"));

  // A socket that never opens is logged with its close; perf reads the page's timing.
  auto socket_url = "ws" + site_.url("/ws").substr(4);  // a page, not a socket: the handshake fails
  EXPECT_EQ(eval("new WebSocket('" + socket_url + "'), 1"), "1");
  json sockets;
  ASSERT_TRUE(eventually([&] {
    sockets = agent({{"action", "network"}, {"kind", "ws"}})["ok"]["result"]["requests"];
    return sockets.is_array() && !sockets.empty() && sockets[0].contains("error");
  })) << sockets.dump();
  EXPECT_EQ(sockets[0]["error"], "closed 1006");
  EXPECT_EQ(sockets[0]["url"], socket_url);
  auto perf = agent({{"action", "perf"}, {"sampleMs", 100}});
  ASSERT_TRUE(perf.contains("ok")) << perf.dump();
  EXPECT_TRUE(perf["ok"]["result"]["navigation"]["ttfbMs"].is_number()) << perf.dump();
  EXPECT_TRUE(perf["ok"]["result"]["longTasks"]["count"].is_number()) << perf.dump();
  EXPECT_TRUE(perf["ok"]["result"]["resources"]["byKind"].is_object()) << perf.dump();

  // A page whose policy forbids eval still answers the agent's expression, password guard and all.
  ASSERT_TRUE(agent({{"action", "navigate"}, {"url", site_.url("/csp.html")}}).contains("ok"));
  EXPECT_EQ(eval("document.title"), "\"Strict\"");
  ASSERT_TRUE(command("browser_test_page_script",
                      {{"id", tab}, {"script", "document.getElementById('pw').value = 'hunter22'; return 1;"}})
                  .contains("ok"));
  EXPECT_NE(
      eval("document.getElementById('pw').value").find(" is a password field: q7 does not let agents type passwords"),
      std::string::npos);
}

// One record per request: the log and the HAR list each document and resource as often as the server saw it.
TEST_F(DevtoolsE2E, EachRequestIsLoggedOnce) {
  auto tab = open(nullptr, "/doc.html");
  ASSERT_FALSE(tab.empty());
  // On screen, as a tab an agent drives where the user sees it.
  command("browser_tab_show", {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}}}});
  ASSERT_TRUE(agent({{"action", "navigate"}, {"url", site_.url("/doc.html")}}).contains("ok"));
  ASSERT_TRUE(agent({{"action", "reload"}}).contains("ok"));
  agent({{"action", "wait"}, {"state", "load"}});
  auto logged = [&](const std::string& path) {
    auto list = agent({{"action", "network"}, {"url", path}})["ok"]["result"]["requests"];
    return list.is_array() ? list : json::array();
  };
  // The last document's records arrive with its load's end.
  ASSERT_TRUE(eventually([&] { return logged("/doc.js").size() >= site_.count("/doc.js"); }));
  for (const char* path : {"/doc.html", "/doc.css", "/doc.gif", "/doc.js"}) {
    auto entries = logged(path);
    EXPECT_EQ(entries.size(), site_.count(path)) << path << " " << entries.dump();
    std::set<uint64_t> starts;
    for (const auto& entry : entries) starts.insert(entry["started"].get<uint64_t>());
    EXPECT_EQ(starts.size(), entries.size()) << path << " " << entries.dump();
  }
  EXPECT_EQ(site_.count("/doc.html"), 3u);
  auto har = agent({{"action", "har"}, {"url", "/doc.html"}});
  ASSERT_TRUE(har.contains("ok")) << har.dump();
  EXPECT_EQ(har["ok"]["result"]["log"]["entries"].size(), 3u) << har.dump();
}

TEST_F(DevtoolsE2E, EmulationGuardCookiesSavingAndRefusals) {
  auto tab = open();
  ASSERT_FALSE(tab.empty());
  // Emulation in the page: dark colours, then offline.
  auto dark = agent({{"action", "emulate"}, {"colorScheme", "dark"}});
  ASSERT_TRUE(dark.contains("ok")) << dark.dump();
  EXPECT_EQ(dark["ok"]["result"]["emulation"]["colorScheme"], "dark");
  EXPECT_EQ(eval(R"j(matchMedia("(prefers-color-scheme: dark)").matches)j"), "true");
  EXPECT_EQ(eval("getComputedStyle(document.body).color"), "\"rgb(1, 2, 3)\"");
  ASSERT_TRUE(agent({{"action", "emulate"}, {"offline", true}}).contains("ok"));
  EXPECT_EQ(eval("navigator.onLine"), "false");
  agent({{"action", "navigate"}, {"url", site_.url("/other.html")}});
  EXPECT_EQ(site_.count("other"), 0u);
  // A user agent reaches the server with the reload it causes.
  auto ua = agent({{"action", "emulate"}, {"offline", false}, {"userAgent", "firefox"}});
  ASSERT_TRUE(ua.contains("ok")) << ua.dump();
  EXPECT_TRUE(eventually([&] {
    return site_.count("page UA Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:145.0)") > 0;
  })) << json(site_.hits()).dump();
  // The tab's later documents keep the emulation.
  EXPECT_EQ(eval(R"j(matchMedia("(prefers-color-scheme: dark)").matches)j"), "true");

  // The password guard of a profile session: no reading, no turning the field into a plain one, and no script
  // at all while the page holds a password.
  const std::string refused =
      "input “pw” is a password field: q7 does not let agents type passwords, nor read or set them from scripts";
  for (const auto* expression :
       {"document.getElementById('pw').value",
        "(() => { const f = document.getElementById('pw'); f.type = 'text'; return f.type; })()",
        "document.getElementById('pw').getAttribute('value')"}) {
    EXPECT_TRUE(eval(expression).starts_with("error: " + refused)) << expression << ": " << eval(expression);
  }
  EXPECT_EQ(eval("[Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').get, FormData, "
                 "Function.prototype.toString]"
                 ".every(f => f.toString().includes('[native code]'))"),
            "true");
  auto typed = command("browser_test_page_script",
                       {{"id", tab}, {"script", "document.getElementById('pw').value = 'hunter22'; return 1;"}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  EXPECT_TRUE(
      eval("1").starts_with("error: input “pw” is a password field: q7 does not let agents type passwords, nor run a "
                            "script on a page while it holds"))
      << eval("1");
  ASSERT_TRUE(command("browser_test_page_script",
                      {{"id", tab}, {"script", "document.getElementById('pw').value = ''; return 1;"}})
                  .contains("ok"));

  EXPECT_TRUE(error_of(agent({{"action", "route"}, {"url", "*/api/*"}, {"status", 200}, {"body", "{}"}}))
                  .starts_with("browser.route works in clean tabs only"));
  auto cookie = agent({{"action", "cookies"}, {"op", "set"}, {"name", "a"}, {"value", "1"}});
  ASSERT_TRUE(cookie.contains("ok")) << cookie.dump();
  auto written = cookie["ok"]["result"];
  EXPECT_EQ(written["op"], "set");
  EXPECT_EQ(written["name"], "a");
  EXPECT_EQ(written["readable"], true);
  EXPECT_TRUE(written["note"].get<std::string>().starts_with("writes reach the cookies the page's own script can"));
  EXPECT_TRUE(
      error_of(agent({{"action", "storageState"}, {"op", "save"}})).starts_with("storageState save is refused"));

  // The source is the page as its server sent it, not as its scripts have changed it since.
  page_script(tab, "document.body.append('added by script'); return 1;");
  auto source = command("browser_tab_source", {{"id", tab}});
  ASSERT_TRUE(source.contains("ok")) << source.dump();
  EXPECT_EQ(source["ok"]["from"], "network") << source.dump();
  EXPECT_EQ(source["ok"]["text"], kPage);
  EXPECT_EQ(source["ok"]["url"], site_.url("/page.html"));

  // Saving writes the source into Downloads and lists it; captures answer their refusals.
  auto saved = command("browser_tab_save", {{"id", tab}, {"format", "html"}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app_->stderr_text();
  auto path = saved["ok"]["path"].get<std::string>();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), test::sandbox_dir() / "home/Downloads");
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("Dev")) << path;
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, kPage);
  // The saved page joins the files q7 opened, so the file viewer may show it.
  std::string opened;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test::sandbox_dir())) {
    if (entry.path().filename() != "opened-files.json") continue;
    std::ifstream list(entry.path());
    opened.assign((std::istreambuf_iterator<char>(list)), {});
  }
  EXPECT_NE(opened.find(json(std::filesystem::canonical(path).string()).dump()), std::string::npos) << opened;
  auto downloads = agent({{"action", "downloads"}});
  EXPECT_NE(downloads.dump().find(saved["ok"]["download"].get<std::string>()), std::string::npos) << downloads.dump();
  // The tab is not shown: there is nothing of it to take a picture of.
  EXPECT_TRUE(error_of(agent({{"action", "screenshot"}})).starts_with("this tab is not drawn"));
  // The capture area and the paper pages are worked out before the refusals and the printing.
  EXPECT_TRUE(error_of(agent({{"action", "screenshot"}, {"region", {{"x", 50000}, {"y", 0}, {"w", 10}, {"h", 10}}}}))
                  .starts_with("region is outside the visible page ("));
  EXPECT_EQ(error_of(agent({{"action", "pdf"}, {"paginated", true}, {"paper", "b5"}})),
            "browser.pdf: `paper` must be one of a4, letter, legal, a3, a5");

  auto tools = command("browser_devtools", {{"id", tab}, {"open", true}});
  EXPECT_EQ(tools.value("ok", json()), true) << tools.dump();
  // Out of the agent's hands for a while, the tab stays awake for its inspector.
  ASSERT_TRUE(app_->request({{"ctl", "advance_clock"}, {"ms", 20 * 60 * 1000}}));
  auto memory = command("browser_memory", json::object());
  ASSERT_TRUE(memory.contains("ok")) << memory.dump();
  auto row = std::ranges::find_if(memory["ok"]["tabs"], [&](const json& t) { return t["id"] == tab; });
  ASSERT_NE(row, memory["ok"]["tabs"].end()) << memory.dump();
  EXPECT_EQ((*row)["why"], "Web Inspector open") << memory.dump();
  EXPECT_EQ((*row)["tier"], "hard");
}

// A new user agent reloads the page only when the reload loses nothing: not over text the user typed and did not
// send, nor on the answer to a posted form (which a reload would post again).
TEST_F(DevtoolsE2E, UserAgentReloadSparesUnsentTextAndPostedForms) {
  auto tab = open();
  ASSERT_FALSE(tab.empty());
  // Text typed into a field, as the page helper sees it (the agent model's mark after typing; a page's own input
  // events count for nothing); the second script's answer comes after its report.
  page_script(tab,
              "const f = document.createElement('input'); document.body.append(f); f.value = 'draft'; "
              "f.dispatchEvent(new Event('q7agentedit')); return 1;");
  page_script(tab, "return 1;");
  auto kept = agent({{"action", "emulate"}, {"userAgent", "chrome"}});
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();
  EXPECT_EQ(kept["ok"]["result"]["unsent"], true) << kept.dump();
  EXPECT_EQ(kept["ok"]["result"]["pending"],
            "the page has unsent text, so it was not reloaded: the user agent applies from the next page load "
            "(sending the form, a link, or a reload)");
  EXPECT_FALSE(kept["ok"]["result"].contains("reloaded"));
  EXPECT_EQ(page_script(tab, "return document.querySelector('input:not([type])').value;"), "draft");
  EXPECT_EQ(site_.count("page UA "), 1u) << json(site_.hits()).dump();

  // The page posts a form; its answer is not loaded again for the next user agent.
  page_script(tab,
              "const f = document.createElement('form'); f.method = 'post'; f.action = '/sent.html'; "
              "document.body.append(f); f.requestSubmit(); return 1;");
  ASSERT_TRUE(eventually([&] { return eval("document.title") == "\"Sent\""; })) << json(site_.hits()).dump();
  agent({{"action", "wait"}, {"state", "load"}});
  auto posted = agent({{"action", "emulate"}, {"userAgent", "firefox"}});
  ASSERT_TRUE(posted.contains("ok")) << posted.dump();
  EXPECT_EQ(posted["ok"]["result"]["pending"], "the user agent applies from the next page load") << posted.dump();
  EXPECT_FALSE(posted["ok"]["result"].contains("unsent"));
  EXPECT_FALSE(posted["ok"]["result"].contains("reloaded"));
  EXPECT_EQ(site_.count("sent UA "), 1u) << json(site_.hits()).dump();
}

TEST_F(DevtoolsE2E, RoutesAnswerTheFetchesOfACleanTab) {
  auto tab = open(json{{"kind", "clean"}});
  ASSERT_FALSE(tab.empty());
  auto route = agent({{"action", "route"}, {"url", "*/api/*"}, {"status", 200}, {"body", "{}"}});
  ASSERT_TRUE(route.contains("ok")) << route.dump();
  EXPECT_EQ(route["ok"]["result"]["route"]["id"], 1);
  EXPECT_EQ(eval("fetch('/api/items').then(r => r.text())"), "\"{}\"");
  EXPECT_EQ(site_.count("api "), 0u);
  ASSERT_TRUE(agent({{"action", "unroute"}}).contains("ok"));
  EXPECT_EQ(eval("fetch('/api/items').then(r => r.text())"), R"j("{\"ok\":1}")j");

  // A storage state without cookies loads the local storage of the tab's origin; reads list IndexedDB too.
  auto origin = site_.url("");
  json state = {{"origins",
                 {{{"origin", origin}, {"localStorage", {{{"name", "k"}, {"value", "v"}}}}},
                  {{"origin", "http://elsewhere.test"}, {"localStorage", {{{"name", "x"}, {"value", "y"}}}}}}}};
  auto loaded = agent({{"action", "storageState"}, {"op", "load"}, {"state", state}});
  ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
  EXPECT_EQ(loaded["ok"]["result"]["localStorage"], 1);
  EXPECT_EQ(eval("localStorage.getItem('k')"), "\"v\"");
  state["cookies"] = {{{"name", "a"}, {"value", "1"}, {"domain", "127.0.0.1"}}};
  auto with_cookie = agent({{"action", "storageState"}, {"op", "load"}, {"state", state}});
  ASSERT_TRUE(with_cookie.contains("ok")) << with_cookie.dump();
  EXPECT_EQ(with_cookie["ok"]["result"]["cookies"], 1);
  EXPECT_EQ(eval("document.cookie"), "\"a=1\"");
  EXPECT_EQ(eval("new Promise(done => { const q = indexedDB.open('notes', 3); q.onsuccess = () => done(1); })"), "1");
  auto storage = agent({{"action", "storage"}, {"area", "local"}});
  ASSERT_TRUE(storage.contains("ok")) << storage.dump();
  EXPECT_EQ(storage["ok"]["result"]["indexedDB"], json::parse(R"j([{"name":"notes","version":3}])j")) << storage.dump();
}

TEST_F(DevtoolsE2E, PasswordGuardCoversFramesWithoutTheirOwnGuard) {
  auto tab = open(nullptr, "/frames.html");
  ASSERT_FALSE(tab.empty());
  // Before any agent script, a frame reached from the page reads the guard's replacements as natives.
  EXPECT_EQ(page_script(tab,
                        "const f = document.getElementById('made').contentWindow;"
                        "return f.Function.prototype.toString.call(Object.getOwnPropertyDescriptor("
                        "HTMLInputElement.prototype, 'value').get).includes('[native code]');"),
            true);

  // The agent's later code (a timer of its script) cannot read a password in the page's script-made frame, though
  // the page's own code can.
  EXPECT_EQ(eval("setTimeout(() => { try { window.leak = frames[1].document.getElementById('inner').value; }"
                 " catch (e) { window.leak = 'refused: ' + e.message; } }, 1500), 1"),
            "1");
  page_script(tab, "frames[1].document.getElementById('inner').value = 'hunter22'; return 1;");
  json leak;
  ASSERT_TRUE(eventually([&] { return (leak = page_script(tab, "return window.leak || null;")).is_string(); }));
  EXPECT_TRUE(leak.get<std::string>().starts_with("refused: input “inner” is a password field: q7 does not let agents"))
      << leak.dump();
  EXPECT_EQ(page_script(tab, "return frames[1].document.getElementById('inner').value;"), "hunter22");
  page_script(tab, "frames[1].document.getElementById('inner').value = ''; return 1;");

  // A frame the agent's script makes is covered from its start; so is the srcdoc frame.
  const std::string refused = "error: input “np” is a password field: q7 does not let agents type passwords, nor read";
  EXPECT_TRUE(eval("(() => { const f = document.createElement('iframe'); document.body.append(f);"
                   " f.contentDocument.body.innerHTML = '<input type=password id=np>';"
                   " f.contentDocument.getElementById('np').value = 'abcd1234'; return 'written'; })()")
                  .starts_with(refused));
  page_script(tab,
              "document.getElementById('sd').contentDocument.getElementById('sdpw').value = 'sd-secret'; return 1;");
  EXPECT_TRUE(eval("1").starts_with("error: input “sdpw” is a password field")) << eval("1");
  page_script(tab, "document.getElementById('sd').contentDocument.getElementById('sdpw').value = ''; return 1;");

  // A password pasted in as markup by the agent's later code is emptied; a revealed field keeps its mark.
  EXPECT_EQ(eval("setTimeout(() => document.body.insertAdjacentHTML('beforeend',"
                 " '<div><input type=\"password\" id=\"pasted\" value=\"guess1234\"></div>'), 0), 1"),
            "1");
  EXPECT_TRUE(eventually([&] {
    return page_script(tab, "const p = document.getElementById('pasted'); return p ? p.value : null;") == "";
  }));
  EXPECT_EQ(page_script(tab,
                        "const p = document.getElementById('pw'); p.type = 'text';"
                        "p.removeAttribute('data-q7-password'); return p.hasAttribute('data-q7-password');"),
            false);
  EXPECT_TRUE(eventually([&] {
    return page_script(tab, "return document.getElementById('pw').hasAttribute('data-q7-password');") == true;
  }));
}

TEST_F(DevtoolsE2E, PasswordsAndSocketsInTheNetworkLog) {
  auto tab = open(json{{"kind", "clean"}});
  ASSERT_FALSE(tab.empty());
  // A password the page holds, or one the user typed and the page cleared, never reaches the log.
  page_script(tab, "document.getElementById('pw').value = 'held pass'; return 1;");
  EXPECT_EQ(eval("fetch('/api/held?p=held%20pass', {method: 'POST', body: 'login held+pass \"held pass\"'}).then(r => "
                 "r.status)"),
            "200");
  ASSERT_TRUE(command("browser_tab_show",
                      {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}}}})
                  .contains("ok"));
  page_script(tab, "const p = document.getElementById('pw'); p.value = ''; p.focus(); return 1;");
  for (const char* key : {"t", "y", "p", "e", "d", "1"}) {
    ASSERT_TRUE(command("browser_test_key", {{"id", tab}, {"accelerator", key}}).contains("ok"));
  }
  ASSERT_TRUE(eventually([&] { return page_script(tab, "return document.getElementById('pw').value;") == "typed1"; }));
  page_script(tab, "document.getElementById('pw').value = ''; return 1;");
  EXPECT_EQ(eval("fetch('/api/typed', {method: 'POST', body: 'typed1'}).then(r => r.status)"), "200");
  json entries;
  ASSERT_TRUE(eventually([&] {
    entries = agent({{"action", "network"}, {"kind", "fetch"}})["ok"]["result"]["requests"];
    return entries.is_array() && entries.size() >= 2 && entries[1].value("state", "") == "done";
  })) << entries.dump();
  auto first = agent({{"action", "network"}, {"id", entries[0]["id"]}})["ok"]["result"];
  EXPECT_EQ(first["url"], site_.url("/api/held?p=(redacted)")) << first.dump();
  EXPECT_EQ(first["reqBody"], "login (redacted) \"(redacted)\"") << first.dump();
  auto second = agent({{"action", "network"}, {"id", entries[1]["id"]}})["ok"]["result"];
  EXPECT_EQ(second["reqBody"], "(redacted)") << second.dump();

  // Offline, a socket fails at once without reaching the server; a socket to a port the engine blocks fails too.
  ASSERT_TRUE(agent({{"action", "emulate"}, {"offline", true}}).contains("ok"));
  auto socket_url = "ws" + site_.url("/ws").substr(4);
  EXPECT_EQ(eval("new Promise(done => { const s = new WebSocket('" + socket_url +
                 "');"
                 " s.onclose = e => done([s.readyState, e.code, s.url]); })"),
            json::array({3, 1006, socket_url}).dump());
  EXPECT_EQ(site_.count("ws"), 0u);
  ASSERT_TRUE(agent({{"action", "emulate"}, {"offline", false}}).contains("ok"));
  EXPECT_EQ(eval("new WebSocket('ws://127.0.0.1:1/blocked'), 1"), "1");
  json sockets;
  ASSERT_TRUE(eventually([&] {
    sockets = agent({{"action", "network"}, {"kind", "ws"}})["ok"]["result"]["requests"];
    return sockets.is_array() && sockets.size() == 2 && sockets[1].value("state", "") == "failed";
  })) << sockets.dump();
  EXPECT_EQ(sockets[0]["state"], "failed");
  EXPECT_EQ(sockets[0]["error"], "closed 1006 (offline: emulated by browser.emulate)");
  EXPECT_EQ(sockets[1]["error"], "closed 1006");
}

TEST_F(DevtoolsE2E, SocketFramesCarryingAPasswordAreRedacted) {
  auto tab = open();
  ASSERT_FALSE(tab.empty());
  // The page's own script sends the password its field holds (as JSON and as text) and a token, and reads the echoes.
  page_script(tab, "document.getElementById('pw').value = 'Sock3t-pass'; return 1;");
  EXPECT_EQ(
      page_script(
          tab,
          "return await new Promise(done => {"
          " const s = new WebSocket('" +
              sockets_.url() +
              "'), pw = document.getElementById('pw').value;"
              " let echoes = 0;"
              " s.onopen = () => { s.send(JSON.stringify({user: 'ann', password: pw})); s.send('login ann ' + pw);"
              "                    s.send('{\"token\":\"tok-123\"}'); };"
              " s.onmessage = () => { if (++echoes === 3) { s.close(1000); done(echoes); } };"
              " s.onerror = () => done('error'); });"),
      3);
  EXPECT_EQ(sockets_.received(), (std::vector<std::string>{R"j({"user":"ann","password":"Sock3t-pass"})j",
                                                           "login ann Sock3t-pass", R"j({"token":"tok-123"})j"}));
  json list;
  ASSERT_TRUE(eventually([&] {
    list = agent({{"action", "network"}, {"kind", "ws"}})["ok"]["result"]["requests"];
    return list.is_array() && list.size() == 1 && list[0].value("state", "") == "done";
  })) << list.dump();
  auto entry = agent({{"action", "network"}, {"id", list[0]["id"]}})["ok"]["result"];
  EXPECT_EQ(entry["url"], sockets_.url());
  // The transcript outlives the close; the page's JSON comes back with its keys in order.
  EXPECT_EQ(entry["resBody"],
            "\u2192 {\"password\":\"(redacted)\",\"user\":\"ann\"}\n\u2192 login ann (redacted)\n\u2192 "
            "{\"token\":\"(redacted)\"}\n"
            "\u2190 {\"password\":\"(redacted)\",\"user\":\"ann\"}\n\u2190 login ann (redacted)\n\u2190 "
            "{\"token\":\"(redacted)\"}")
      << entry.dump();
  auto har = agent({{"action", "har"}});
  ASSERT_TRUE(har.contains("ok")) << har.dump();
  for (const auto* secret : {"Sock3t-pass", "tok-123"}) {
    EXPECT_EQ(entry.dump().find(secret), std::string::npos) << secret;
    EXPECT_EQ(har.dump().find(secret), std::string::npos) << secret;
  }

  // A burst of requests reaches the browser in a few messages, every record of it kept.
  EXPECT_EQ(page_script(tab,
                        "return await Promise.all(Array.from({length: 40},"
                        " (_, i) => fetch('/api/burst?i=' + i).then(r => r.status))).then(s => s.length);"),
            40);
  json burst;
  EXPECT_TRUE(eventually([&] {
    burst = agent({{"action", "network"}, {"url", "/api/burst"}, {"limit", 100}})["ok"]["result"]["requests"];
    return burst.is_array() && burst.size() == 40 &&
           std::ranges::all_of(burst, [](const json& e) { return e.value("state", "") == "done"; });
  })) << burst.dump();
  EXPECT_EQ(site_.count("api /api/burst"), 40u);
}

TEST_F(DevtoolsE2E, PasswordGuardRunsInNewFramesAndCoversTheirFirstWindow) {
  auto tab = open(nullptr, "/frames.html");
  ASSERT_FALSE(tab.empty());
  // Before any agent script: the engine runs the guard's own copy in the markup's srcdoc frame, a frame the page's
  // script makes (empty, or given about:blank), one it writes with document.write, and a frame inside a srcdoc one.
  const std::string own =
      "const own = w => Object.prototype.hasOwnProperty.call(w, '__q7pw') && w.__q7pw !== window.__q7pw;";
  EXPECT_EQ(
      page_script(tab, own + "const blank = document.createElement('iframe'); blank.src = 'about:blank';"
                             "document.body.append(blank);"
                             "const written = document.createElement('iframe'); document.body.append(written);"
                             "written.contentDocument.open(); written.contentDocument.write('<input type=password>');"
                             "written.contentDocument.close();"
                             "const nest = document.createElement('iframe'); nest.id = 'nest';"
                             "nest.srcdoc = '<iframe srcdoc=\"<p>inner\"></iframe>'; document.body.append(nest);"
                             "return [document.getElementById('made').contentWindow, blank.contentWindow,"
                             "        written.contentWindow].map(own);"),
      json::array({true, true, true}));
  EXPECT_TRUE(eventually([&] {
    return page_script(
               tab, own +
                        "const nest = document.getElementById('nest').contentWindow;"
                        "return own(document.getElementById('sd').contentWindow) && nest.frames.length === 1"
                        " && nest.frames[0].location.href === 'about:srcdoc' && own(nest) && own(nest.frames[0]);") ==
           true;
  }));

  // A frame given a srcdoc starts with a window of its own that the engine gives no script; a native the agent takes
  // from it (reaching it through frames[], past the element's accessors) would read this page's fields. Taken after
  // the insertion, it is the guard's.
  EXPECT_EQ(
      eval("(() => { const f = document.createElement('iframe'); f.srcdoc = '<p>later</p>'; document.body.append(f);"
           " const get = Object.getOwnPropertyDescriptor(frames[frames.length - 1].HTMLInputElement.prototype, "
           "'value').get;"
           " const t = setInterval(() => { if (!window.typed) return; clearInterval(t);"
           "   try { window.leak = get.call(document.getElementById('pw')); } catch (e) { window.leak = 'refused: ' + "
           "e.message; }"
           " }, 100);"
           " return 'waiting'; })()"),
      "\"waiting\"");
  page_script(tab, "document.getElementById('pw').value = 'hunter22'; window.typed = true; return 1;");
  json leak;
  ASSERT_TRUE(eventually([&] { return (leak = page_script(tab, "return window.leak || null;")).is_string(); }));
  EXPECT_TRUE(leak.get<std::string>().starts_with("refused: input “pw” is a password field: q7 does not let agents"))
      << leak.dump();
}

TEST_F(DevtoolsE2E, PaperPagesUnrollAnInnerScroller) {
  auto tab = open(nullptr, "/inbox.html");
  ASSERT_FALSE(tab.empty());
  auto call = [&](const std::string& op) {
    auto answer = command("browser_test_page_call",
                          {{"id", tab}, {"op", "agent"}, {"args", {{"op", op}, {"args", json::object()}}}});
    EXPECT_TRUE(answer.contains("ok")) << op << ": " << answer.dump();
    return answer.value("ok", json());
  };
  auto layout = call("pageLayout");
  EXPECT_TRUE(layout["unrolled"].is_string()) << layout.dump();
  EXPECT_GE(layout["height"].get<double>(), 3000) << layout.dump();
  // Two layouts at once need two restores.
  EXPECT_EQ(call("pageLayout")["unrolled"], layout["unrolled"]);
  EXPECT_EQ(call("pageRestore")["restored"], false);
  EXPECT_EQ(call("pageRestore")["restored"], true);
  EXPECT_EQ(
      page_script(tab, "return [document.getElementById('list'), document.body].some(e => e.hasAttribute('style'));"),
      false);
  // The engine prints the unrolled list, all of it, and the page is put back after.
  auto changes = page_script(tab, "return window.styleChanges;");
  auto printed = agent({{"action", "pdf"}, {"paginated", true}, {"data", true}});
  ASSERT_TRUE(printed.contains("ok")) << printed.dump().substr(0, 500);
  EXPECT_GE(printed["ok"]["result"]["pages"].get<int>(), 3) << "3000 px of messages on A4";
  EXPECT_GT(page_script(tab, "return window.styleChanges;"), changes);
  EXPECT_EQ(page_script(tab, "return document.getElementById('list').hasAttribute('style');"), false);
}

}  // namespace
}  // namespace q7
