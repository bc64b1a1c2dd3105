// Browser data in the real q7-desktop under xvfb-run: find in page counts and selects in a WebKitGTK tab, a
// bookmarklet runs in the page the tab shows, reader view reads its article, and the dictation shortcut is kept
// from the page and handed back (from the tab's pop-up windows too, which keep no window keys from their page),
// and the user's element picker picks what is clicked.
#include <future>
#include <thread>

#include "../../ui/display_env.h"
#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class DataE2E : public test::DesktopTest {
 protected:
  std::string open_page(const std::string& path = "/page.html") {
    auto url = site_.url(path);
    auto opened = command("browser_tab_open", {{"args", {{"url", url}}}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    std::string id = opened["ok"]["id"];
    command("browser_tab_show",
            {{"args", {{"id", id}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}}}});
    EXPECT_TRUE(app_->wait_event_if(
        "browser:tab", [&](const json& p) { return p["id"] == id && p["loading"] == false && p["title"] == "Start"; },
        20s))
        << app_->stderr_text();
    return id;
  }

  // The interface page sends its own window keys and dictation shortcut once it has read its settings, which a
  // busy machine does long after the page has loaded: a case that sets its own waits for those first, or the
  // window's would replace them.
  ::testing::AssertionResult interface_keys_sent() {
    if (!app_->wait_ready()) return ::testing::AssertionFailure() << "the interface never got ready";
    if (test::page_until(*app_, "document.getElementById('dictate')?.title.startsWith('Dictate (')", 60s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the interface never sent its dictation shortcut";
  }

  // Presses Ctrl+D in `pressed` until the window hears it as `tab`'s dictation shortcut: a page gets the shortcut a
  // moment after it is set or after the page starts. The report, if one came.
  std::optional<json> press_dictation_until_heard(const std::string& pressed, const std::string& tab) {
    auto heard = [&](const json& p) {
      return p["tab"] == tab && p["key"]["e"] == "down" && p["key"]["code"] == "KeyD" && p["key"]["ctrl"] == true;
    };
    // A press before the page holds the shortcut is not reported, so it is repeated; a busy machine may take the
    // page a long while to start.
    std::optional<json> reported;
    for (int i = 0; i < 120 && !reported; ++i) {
      if (!command("browser_test_key", {{"id", pressed}, {"accelerator", "<Control>d"}}).contains("ok")) break;
      reported = app_->wait_event_if("browser:dictation-key", heard, 1s);
    }
    return reported;
  }

  test::LoopbackSite site_{[](httplib::Server& server) {
    server.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>Start</title><p>apple pie, Apple tart</p><p>apple juice and apple"
          "</p><p style='display:none'>apple hidden</p>",
          "text/html");
    });
    server.Get("/article.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>Start</title><nav>Menu</nav><article><h1>Heading</h1><p>Body "
          "<b>text</b></p></article><input id=f value='ab\u00e9c'>",
          "text/html; charset=utf-8");
    });
    server.Get("/pick.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>Start</title><style>body{margin:0}</style><button style='position:absolute;"
          "left:100px;top:100px;width:200px;height:80px'>Pick me</button><script>window.hits = [];"
          "for (const t of ['mousedown', 'mouseup', 'click', 'keydown']) document.addEventListener(t, "
          "e => hits.push(t));</script>",
          "text/html");
    });
    server.Get("/opener.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>Start</title><body style='margin:0'><button style='display:block;"
          "width:400px;height:300px' onclick=\"window.w = window.w || window.open('/keys.html', 'pop', "
          "'width=500,height=400')\">pop</button>",
          "text/html");
    });
    server.Get("/keys.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>Keys</title><p>keys<script>window.seen = []; addEventListener("
          "'keydown', e => seen.push(e.code));</script>",
          "text/html");
    });
  }};
};

