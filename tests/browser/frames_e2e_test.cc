// Frames of another site and expressions in worlds of their own, in the real q7-desktop under xvfb-run: the
// top page on one loopback port holds an iframe served from a second port (another origin), and the agent
// reads, clicks and evaluates inside it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <regex>
#include <thread>

#include "desktop_process.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTop = R"HTML(<!doctype html><title>Top</title>
<h1>Top page</h1>
<iframe title="Inner" src="http://127.0.0.1:PORT/inner.html" width="400" height="200"></iframe>)HTML";

// The frame's page reports its press to its own server, so the click is seen from outside the browser. It also
// listens for every message, as a hostile page would, to catch a probe.
constexpr const char* kInner = R"HTML(<!doctype html><title>Inner</title>
<h1>Inner frame</h1>
<button onclick="fetch('/pressed'); document.body.dataset.pressed = 'yes'">Press</button>
<label>Note <input id="note"></label>
<script>
  window.seen = [];
  window.addEventListener('message', e => window.seen.push(JSON.stringify(e.data)), true);
</script>)HTML";

class Site {
 public:
  explicit Site(std::function<void(httplib::Server&, int own_port)> routes) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    routes(server_, port_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(2ms);
  }
  ~Site() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class FramesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    auto env = test::private_desktop_env();
    env.push_back({"Q7_TEST_HOOKS", "1"});
    app_.emplace(std::vector<std::string>{}, env);
    ASSERT_TRUE(app_->wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app_->stderr_text();
  }
  json agent(json action) {
    auto answer = app_->request({{"win", "main"}, {"cmd", "browser_agent"}, {"args", {{"action", std::move(action)}}}}, 90s);
    return answer.value_or(json{{"err", "no answer"}});
  }
  // Opens the top page and waits until its frame has loaded (its snapshot lists the frame's heading).
  std::string open_top() {
    auto opened = agent({{"action", "open"}, {"url", top_.url("/top.html")}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
    std::string text;
    for (int i = 0; i < 60; ++i) {
      auto snap = agent({{"action", "snapshot"}});
      if (snap.contains("ok")) text = snap["ok"]["result"]["snapshot"].get<std::string>();
      if (text.find("Inner frame") != std::string::npos) break;
      std::this_thread::sleep_for(250ms);
    }
    return text;
  }

  std::atomic<int> pressed_{0};
  std::atomic<int> loads_{0};
  Site inner_{[this](httplib::Server& s, int) {
    s.Get("/inner.html", [this](const httplib::Request&, httplib::Response& res) {
      ++loads_;
      res.set_content(kInner, "text/html");
    });
    s.Get("/pressed", [this](const httplib::Request&, httplib::Response& res) {
      ++pressed_;
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("ok", "text/plain");
    });
  }};
  Site top_{[this](httplib::Server& s, int) {
    s.Get("/top.html", [this](const httplib::Request&, httplib::Response& res) {
      std::string page = kTop;
      page.replace(page.find("PORT"), 4, std::to_string(inner_.port()));
      res.set_content(page, "text/html");
    });
  }};
  std::optional<test::DesktopProcess> app_;
};

TEST_F(FramesE2E, SnapshotClickAndEvalInAFrameOfAnotherSite) {
  auto text = open_top();
  auto inner = inner_.url("/inner.html");
  // The frame's line carries its frame ref; its outline follows, one level in, with refs written for it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(- iframe "Inner" \[ref=f(\d+)\] \(frame ([^)]*)\)\n)"))) << text;
  auto frame = "f" + m[1].str();
  EXPECT_EQ(m[2].str(), inner);
  EXPECT_NE(text.find("  - heading \"Inner frame\" [ref=" + frame + "e"), std::string::npos) << text;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(- button "Press" \[ref=(f\d+e\d+)\])"))) << text;
  auto button = m[1].str();
  EXPECT_EQ(text.find("(frame did not answer)"), std::string::npos) << text;
  auto snap = agent({{"action", "snapshot"}});
  auto records = snap["ok"]["result"]["frames"];
  ASSERT_EQ(records.size(), 1u) << snap.dump();
  EXPECT_EQ(records[0], json({{"ref", frame}, {"parent", nullptr}, {"src", inner}, {"reachable", true}}));
  auto state = agent({{"action", "state"}});
  EXPECT_EQ(state["ok"]["result"]["capabilities"]["frames"], true) << state.dump();
  EXPECT_EQ(state["ok"]["result"]["capabilities"]["isolatedWorld"], true) << state.dump();

  // The frames listing says the frame answers.
  auto listed = agent({{"action", "frames"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"]["result"]["frames"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"]["result"]["frames"][0]["ref"], frame);
  EXPECT_EQ(listed["ok"]["result"]["frames"][0]["reachable"], true);

  // A click by the frame element ref acts in the frame: its server hears the press.
  auto clicked = agent({{"action", "click"}, {"ref", button}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
  EXPECT_EQ(clicked["ok"]["result"]["clicked"], "button “Press” [" + button + "]") << clicked.dump();
  for (int i = 0; i < 100 && pressed_ == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pressed_, 1);

  // eval in the frame answers from the frame's own document: its port, and the press the page saw.
  auto port = agent({{"action", "eval"}, {"frame", frame}, {"expression", "location.port"}});
  ASSERT_TRUE(port.contains("ok")) << port.dump();
  EXPECT_EQ(port["ok"]["result"]["result"], "\"" + std::to_string(inner_.port()) + "\"") << port.dump();
  auto seen = agent({{"action", "eval"}, {"frame", frame}, {"expression", "document.body.dataset.pressed"}});
  EXPECT_EQ(seen["ok"]["result"]["result"], "\"yes\"") << seen.dump();
  // A promise is waited for; a world of its own in the frame still reads the frame's document.
  auto later = agent({{"action", "eval"}, {"frame", frame}, {"world", "isolated"},
                      {"expression", "new Promise(r => setTimeout(() => r(document.title + ' ' + location.port), 10))"}});
  EXPECT_EQ(later["ok"]["result"]["result"], "\"Inner " + std::to_string(inner_.port()) + "\"") << later.dump();
  // The iframe's element ref names the frame too.
  EXPECT_EQ(agent({{"action", "eval"}, {"frame", "f99"}, {"expression", "1"}})["err"], "frame f99 is gone — take a new snapshot");
  EXPECT_EQ(agent({{"action", "eval"}, {"frame", "x"}, {"expression", "1"}})["err"],
            "frame takes a frame ref from browser.frames or the snapshot (f2, or an iframe's e10), not x");
  // Typing by the field's frame element ref; typing at the iframe itself follows into the frame, whose page
  // answers for its own focus (none there: the frame's document does not have it).
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(- textbox "Note" \[ref=(f\d+e\d+)\])"))) << text;
  auto typed = agent({{"action", "type"}, {"ref", m[1].str()}, {"value", "hello"}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  EXPECT_EQ(typed["ok"]["result"]["typed"], "textbox “Note” [" + m[1].str() + "]") << typed.dump();
  auto note = agent({{"action", "eval"}, {"frame", frame}, {"expression", "document.getElementById('note').value"}});
  EXPECT_EQ(note["ok"]["result"]["result"], "\"hello\"") << note.dump();
  EXPECT_EQ(agent({{"action", "type"}, {"ref", frame}, {"value", "x"}})["err"],
            "no field: pass a ref / selector, or click a field first");
  auto top = agent({{"action", "eval"}, {"expression", "location.port"}});
  EXPECT_EQ(top["ok"]["result"]["result"], "\"" + std::to_string(top_.port()) + "\"") << top.dump();
}

TEST_F(FramesE2E, AgentExpressionsCannotReachTheHelper) {
  open_top();
  auto frame = agent({{"action", "snapshot"}})["ok"]["result"]["frames"][0]["ref"].get<std::string>();
  // The helper's call function (which holds the nonce) and its channels live in its own world only: no world an
  // agent's expression runs in sees them, in the top frame or in the frame of another site.
  const std::string probe_helper =
      "[typeof window.__q7agent, typeof window.__q7BrowserHelper, typeof (window.webkit && window.webkit.messageHandlers"
      " && window.webkit.messageHandlers.ipc), typeof (window.webkit && window.webkit.messageHandlers && "
      "window.webkit.messageHandlers.q7frame)].join(',')";
  const std::string none = R"("undefined,undefined,undefined,undefined")";
  for (const json& where : {json{{"world", "isolated"}}, json{{"world", "page"}}, json{{"frame", frame}},
                            json{{"frame", frame}, {"world", "isolated"}}}) {
    json action = {{"action", "eval"}, {"expression", probe_helper}};
    action.update(where);
    auto answer = agent(action);
    ASSERT_TRUE(answer.contains("ok")) << where.dump() << answer.dump();
    EXPECT_EQ(answer["ok"]["result"]["result"], none) << where.dump();
  }
  // Each isolated eval gets a world of its own: what one leaves on the window the next does not see.
  ASSERT_TRUE(agent({{"action", "eval"}, {"world", "isolated"}, {"expression", "window.left = 7"}}).contains("ok"));
  auto after = agent({{"action", "eval"}, {"world", "isolated"}, {"expression", "typeof window.left"}});
  EXPECT_EQ(after["ok"]["result"]["result"], R"("undefined")") << after.dump();
  // The frame's own page never saw the probe that named the frame to the host.
  auto seen = agent({{"action", "eval"}, {"frame", frame}, {"expression", "window.seen.join(' ')"}});
  ASSERT_TRUE(seen.contains("ok")) << seen.dump();
  EXPECT_EQ(seen["ok"]["result"]["result"].get<std::string>().find("q7probe"), std::string::npos) << seen.dump();
}

TEST_F(FramesE2E, ACallToAFrameWhoseDocumentLeftFailsAtOnce) {
  auto text = open_top();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(- button "Press" \[ref=(f(\d+)e\d+)\])"))) << text;
  auto button = m[1].str();
  auto frame = "f" + m[2].str();
  ASSERT_EQ(loads_, 1);
  // The iframe navigates on its own; the agent still holds refs of its old document.
  auto moved = agent({{"action", "eval"}, {"expression", "document.querySelector('iframe').src = '" +
                                                            inner_.url("/inner.html?again") + "', 1"}});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  for (int i = 0; i < 200 && loads_ < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(loads_, 2);
  std::this_thread::sleep_for(500ms);  // its window is made before its helper runs
  // Without the note of the new document these waited out their 10-20 s time-out; a generous bound still
  // tells the two apart on a busy machine.
  auto started = std::chrono::steady_clock::now();
  auto clicked = agent({{"action", "click"}, {"ref", button}});
  EXPECT_EQ(clicked["err"], "the frame's document changed or went away — take a new snapshot") << clicked.dump();
  auto evaluated = agent({{"action", "eval"}, {"frame", frame}, {"expression", "1"}});
  EXPECT_EQ(evaluated["err"], "the frame's document changed or went away — take a new snapshot") << evaluated.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(pressed_, 0);
  // A new snapshot reaches the frame's new document.
  text = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"].get<std::string>();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(- button "Press" \[ref=(f\d+e\d+)\])"))) << text;
  auto again = agent({{"action", "click"}, {"ref", m[1].str()}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  for (int i = 0; i < 100 && pressed_ == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pressed_, 1);
}

}  // namespace
}  // namespace q7
