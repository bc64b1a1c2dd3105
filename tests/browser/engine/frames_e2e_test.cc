// Frames of another site and expressions in worlds of their own, in the real q7-desktop under xvfb-run: the
// top page on one loopback port holds an iframe served from a second port (another origin), and the agent
// reads, clicks and evaluates inside it.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The top page and its frame forbid eval and ask for trusted types: the helpers' agent model is built there all
// the same.
constexpr const char* kStrictPolicy = "script-src 'self' 'unsafe-inline'; require-trusted-types-for 'script'";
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

// Frames of other sites inside one another: the top page (first port) holds the outer frame (second port),
// which holds the deep frame (first port again: another site than the outer frame's). The deep button tells its
// server whether the page could trust the press.
constexpr const char* kNested = R"HTML(<!doctype html><title>Nested</title>
<h1>Nested top</h1>
<iframe title="Outer" src="http://127.0.0.1:PORT/outer.html" width="600" height="360"></iframe>)HTML";

constexpr const char* kOuter = R"HTML(<!doctype html><title>Outer</title>
<h1>Outer frame</h1>
<iframe title="Deep" src="http://127.0.0.1:PORT/deep.html" width="400" height="200" style="margin-left: 30px"></iframe>)HTML";

constexpr const char* kDeep = R"HTML(<!doctype html><title>Deep</title>
<h1>Deep frame</h1>
<p style="margin-top: 40px"><button onclick="fetch('/deep-pressed?trusted=' + event.isTrusted)">Deep press</button>
<select aria-label="Size"><option>Small</option><option>Large</option></select></p>)HTML";

// A page of the first port holding a sign-in frame of the second and a frame of its own site; each frame's page
// asks for a passkey when told to and reports the answer to its own server.
constexpr const char* kKeysTop = R"HTML(<!doctype html><title>Keys</title>
<h1>Keys top</h1>
<iframe id="other" src="http://127.0.0.1:PORT/key-frame.html" width="300" height="120"></iframe>
<iframe id="same" src="/key-frame.html" width="300" height="120"></iframe>)HTML";

constexpr const char* kKeyFrame = R"HTML(<!doctype html><title>Key frame</title>
<script>
  window.ask = () => {
    if (!navigator.credentials) { fetch('/key-answer?name=none'); return; }
    navigator.credentials.get({publicKey: {challenge: new Uint8Array(16), timeout: 5000}})
        .then(() => fetch('/key-answer?name=signed'), (e) => fetch('/key-answer?name=' + e.name));
  };
  if (location.search === '?ask') setTimeout(window.ask, 200);
</script>)HTML";

std::string with_port(std::string page, int port) {
  page.replace(page.find("PORT"), 4, std::to_string(port));
  return page;
}

class FramesE2E : public test::DesktopTest {
 protected:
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