TEST_F(DataE2E, FindCountsVisibleTextAndSelects) {
  auto id = open_page();
  auto found = command("browser_find", {{"id", id}, {"query", "APPLE"}, {"backwards", false}});
  EXPECT_EQ(found["ok"], (json{{"count", 4}, {"found", true}})) << found.dump();
  auto selected = command("browser_test_page_script", {{"id", id}, {"script", "return String(getSelection())"}});
  EXPECT_EQ(selected["ok"], "apple") << selected.dump();
  // The match is marked with a highlight of its own, seen while the keyboard is in the find field (the page's own
  // scripts see it as the find left it the first time they look).
  auto marked = command("browser_test_page_script",
                        {{"id", id}, {"script", "return [...(CSS.highlights.get('q7-find') ?? [])].map(String);"}});
  EXPECT_EQ(marked["ok"], json::array({"apple"})) << marked.dump();
  EXPECT_EQ(command("browser_find", {{"id", id}, {"query", "pear"}})["ok"], (json{{"count", 0}, {"found", false}}));
  EXPECT_EQ(command("browser_find", {{"id", id}, {"query", ""}})["ok"], (json{{"count", 0}, {"found", false}}));
  EXPECT_EQ(command("browser_find", {{"id", "bt-none"}, {"query", "a"}})["err"], "no tab bt-none");

  // Agents step through the same find bar: findInPage, and a find given `backwards` or no query and no role.
  auto agent = [&](json action) { return command("browser_agent", {{"action", std::move(action)}}); };
  found = agent({{"action", "findInPage"}, {"tab", id}, {"query", "apple"}});
  EXPECT_EQ(found["ok"]["result"], (json{{"count", 4}, {"found", true}})) << found.dump();
  found = agent({{"action", "find"}, {"tab", id}, {"query", "apple"}, {"backwards", true}});
  EXPECT_EQ(found["ok"]["result"], (json{{"count", 4}, {"found", true}})) << found.dump();
  found = agent({{"action", "find"}, {"tab", id}});
  EXPECT_EQ(found["ok"]["result"], (json{{"count", 0}, {"found", false}})) << found.dump();
  selected = command("browser_test_page_script", {{"id", id}, {"script", "return String(getSelection())"}});
  EXPECT_EQ(selected["ok"], "") << "an empty find clears the selection";
}

// The user's element picker: a real click ends it on the element under the pointer and the page sees none of the
// presses; the interface's cancel and Escape end it too, and the overlay made for the pick goes with it. Each
// pick answers: the element clicked, or "cancelled". The pick's call waits for the user, so it goes to the driver
// as concurrent: the lines that act on the page meanwhile must not queue behind it.
TEST_F(DataE2E, ElementPickerEndsOnAClickACancelOrEscape) {
  auto id = open_page("/pick.html");
  auto model_op = [&](const std::string& op, int timeout_ms) {
    return command(
        "browser_test_page_call",
        {{"id", id}, {"op", "agent"}, {"args", {{"op", op}, {"args", json::object()}}}, {"timeoutMs", timeout_ms}});
  };
  auto page = [&](const std::string& script) {
    return command("browser_test_page_script", {{"id", id}, {"script", script}})["ok"];
  };
  auto overlay_shown = [&](bool shown) {
    for (int i = 0; i < 400; ++i) {
      if (page("return !!document.querySelector('q7-agent-cursor')") == shown) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  EXPECT_EQ(model_op("pickCancel", 10000)["ok"], json({{"cancelled", false}}));
  auto start_pick = [&] {
    return std::async(std::launch::async, [&] {
      json line = {
          {"win", "main"},
          {"cmd", "browser_test_page_call"},
          {"concurrent", true},
          {"args",
           {{"id", id}, {"op", "agent"}, {"args", {{"op", "pick"}, {"args", json::object()}}}, {"timeoutMs", 80000}}}};
      return app_->request(std::move(line), 90s).value_or(json{{"err", "none"}});
    });
  };

  auto pick = start_pick();
  ASSERT_TRUE(overlay_shown(true));
  ASSERT_TRUE(command("browser_test_click", {{"id", id}, {"x", 150}, {"y", 130}}).contains("ok"));
  auto picked = pick.get();
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  std::string ref = picked["ok"].value("ref", "");
  EXPECT_TRUE(ref.size() > 1 && ref[0] == 'e') << picked.dump();
  EXPECT_EQ(picked["ok"]["element"], "button \u201cPick me\u201d [" + ref + "]") << picked.dump();
  EXPECT_TRUE(overlay_shown(false));
  EXPECT_EQ(page("return hits"), json::array());
  EXPECT_EQ(model_op("pickCancel", 10000)["ok"], json({{"cancelled", false}}));

  pick = start_pick();
  ASSERT_TRUE(overlay_shown(true));
  auto cancelled = command("browser_tab_pick_cancel", {{"id", id}});
  EXPECT_TRUE(cancelled.contains("ok") && cancelled["ok"].is_null()) << cancelled.dump();
  EXPECT_EQ(pick.get()["err"], "cancelled");
  EXPECT_TRUE(overlay_shown(false));

  pick = start_pick();
  ASSERT_TRUE(overlay_shown(true));
  EXPECT_EQ(model_op("pickCancel", 10000)["ok"], json({{"cancelled", true}}));  // a pick was running: it ends
  EXPECT_EQ(pick.get()["err"], "cancelled");
  EXPECT_TRUE(overlay_shown(false));

  pick = start_pick();
  ASSERT_TRUE(overlay_shown(true));
  ASSERT_TRUE(command("browser_test_key", {{"id", id}, {"accelerator", "Escape"}}).contains("ok"));
  EXPECT_EQ(pick.get()["err"], "cancelled");
  EXPECT_TRUE(overlay_shown(false));
  EXPECT_EQ(page("return hits"), json::array());
}

TEST_F(DataE2E, BookmarkletRunsInThePage) {
  auto id = open_page();
  auto script = command("browser_bookmarks",
                        {{"op", {{"op", "add"}, {"url", "javascript:document.title='Ran%20it'"}, {"scripts", true}}}});
  ASSERT_TRUE(script.contains("ok")) << script.dump();
  auto plain = command("browser_bookmarks", {{"op", {{"op", "add"}, {"url", "example.com"}}}});
  auto ran = command("browser_bookmarklet_run", {{"tab", id}, {"id", script["ok"]["node"]["id"]}});
  EXPECT_TRUE(ran.contains("ok") && ran["ok"].is_null()) << ran.dump();
  EXPECT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == id && p["title"] == "Ran it"; }, 20s));
  EXPECT_EQ(command("browser_bookmarklet_run", {{"tab", id}, {"id", plain["ok"]["node"]["id"]}})["err"],
            "this bookmark is not a bookmarklet");
  EXPECT_EQ(command("browser_bookmarklet_run", {{"tab", id}, {"id", "bar"}})["err"], "this bookmark is gone");
}

TEST_F(DataE2E, ReaderAndDictationInThePage) {
  auto id = open_page("/article.html");
  auto read = command("browser_tab_reader", {{"id", id}});
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  EXPECT_EQ(read["ok"]["mode"], "article");
  EXPECT_EQ(read["ok"]["text"], "# Heading\n\nBody **text**") << read.dump();
  EXPECT_EQ(read["ok"]["truncated"], false);

  // The one character before the caret, never the field's text.
  auto focus =
      command("browser_test_page_script",
              {{"id", id},
               {"script", "var f = document.getElementById('f'); f.focus(); f.setSelectionRange(3, 3); return true"}});
  ASSERT_EQ(focus["ok"], true) << focus.dump();
  EXPECT_EQ(command("browser_dictation_target", {{"tab", id}})["ok"], (json{{"frame", false}, {"prev", "\u00e9"}}));
  command("browser_test_page_script", {{"id", id}, {"script", "document.activeElement.blur(); return true"}});
  EXPECT_TRUE(command("browser_dictation_target", {{"tab", id}})["ok"].is_null());

  // The shortcut is kept from the page and reaches the window; other keys stay the page's.
  ASSERT_TRUE(interface_keys_sent());
  json key = {{"kind", "key"}, {"code", "KeyD"}, {"ctrl", true}, {"alt", false}, {"shift", false}, {"meta", false}};
  ASSERT_TRUE(command("browser_dictation_key", {{"key", key}})["ok"].is_null());
  command(
      "browser_test_page_script",
      {{"id", id},
       {"script", "window.seen = []; addEventListener('keydown', function (e) { seen.push(e.code); }); return true"}});
  // Heard is not yet held: a press can be reported while an earlier one, sent before the page had the shortcut,
  // still reaches it. Pressed until one is heard that the page did not see.
  bool held = false;
  for (int i = 0; i < 60 && !held; ++i) {
    command("browser_test_page_script", {{"id", id}, {"script", "window.seen = []; return true"}});
    ASSERT_TRUE(press_dictation_until_heard(id, id)) << app_->stderr_text();
    held = command("browser_test_page_script", {{"id", id}, {"script", "return seen.indexOf('KeyD') < 0"}})["ok"] ==
           json(true);
  }
  ASSERT_TRUE(held) << "the page kept seeing the dictation shortcut";
  command("browser_test_page_script", {{"id", id}, {"script", "window.seen = []; return true"}});
  ASSERT_TRUE(command("browser_test_key", {{"id", id}, {"accelerator", "<Control>d"}}).contains("ok"));
  ASSERT_TRUE(command("browser_test_key", {{"id", id}, {"accelerator", "<Control>e"}}).contains("ok"));
  // Keys reach the page in the order pressed: once the second shows, the first would have.
  json seen;
  for (int i = 0;
       i < 200 && (seen = command("browser_test_page_script", {{"id", id}, {"script", "return seen"}}))["ok"].empty();
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(seen["ok"].empty()) << seen.dump();
  EXPECT_EQ(seen["ok"][0], "KeyE") << seen.dump();
  EXPECT_FALSE(seen.dump().find("KeyD") != std::string::npos) << seen.dump();
}

// Keys pressed in a tab's pop-up window: the dictation shortcut is kept from the pop-up's page and reported as
// the opener tab's to that tab's window; the window's own shortcuts are not caught there (a pop-up is not the
// window's page), so the pop-up's page gets them.
TEST_F(DataE2E, KeysInATabsPopupWindow) {
  auto id = open_page("/opener.html");
  ASSERT_TRUE(interface_keys_sent());
  json table = json::array();
  for (auto [code, name] : {std::pair{"KeyB", "toggle-sidebar"}, {"KeyG", "go-home"}}) {
    table.push_back({{"code", code}, {"ctrl", true}, {"alt", false}, {"shift", false}, {"meta", false}, {"k", name}});
  }
  ASSERT_TRUE(command("browser_window_keys", {{"keys", table}}).contains("ok"));
  json key = {{"kind", "key"}, {"code", "KeyD"}, {"ctrl", true}, {"alt", false}, {"shift", false}, {"meta", false}};
  ASSERT_TRUE(command("browser_dictation_key", {{"key", key}})["ok"].is_null());

  const std::string popup = id + ".popup1";
  auto popup_page = [&](const std::string& expression) {
    return command("browser_test_page_script", {{"id", id},
                                                {"script",
                                                 "return window.w && window.w.document.title === "
                                                 "'Keys' ? " +
                                                     expression + " : null"}})["ok"];
  };
  // A click that comes before the page takes input is lost, so it is repeated until the pop-up shows; the page
  // opens the pop-up once, as a second open of the same name would load its page again under the presses below.
  bool opened = false;
  for (int i = 0; i < 40 && !opened; ++i) {
    ASSERT_TRUE(command("browser_test_click", {{"id", id}, {"x", 100}, {"y", 100}}).contains("ok"));
    for (int j = 0; j < 20 && !(opened = popup_page("true") == true); ++j) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(opened) << app_->stderr_text();

  // The pop-up's page asks for the shortcut when it starts; once it holds it, a press is reported.
  auto reported = press_dictation_until_heard(popup, id);
  ASSERT_TRUE(reported) << app_->stderr_text();
  EXPECT_EQ((*reported)["win"], "main");

  ASSERT_EQ(popup_page("(window.w.seen = [], true)"), true);
  for (const char* press : {"<Control>d", "<Control>g", "<Control>e"}) {
    ASSERT_TRUE(command("browser_test_key", {{"id", popup}, {"accelerator", press}}).contains("ok")) << press;
  }
  // Keys reach the page in the order pressed: once the last shows, the others have been through the helper.
  json seen;
  for (int i = 0; i < 200 && !(seen = popup_page("window.w.seen")).dump().contains("KeyE"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, json({"KeyG", "KeyE"}));

  // The tab itself catches the window's shortcut; its report comes after anything the pop-up's press sent.
  ASSERT_TRUE(command("browser_test_key", {{"id", id}, {"accelerator", "<Control>b"}}).contains("ok"));
  auto caught = app_->wait_event_if(
      "browser:window-key", [&](const json& p) { return p["key"] == "toggle-sidebar"; }, 20s);
  ASSERT_TRUE(caught) << app_->stderr_text();
  EXPECT_EQ((*caught)["payload"], json({{"key", "toggle-sidebar"}, {"tab", id}, {"window", "main"}}));
  EXPECT_EQ((*caught)["win"], "main");
  EXPECT_FALSE(app_->wait_event_if(
      "browser:window-key", [](const json& p) { return p["key"] == "go-home"; }, 0ms));
}

}  // namespace
}  // namespace q7