  // Opens a page in a tab shown on the stage at 800x600: trusted input and pictures need a drawn tab.
  std::string open_shown(const std::string& url) {
    auto opened = agent({{"action", "open"}, {"url", url}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
    if (!opened.contains("ok")) return "";
    std::string tab = opened["ok"]["tab"];
    auto shown = app_->request(
        {{"win", "main"},
         {"cmd", "browser_tab_show"},
         {"args", {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}}}}}});
    EXPECT_TRUE(shown && shown->contains("ok")) << (shown ? shown->dump() : "no answer");
    return tab;
  }
  // The snapshot of the current tab once its outline shows `text` (frames load after their page), or the last one.
  json snapshot_showing(const std::string& text) {
    json snap;
    for (int i = 0; i < 60; ++i) {
      if (i) std::this_thread::sleep_for(250ms);
      snap = agent({{"action", "snapshot"}});
      if (snap.contains("ok") && snap["ok"]["result"]["snapshot"].get<std::string>().find(text) != std::string::npos)
        break;
    }
    return snap;
  }

  // The answers the key frames' pages got, as "<port> <name>".
  std::vector<std::string> key_answers() {
    std::lock_guard lock(keys_mutex_);
    return key_answers_;
  }
  void serve_key_frame(httplib::Server& s, const test::LoopbackSite& site) {
    s.Get("/key-frame.html",
          [](const httplib::Request&, httplib::Response& res) { res.set_content(kKeyFrame, "text/html"); });
    s.Get("/key-answer", [this, &site](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(keys_mutex_);
      key_answers_.push_back(std::to_string(site.port()) + " " + req.get_param_value("name"));
      res.set_content("ok", "text/plain");
    });
  }
  // The tab's passkey notice as the interface reads it.
  json passkey_of(const std::string& tab) {
    auto info = command("browser_state", json::object());
    for (const auto& t : info["ok"]["tabs"]) {
      if (t["id"] == tab) return t.value("passkey", json());
    }
    return json("no tab");
  }

  std::mutex keys_mutex_;
  std::vector<std::string> key_answers_;
  std::atomic<int> pressed_{0};
  std::atomic<int> loads_{0};
  std::atomic<int> deep_trusted_{0};
  std::atomic<int> deep_untrusted_{0};
  test::LoopbackSite inner_{[this](httplib::Server& s) {
    s.Get("/inner.html", [this](const httplib::Request&, httplib::Response& res) {
      ++loads_;
      res.set_header("Content-Security-Policy", kStrictPolicy);
      res.set_content(kInner, "text/html");
    });
    s.Get("/pressed", [this](const httplib::Request&, httplib::Response& res) {
      ++pressed_;
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("ok", "text/plain");
    });
    s.Get("/outer.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(with_port(kOuter, top_.port()), "text/html");
    });
    serve_key_frame(s, inner_);
  }};
  test::LoopbackSite top_{[this](httplib::Server& s) {
    s.Get("/top.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", kStrictPolicy);
      res.set_content(with_port(kTop, inner_.port()), "text/html");
    });
    s.Get("/nested.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(with_port(kNested, inner_.port()), "text/html");
    });
    s.Get("/deep.html", [](const httplib::Request&, httplib::Response& res) { res.set_content(kDeep, "text/html"); });
    s.Get("/opener.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>Opener</title><body style='margin:0'><button style='display:block;width:300px;"
          "height:100px' onclick=\"window.w = window.open('/popframe.html', 'pop', 'width=500,height=400')\">"
          "Open</button>",
          "text/html");
    });
    s.Get("/popframe.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(with_port(kTop, inner_.port()), "text/html");
    });
    s.Get("/deep-pressed", [this](const httplib::Request& req, httplib::Response& res) {
      ++(req.get_param_value("trusted") == "true" ? deep_trusted_ : deep_untrusted_);
      res.set_content("ok", "text/plain");
    });
    s.Get("/keys.html", [this](const httplib::Request&, httplib::Response& res) {
      auto page = with_port(kKeysTop, inner_.port());
      page.replace(page.find("key-frame.html"), 14, "key-frame.html?ask");
      res.set_content(page, "text/html");
    });
    serve_key_frame(s, top_);
  }};
};

TEST_F(FramesE2E, SnapshotClickAndEvalInAFrameOfAnotherSite) {
  auto text = open_top();
  auto inner = inner_.url("/inner.html");
  // The frame's line carries its frame ref; its outline follows, one level in, with refs written for it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(- iframe "Inner" \[ref=f(\d+)\] \(frame ([^)]*)\)\n)"))) << text;
  auto frame = fmt::format("f{}", m[1].str());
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
  auto later =
      agent({{"action", "eval"},
             {"frame", frame},
             {"world", "isolated"},
             {"expression", "new Promise(r => setTimeout(() => r(document.title + ' ' + location.port), 10))"}});
  EXPECT_EQ(later["ok"]["result"]["result"], "\"Inner " + std::to_string(inner_.port()) + "\"") << later.dump();
  // The iframe's element ref names the frame too.
  EXPECT_EQ(agent({{"action", "eval"}, {"frame", "f99"}, {"expression", "1"}})["err"],
            "frame f99 is gone — take a new snapshot");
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
      "[typeof window.__q7agent, typeof window.__q7BrowserHelper, typeof (window.webkit && "
      "window.webkit.messageHandlers"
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
  auto frame = fmt::format("f{}", m[2].str());
  ASSERT_EQ(loads_, 1);
  // The iframe navigates on its own; the agent still holds refs of its old document.
  auto moved =
      agent({{"action", "eval"},
             {"expression", "document.querySelector('iframe').src = '" + inner_.url("/inner.html?again") + "', 1"}});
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

TEST_F(FramesE2E, ARemovedIframeFailsItsCallsAtOnce) {
  auto text = open_top();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(- button "Press" \[ref=(f(\d+)e\d+)\])"))) << text;
  auto button = m[1].str();
  auto frame = fmt::format("f{}", m[2].str());
  // The page takes the iframe out without navigating it; the agent still holds refs of its document.
  auto removed = agent({{"action", "eval"}, {"expression", "document.querySelector('iframe').remove(), 1"}});
  ASSERT_TRUE(removed.contains("ok")) << removed.dump();
  std::this_thread::sleep_for(300ms);
  // A click would have waited out its 15 s; a generous bound still tells the two apart on a busy machine.
  auto started = std::chrono::steady_clock::now();
  auto clicked = agent({{"action", "click"}, {"ref", button}});
  EXPECT_EQ(clicked["err"], "the frame's document changed or went away — take a new snapshot") << clicked.dump();
  auto evaluated = agent({{"action", "eval"}, {"frame", frame}, {"expression", "1"}});
  EXPECT_EQ(evaluated["err"], "the frame's document changed or went away — take a new snapshot") << evaluated.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(pressed_, 0);
  // The page's own document still answers, and lists no frame now.
  auto snap = agent({{"action", "snapshot"}});
  ASSERT_TRUE(snap.contains("ok")) << snap.dump();
  EXPECT_EQ(snap["ok"]["result"]["frames"], json::array());
}

TEST_F(FramesE2E, FindWaitAndTrustedClicksReachNestedFramesOfOtherSites) {
  // Trusted input goes to a tab on screen.
  std::string tab = open_shown(top_.url("/nested.html"));
  ASSERT_FALSE(tab.empty());
  json snap = snapshot_showing("Deep frame");
  std::string text = snap.contains("ok") ? snap["ok"]["result"]["snapshot"].get<std::string>() : "";
  // The deep frame's outline sits under its iframe's line inside the outer frame's outline, two levels in.
  const auto& frames = snap["ok"]["result"]["frames"];
  ASSERT_EQ(frames.size(), 2u) << snap.dump();
  std::string outer = frames[0]["ref"], deep = frames[1]["ref"];
  EXPECT_EQ(frames[0]["parent"], nullptr);
  EXPECT_EQ(frames[1], json({{"ref", deep}, {"parent", outer}, {"src", top_.url("/deep.html")}, {"reachable", true}}));
  EXPECT_NE(text.find("- iframe \"Deep\" [ref=" + deep + "]"), std::string::npos) << text;
  EXPECT_NE(text.find("\n      - heading \"Deep frame\" [ref=" + deep + "e"), std::string::npos) << text;

  // find searches the page, then its frames of other sites, nested ones too, in document order.
  auto headings = agent({{"action", "find"}, {"role", "heading"}});
  ASSERT_TRUE(headings.contains("ok")) << headings.dump();
  std::vector<std::string> names;
  for (const auto& match : headings["ok"]["result"]["matches"]) names.push_back(match["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Nested top", "Outer frame", "Deep frame"})) << headings.dump();
  EXPECT_EQ(headings["ok"]["result"]["count"], 3);
  EXPECT_FALSE(headings["ok"]["result"].contains("frames"));
  EXPECT_FALSE(headings["ok"]["result"].contains("doc"));
  auto found = agent({{"action", "find"}, {"query", "Deep press"}});
  ASSERT_EQ(found["ok"]["result"]["matches"].size(), 1u) << found.dump();
  std::string button = found["ok"]["result"]["matches"][0]["ref"];
  EXPECT_TRUE(button.starts_with(deep + "e")) << found.dump();
  EXPECT_EQ(found["ok"]["result"]["matches"][0]["role"], "button");
  auto top_only = agent({{"action", "find"}, {"role", "heading"}, {"frames", false}});
  EXPECT_EQ(top_only["ok"]["result"]["count"], 1) << top_only.dump();
  auto one = agent({{"action", "find"}, {"role", "heading"}, {"limit", 2}});
  EXPECT_EQ(one["ok"]["result"]["count"], 2) << one.dump();

  // Choosing an option works in the frame its ref names.
  auto size = agent({{"action", "find"}, {"role", "combobox"}});
  ASSERT_EQ(size["ok"]["result"]["count"], 1) << size.dump();
  std::string select = size["ok"]["result"]["matches"][0]["ref"];
  EXPECT_TRUE(select.starts_with(deep + "e")) << size.dump();
  auto chosen = agent({{"action", "selectOption"}, {"ref", select}, {"values", {"Large"}}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen.dump();
  auto value = agent({{"action", "eval"}, {"frame", deep}, {"expression", "document.querySelector('select').value"}});
  EXPECT_EQ(value["ok"]["result"]["result"], "\"Large\"") << value.dump();

  // wait with frames checks the tab's frames of other sites once the page's own document does not meet it.
  auto later =
      agent({{"action", "eval"},
             {"frame", deep},
             {"expression",
              "setTimeout(() => document.body.insertAdjacentHTML('beforeend', '<p>Arrived later</p>'), 700), 1"}});
  ASSERT_TRUE(later.contains("ok")) << later.dump();
  auto waited = agent({{"action", "wait"}, {"text", "Arrived later"}, {"frames", true}, {"timeoutMs", 20000}});
  ASSERT_TRUE(waited.contains("ok")) << waited.dump();
  EXPECT_EQ(waited["ok"]["result"]["ok"], true);
  EXPECT_EQ(waited["ok"]["result"]["frame"], deep) << waited.dump();
  EXPECT_EQ(agent({{"action", "wait"}, {"text", "Arrived later"}, {"timeoutMs", 1000}})["err"],
            "timed out waiting for Arrived later after 1000 ms");

  // A trusted click lands on the deep button through both iframes: the deep page sees a press it can trust.
  auto clicked = agent({{"action", "click"}, {"ref", button}, {"input", "native"}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump() << app_->stderr_text();
  EXPECT_EQ(clicked["ok"]["result"]["input"], "native");
  EXPECT_EQ(clicked["ok"]["result"]["clicked"], "button “Deep press” [" + button + "]") << clicked.dump();
  EXPECT_EQ(clicked["ok"]["result"]["pressed"]["down"], 1) << clicked.dump();
  for (int i = 0; i < 100 && deep_trusted_ == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(deep_trusted_, 1);
  EXPECT_EQ(deep_untrusted_, 0);
  // Trusted keys reach the deep frame too: Enter on its button presses it again.
  auto pressed = agent({{"action", "press"}, {"ref", button}, {"key", "Enter"}, {"input", "native"}});
  ASSERT_TRUE(pressed.contains("ok")) << pressed.dump();
  EXPECT_EQ(pressed["ok"]["result"]["focused"], "button “Deep press” [" + button + "]") << pressed.dump();
  for (int i = 0; i < 100 && deep_trusted_ < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(deep_trusted_, 2);
  EXPECT_EQ(deep_untrusted_, 0);
}

TEST_F(FramesE2E, APopUpsFramesOfAnotherSiteAreReachedThroughItsTab) {
  std::string tab = open_shown(top_.url("/opener.html"));
  ASSERT_FALSE(tab.empty());
  // A window the user asked for (a trusted click) opens as the tab's pop-up.
  auto found = agent({{"action", "find"}, {"query", "Open"}, {"role", "button"}});
  ASSERT_EQ(found["ok"]["result"]["count"], 1) << found.dump();
  ASSERT_TRUE(agent({{"action", "click"}, {"ref", found["ok"]["result"]["matches"][0]["ref"]}, {"input", "native"}})
                  .contains("ok"));
  const std::string popup = tab + ".popup1";
  json listed;
  for (int i = 0; i < 100; ++i) {
    listed = agent({{"action", "tabs"}});
    const auto& tabs = listed["ok"]["result"]["tabs"];
    auto row = std::ranges::find_if(tabs, [&](const json& t) { return t["id"] == tab; });
    if (row != tabs.end() && !(*row)["popups"].empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(listed.dump().find(popup), std::string::npos) << listed.dump();
  json snap;
  std::string text;
  for (int i = 0; i < 60 && text.find("Inner frame") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(250ms);
    snap = agent({{"action", "snapshot"}, {"tab", popup}});
    if (snap.contains("ok")) text = snap["ok"]["result"]["snapshot"].get<std::string>();
  }
  ASSERT_EQ(snap["ok"]["result"]["frames"].size(), 1u) << snap.dump();
  EXPECT_EQ(snap["ok"]["result"]["frames"][0]["reachable"], true) << snap.dump();
  auto press = agent({{"action", "find"}, {"tab", popup}, {"query", "Press"}, {"role", "button"}});
  ASSERT_EQ(press["ok"]["result"]["count"], 1) << press.dump();
  std::string button = press["ok"]["result"]["matches"][0]["ref"];
  EXPECT_EQ(button.rfind("f", 0), 0u) << press.dump();
  auto clicked = agent({{"action", "click"}, {"tab", popup}, {"ref", button}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
  for (int i = 0; i < 100 && pressed_ == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pressed_, 1);

  // Expressions run in the pop-up's frame, in its page's world or a world of their own, never the helper's.
  std::string frame = snap["ok"]["result"]["frames"][0]["ref"];
  auto port = agent({{"action", "eval"}, {"tab", popup}, {"frame", frame}, {"expression", "location.port"}});
  ASSERT_TRUE(port.contains("ok")) << port.dump();
  EXPECT_EQ(port["ok"]["result"]["result"], "\"" + std::to_string(inner_.port()) + "\"") << port.dump();
  auto seen =
      agent({{"action", "eval"}, {"tab", popup}, {"frame", frame}, {"expression", "document.body.dataset.pressed"}});
  EXPECT_EQ(seen["ok"]["result"]["result"], "\"yes\"") << seen.dump();
  const std::string probe_helper =
      "[typeof window.__q7BrowserHelper, typeof (window.webkit && window.webkit.messageHandlers && "
      "window.webkit.messageHandlers.q7frame), document.title].join(',')";
  for (const char* world : {"page", "isolated"}) {
    auto own =
        agent({{"action", "eval"}, {"tab", popup}, {"frame", frame}, {"world", world}, {"expression", probe_helper}});
    ASSERT_TRUE(own.contains("ok")) << world << own.dump();
    EXPECT_EQ(own["ok"]["result"]["result"], R"("undefined,undefined,Inner")") << world;
  }
  EXPECT_EQ(agent({{"action", "eval"}, {"tab", popup}, {"world", "isolated"}, {"expression", "1"}})["err"],
            R"(world: "isolated" runs in tabs only — use world: "page" in a pop-up)");
}

// A passkey request of a frame fails as the page's own does (NotSupportedError) and leaves the tab's notice,
// naming the frame's site; a frame of the page's own site does the same.
TEST_F(FramesE2E, APasskeyRequestInAFrameFailsAndLeavesTheTabsNotice) {
  auto opened = agent({{"action", "open"}, {"url", top_.url("/keys.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
  std::string tab = opened["ok"]["tab"];
  auto noticed = app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == tab && p.contains("passkey") && p["passkey"].is_object(); },
      30s);
  ASSERT_TRUE(noticed) << app_->stderr_text();
  for (int i = 0; i < 100 && key_answers().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(key_answers(), std::vector<std::string>{std::to_string(inner_.port()) + " NotSupportedError"});
  // The page's load ends after its frame asked; the notice stays, naming the frame's site.
  std::this_thread::sleep_for(500ms);
  auto notice = passkey_of(tab);
  ASSERT_TRUE(notice.is_object()) << notice.dump();
  EXPECT_EQ(notice["origin"], inner_.origin());
  EXPECT_EQ(notice["op"], "signIn");
  auto answered = command("browser_passkey_answer", {{"id", tab}, {"open", false}});
  EXPECT_TRUE(answered.contains("ok") && answered["ok"].is_null()) << answered.dump();
  EXPECT_TRUE(passkey_of(tab).is_null());

  // The frame of the page's own site.
  auto asked = agent({{"action", "eval"}, {"expression", "document.getElementById('same').contentWindow.ask(), 1"}});
  ASSERT_TRUE(asked.contains("ok")) << asked.dump();
  auto again = app_->wait_event_if(
      "browser:tab",
      [&](const json& p) {
        return p["id"] == tab && p.contains("passkey") && p["passkey"].is_object() &&
               p["passkey"]["origin"] == top_.origin();
      },
      30s);
  ASSERT_TRUE(again) << app_->stderr_text();
  for (int i = 0; i < 100 && key_answers().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(key_answers().back(), std::to_string(top_.port()) + " NotSupportedError");
}

// An annotated screenshot marks the controls of frames of other sites too, nested ones included: each frame draws
// its marks (refs written for it) in its own overlay, their boxes come up into the page's viewport, and the marks
// go with the picture.
TEST_F(FramesE2E, AnAnnotatedScreenshotMarksControlsInFramesOfOtherSites) {
  std::string tab = open_shown(top_.url("/nested.html"));
  ASSERT_FALSE(tab.empty());
  json snap = snapshot_showing("Deep frame");
  ASSERT_EQ(snap["ok"]["result"]["frames"].size(), 2u) << snap.dump();
  std::string outer = snap["ok"]["result"]["frames"][0]["ref"], deep = snap["ok"]["result"]["frames"][1]["ref"];
  auto plain = agent({{"action", "screenshot"}})["ok"]["result"]["data"];
  ASSERT_TRUE(plain.is_string());

  auto marked = agent({{"action", "screenshot"}, {"annotate", true}});
  ASSERT_TRUE(marked.contains("ok")) << marked.dump();
  EXPECT_NE(marked["ok"]["result"]["data"], plain);
  json press;
  for (const auto& mark : marked["ok"]["result"]["marks"]) {
    if (mark["name"] == "Deep press") press = mark;
  }
  ASSERT_TRUE(press.is_object()) << marked["ok"]["result"]["marks"].dump();
  EXPECT_EQ(press["role"], "button") << marked["ok"]["result"]["marks"].dump();
  EXPECT_TRUE(press["ref"].get<std::string>().starts_with(deep + "e")) << press.dump();
  // Where the page itself places the button: each iframe's content origin, then the button in the deep frame.
  auto read = [&](json where, const char* expression) {
    json action = {{"action", "eval"}, {"expression", expression}};
    action.update(where);
    auto answer = agent(action);
    return answer.contains("ok") ? json::parse(answer["ok"]["result"]["result"].get<std::string>()) : json();
  };
  const char* origin =
      "(f => { const r = f.getBoundingClientRect(); return [r.left + f.clientLeft, r.top + f.clientTop]; })"
      "(document.querySelector('iframe'))";
  auto top_origin = read(json::object(), origin), outer_origin = read({{"frame", outer}}, origin);
  auto button = read({{"frame", deep}},
                     "(b => { const r = b.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })"
                     "(document.querySelector('button'))");
  ASSERT_TRUE(top_origin.is_array() && outer_origin.is_array() && button.is_array());
  for (int i = 0; i < 2; ++i) {
    double at = top_origin[i].get<double>() + outer_origin[i].get<double>() + button[i].get<double>();
    EXPECT_NEAR(press["box"][i].get<double>(), at, 1.0) << press.dump() << button.dump();
  }
  // The marks went with the picture, in every frame.
  for (const auto& frame : {outer, deep}) {
    auto left = agent(
        {{"action", "eval"}, {"frame", frame}, {"expression", "document.querySelectorAll('q7-agent-cursor').length"}});
    EXPECT_EQ(left["ok"]["result"]["result"], "0") << frame << left.dump();
  }
  EXPECT_EQ(agent({{"action", "screenshot"}})["ok"]["result"]["data"], plain);
}

}  // namespace
}  // namespace q7
