// The stage of the real q7-desktop under xvfb-run: browser pages and web apps drawn in their views, as the X
// server shows them, driven by an agent through the real `q7` client and by a person with the mouse and keyboard
// (XTEST input events, delivered like real ones).
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "cli/client_runner.h"
#include "desktop_fixture.h"
#include "support/click_watch.h"
#include "support/test_env.h"
#include "util/base64.h"
#include "util/process.h"
#include "x_display.h"

namespace q7 {
namespace {

using nlohmann::json;
using test::Rgb;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Rgb kMagenta{255, 0, 170}, kGreen{0, 204, 68}, kBlue{34, 85, 255}, kPurple{136, 0, 255}, kOrange{255, 136, 0};
const Rgb kReader{251, 248, 241};

std::string from_base64(std::string_view text) {
  std::string out;
  int bits = 0, value = 0;
  for (char c : text) {
    int digit = base64_digit(c);
    if (digit < 0) continue;
    value = (value << 6) | digit;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

// The colour at (fx, fy), fractions of the picture's width and height, of a PNG; {-1, -1, -1} when unreadable.
Rgb png_pixel(const std::string& png, double fx, double fy) {
  struct Reader {
    std::string_view rest;
  } reader{png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->rest.data(), length);
        r->rest.remove_prefix(length);
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  Rgb rgb{-1, -1, -1};
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(surface);
    const int x = int(fx * cairo_image_surface_get_width(surface)),
              y = int(fy * cairo_image_surface_get_height(surface));
    const unsigned char* at =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface) + x * 4;
    rgb = {at[2], at[1], at[0]};  // ARGB32 in native (little-endian) order
  }
  cairo_surface_destroy(surface);
  return rgb;
}

constexpr const char* kAgentPage = R"(<!doctype html><title>Agent page</title>
<body style="margin: 0; background: #ff00aa; height: 100vh">
<button id="go" style="position: absolute; left: 40px; top: 40px; width: 200px; height: 80px"
  onclick="document.title = event.isTrusted ? 'Clicked trusted' : 'Clicked'; document.body.style.background = '#00cc44'">Go</button>)";
constexpr const char* kOne = R"(<!doctype html><title>One</title>
<body style="margin: 0; background: #2255ff; height: 100vh">
<a id="next" href="/two.html" style="position: absolute; left: 30px; top: 30px; width: 240px; height: 120px;
  display: block; background: #ffcc00">Next</a>)";
constexpr const char* kTwo =
    R"(<!doctype html><title>Two</title><body style="margin: 0; background: #00cc44; height: 100vh">)";
// A page that asks to show notifications when its button is pressed, and says so once it may.
constexpr const char* kAsk =
    R"HTML(<!doctype html><title>Ask</title><body style="margin: 0; background: #2255ff; height: 100vh">
<button style="position: absolute; left: 30px; top: 30px; width: 240px; height: 120px"
  onclick="Notification.requestPermission().then((p) => { document.title = p === 'granted' ? 'Granted' : 'Asked'; })">Ask</button>)HTML";
// A download the page starts on its own, long after anyone touched it: it waits for the person's "keep".
constexpr const char* kLater = R"(<!doctype html><title>Later</title><body style="background: #eeeeee">
<script>setTimeout(() => { location.href = "/report.bin"; }, 11500);</script>)";
constexpr const char* kArticle = R"(<!doctype html><title>Article</title>
<body style="margin: 0; background: #ff8800; height: 100vh"><article><h1>Heading</h1>
<p>The first paragraph, with <a href="/two.html">a link onwards</a>.</p></article>)";
// A tab with a title as long as real sites give theirs.
constexpr const char* kLong = R"(<!doctype html><title>A page whose title is as long as the titles of real sites</title>
<body style="margin: 0; background: #ff8800; height: 100vh">)";
// A page that keeps the first Ctrl+Shift+P for itself and lets the others pass.
constexpr const char* kKeys = R"HTML(<!doctype html><title>Keys</title>
<body style="margin: 0; background: #ff8800; height: 100vh"><script>
let kept = 0;
addEventListener("keydown", (e) => {
  if (!e.ctrlKey || !e.shiftKey || e.code !== "KeyP" || kept++ > 0) return;
  e.preventDefault();
  document.title = "Kept";
});
</script>)HTML";
// A word on a white page at a known place, for the find bar's mark.
constexpr const char* kWord = R"(<!doctype html><title>Word</title><body style="margin: 0; background: #ffffff">
<p style="position: absolute; left: 20px; top: 20px; margin: 0; font: 80px monospace; color: #000">apple</p>)";
constexpr const char* kApp =
    R"(<!doctype html><title>App</title><body style="margin: 0; background: #8800ff; height: 100vh">)";

class StageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    control_ = dir_ / "control";
    fs::create_directories(control_);
    fs::permissions(control_, fs::perms::owner_all, fs::perm_options::replace);
    test::write_text(control_ / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
    env_ = test::private_desktop_env();
    env_.emplace_back("Q7_CONTROL_DIR", control_.string());
    env_.emplace_back("Q7_TEST_HOOKS", "1");
    app_.emplace(std::vector<std::string>{}, env_);
    ASSERT_TRUE(app_->wait_ready(std::chrono::seconds(120)))
        << "the interface never got ready: " << app_->stderr_text();
    for (int i = 0; i < 600 && !fs::exists(control_ / "endpoint.json"); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(control_ / "endpoint.json")) << "no control endpoint: " << app_->stderr_text();
    x_ = test::XDisplay::of_process_group(app_->process_group());
    ASSERT_TRUE(x_.has_value()) << "the X display of q7-desktop cannot be opened";
  }
  // The display goes with the desktop's X server: let go of it first.
  void TearDown() override {
    x_.reset();
    app_.reset();
  }

  json q7(std::vector<std::string> words) {
    words.insert(words.begin(), "--json");
    auto ran = cli::test::run_q7(words, env_);
    auto parsed = json::parse(ran.out, nullptr, false);
    if (ran.code != 0 || parsed.is_discarded()) return json{{"failed", ran.code}, {"out", ran.out}, {"err", ran.err}};
    return parsed;
  }
  json command(const std::string& cmd, json args) {
    auto answer = app_->request({{"win", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
    return answer.value_or(json{{"err", "no answer"}});
  }
  json page(const std::string& body) {
    auto answer = app_->eval(body);
    return answer ? answer->value("ok", json(answer->dump())) : json("no answer");
  }

  // The centre of an element of the interface, in screen pixels (the window's place plus the page's box).
  std::pair<int, int> center(const std::string& selector, int dx = -1, int dy = -1) {
    auto box = page(R"(
      const call = (op) => window.__q7.invoke("plugin:window|" + op, {});
      const [at, view] = await Promise.all([call("inner_position"), window.__q7.invoke("plugin:webview|webview_position", {})]);
      const node = document.querySelector()" +
                    json(selector).dump() + R"();
      if (!node) return null;
      const r = node.getBoundingClientRect();
      return { x: at.x + view.x + r.left, y: at.y + view.y + r.top, w: r.width, h: r.height, at, view };)");

    if (!box.is_object()) return {-1, -1};
    double x = box["x"].get<double>() + (dx < 0 ? box["w"].get<double>() / 2 : dx);
    double y = box["y"].get<double>() + (dy < 0 ? box["h"].get<double>() / 2 : dy);
    return {int(x), int(y)};
  }
  // Presses and releases the mouse over `selector` once it is drawn (a menu or panel that the last click opened may
  // still be on its way), at (dx, dy) inside it or at its centre: for a web page's box, whose clicks the interface
  // never sees, and for a list that the window system's menu answers.
  void press(const std::string& selector, int dx = -1, int dy = -1) {
    const std::string shown = "const n = document.querySelector(" + json(selector).dump() +
                              "); if (!n) return false; const r = n.getBoundingClientRect(); "
                              "return r.width > 0 && r.height > 0;";
    page_becomes(shown, true, 10s);
    auto [x, y] = center(selector, dx, dy);
    ASSERT_GE(x, 0) << "no " << selector << " in the window";
    x_->click(x, y);
  }
  // Clicks an element of the interface until it has seen the click: a panel redrawn or moved between the button's
  // press and its release (a tab's late state, room made for a panel, on a busy machine) takes no click, and a
  // person would simply click again. A click the page saw is never repeated.
  void click(const std::string& selector) {
    page(test::arm_click_watch(selector));
    for (int attempt = 0; attempt < 3; ++attempt) {
      press(selector);
      if (page_becomes(test::kClickWasSeen, true, 5s) == json(true)) return;
    }
    ADD_FAILURE() << selector << " never took a click";
  }
  // Waits until the screen at the centre of `selector` shows `colour`; the colour last seen.
  Rgb screen_becomes(const std::string& selector, const Rgb& colour, std::chrono::seconds limit = 30s) {
    Rgb seen;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto [x, y] = center(selector);
      if (x >= 0 && (seen = x_->pixel(x, y)).near(colour)) return seen;
      std::this_thread::sleep_for(150ms);
    }
    auto [x, y] = center(selector);
    std::cerr << "screen at " << selector << " (" << x << ", " << y << ") is " << seen.text() << "\n";
    return seen;
  }
  // Waits until the screen at `selector` is no longer `colour` (the window may still show the last frame drawn
  // before a switch), then watches that it stays so for `hold`.
  bool screen_leaves(const std::string& selector, const Rgb& colour, std::chrono::milliseconds hold = 1500ms,
                     std::chrono::seconds limit = 30s) {
    auto seen_at = [&] {
      auto [x, y] = center(selector);
      return x >= 0 ? std::optional<Rgb>(x_->pixel(x, y)) : std::nullopt;
    };
    auto end = std::chrono::steady_clock::now() + limit;
    for (auto seen = seen_at(); !seen || seen->near(colour); seen = seen_at()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(150ms);
    }
    for (auto until = std::chrono::steady_clock::now() + hold; std::chrono::steady_clock::now() < until;) {
      if (auto seen = seen_at(); seen && seen->near(colour)) return false;
      std::this_thread::sleep_for(150ms);
    }
    return true;
  }
  // Waits until the page answers `value` for `body`.
  json page_becomes(const std::string& body, const json& value, std::chrono::seconds limit = 30s) {
    json now;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if ((now = page(body)) == value) return now;
      std::this_thread::sleep_for(150ms);
    }
    return now;
  }
  json tab_of(const std::string& id) {
    json state = command("browser_state", json::object());
    for (const auto& tab : state["ok"]["tabs"]) {
      if (tab["id"] == id) return tab;
    }
    return json();
  }
  // Waits until `selector` holds `text`; the text last seen (null: no such element).
  json text_becomes(const std::string& selector, const std::string& text, std::chrono::seconds limit = 30s) {
    auto query = "return document.querySelector(" + json(selector).dump() + ")?.textContent.trim() ?? null;";
    return page_becomes(query, text, limit);
  }
  // The tab the Browser view shows ("" when none).
  std::string active_tab() {
    return page("return document.querySelector('.view-browser .browser-tabs li.active')?.dataset.tab ?? '';");
  }
  // Whether what is on screen at `selector` is something else than the page colour `page_colour`.
  bool seen_over(const std::string& selector, const Rgb& page_colour) {
    auto [x, y] = center(selector);
    for (int i = 0; i < 50 && x >= 0; ++i) {
      if (!x_->pixel(x, y).near(page_colour, 60)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Waits until the tab has not been loading for a moment (a reload changes the toolbar, and what lies below it).
  void settle(const std::string& id) {
    for (int settled = 0, i = 0; settled < 4 && i < 200; ++i) {
      settled = tab_of(id).value("loading", true) ? 0 : settled + 1;
      std::this_thread::sleep_for(150ms);
    }
  }
  std::string title_becomes(const std::string& id, const std::string& title, std::chrono::seconds limit = 30s) {
    std::string now;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto tab = tab_of(id);
      if ((now = tab.is_object() ? tab.value("title", "") : "") == title) return now;
      std::this_thread::sleep_for(150ms);
    }
    return now;
  }

  // The screen as a picture, for a person to look at: into Q7_TEST_SHOTS, when it names a folder.
  void shot(const std::string& name) {
    if (auto folder = env_value("Q7_TEST_SHOTS"); folder && !folder->empty()) {
      EXPECT_TRUE(x_->save_screen((fs::path(*folder) / (name + ".ppm")).string()));
    }
  }
  // Starts the desktop again on the same folders, with `args` on its command line.
  void restart(std::vector<std::string> args) {
    x_.reset();
    app_.reset();
    app_.emplace(std::move(args), env_);
    ASSERT_TRUE(app_->wait_ready(std::chrono::seconds(120))) << app_->stderr_text();
    x_ = test::XDisplay::of_process_group(app_->process_group());
    ASSERT_TRUE(x_.has_value());
  }
  // The views of the stage as "id:app", in pane order.
  json view_ids() {
    json ids = json::array();
    for (const auto& v : q7({"stage.views"})) ids.push_back(v.value("id", "") + ":" + v.value("app", ""));
    return ids;
  }

  test::TempDir dir_;
  fs::path control_;
  std::vector<std::pair<std::string, std::string>> env_;
  test::LoopbackSite site_{[](httplib::Server& server) {
    auto html = [&server](const char* path, const char* body) {
      server.Get(path, [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html"); });
    };
    html("/agent.html", kAgentPage);
    html("/one.html", kOne);
    html("/two.html", kTwo);
    html("/later.html", kLater);
    html("/ask.html", kAsk);
    html("/app.html", kApp);
    html("/article.html", kArticle);
    html("/long.html", kLong);
    html("/keys.html", kKeys);
    html("/word.html", kWord);
    server.Get("/report.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"report.bin\"");
      res.set_content("q7 report\n", "application/octet-stream");
    });
  }};
  std::optional<test::DesktopProcess> app_;
  std::optional<test::XDisplay> x_;
};

TEST_F(StageE2E, AnAgentsTabIsDrawnOnceSelectedAndTakesTrustedClicks) {
  auto opened = q7({"browser.open", "url=" + site_.url("/agent.html")});
  std::string tab = opened.value("tab", "");
  ASSERT_FALSE(tab.empty()) << opened.dump() << app_->stderr_text();
  // Opened by an agent, the tab is listed but not drawn: the person's screen stays as it was.
  auto refused = q7({"browser.screenshot", "tab=" + tab});
  EXPECT_NE(refused.value("err", "").find("this tab is not drawn"), std::string::npos) << refused.dump();

  auto selected = q7({"browser.select", "tab=" + tab});
  ASSERT_EQ(selected.value("changed", false), true) << selected.dump();
  EXPECT_EQ(q7({"browser.select", "tab=" + tab}).value("changed", true), false);
  auto views = q7({"stage.views"});
  ASSERT_TRUE(views.is_array()) << views.dump();
  bool browser_visible = false;
  for (const auto& v : views) browser_visible |= v["app"] == "browser" && v["visible"] == true;
  EXPECT_TRUE(browser_visible) << views.dump();

  const std::string box = ".view-browser .browser-page";
  EXPECT_TRUE(screen_becomes(box, kMagenta).near(kMagenta)) << "the page is not drawn in the Browser view";
  auto picture = q7({"browser.screenshot", "tab=" + tab});
  EXPECT_EQ(picture["result"].value("mimeType", ""), "image/png") << picture.dump().substr(0, 400);
  EXPECT_EQ(picture["result"].value("data", "").rfind("iVBORw0KGgo", 0), 0u) << picture.dump().substr(0, 400);

  auto clicked = q7({"browser.click", "tab=" + tab, "selector=#go", "input=native"});
  EXPECT_EQ(clicked["result"].value("input", ""), "native") << clicked.dump();
  EXPECT_EQ(title_becomes(tab, "Clicked trusted"), "Clicked trusted")
      << command("browser_state", json::object()).dump();
  EXPECT_TRUE(screen_becomes(box, kGreen).near(kGreen));

  // The window's picture is what the person sees: the tab's page over the interface included.
  auto where = page("const r = document.querySelector(" + json(box).dump() +
                    ").getBoundingClientRect(); return [(r.left + r.width / 2) / innerWidth, "
                    "(r.top + r.height / 2) / innerHeight];");
  ASSERT_TRUE(where.is_array()) << where.dump();
  auto shot = q7({"app.screenshot"});
  const std::string png = from_base64(shot.is_object() ? shot.value("data", "") : "");
  EXPECT_TRUE(png_pixel(png, where[0].get<double>(), where[1].get<double>()).near(kGreen))
      << "app.screenshot shows " << png_pixel(png, where[0].get<double>(), where[1].get<double>()).text()
      << " where the page is: " << shot.dump().substr(0, 300);

  // Interface content above the stage hides the page: the dialog is what the person sees there.
  page(
      "const d = document.createElement('dialog'); d.id = 'probe'; d.style.inset = '0'; d.style.width = '90vw';"
      "d.style.height = '90vh'; d.style.background = '#ffffff'; document.body.append(d); d.showModal(); return 1;");
  EXPECT_TRUE(screen_becomes(box, Rgb{255, 255, 255}).near(Rgb{255, 255, 255})) << "the page lies over a dialog";
  page("document.getElementById('probe').close(); return 1;");
  EXPECT_TRUE(screen_becomes(box, kGreen).near(kGreen)) << "the page did not come back after the dialog";

  // Another view in the pane takes the screen; the page goes with it.
  auto terminal = q7({"stage.open", "app=terminal"});
  EXPECT_EQ(terminal.value("changed", false), true) << terminal.dump();
  EXPECT_TRUE(screen_leaves(".view-terminal", kGreen)) << "the page stays over the terminal";
  EXPECT_EQ(q7({"stage.open", "app=browser"}).value("changed", false), true);
  EXPECT_TRUE(screen_becomes(box, kGreen).near(kGreen));
}

// A tab of a profile the user keeps to themselves, on screen however it got there: an agent can neither bring it
// to the front, read its title in the window's lists, nor see it in a picture of the window.
TEST_F(StageE2E, APageOfAProfileTheUserDoesNotShareIsNeitherShownPicturedNorNamedToAnAgent) {
  auto added = q7({"browser.profileAdd", "name=Private"});
  const std::string profile = added.value("result", added).value("id", "");
  ASSERT_FALSE(profile.empty()) << added.dump();
  auto opened = q7({"browser.open", "url=" + site_.url("/one.html"),
                    "session=" + json{{"kind", "profile"}, {"id", profile}}.dump()});
  const std::string tab = opened.value("tab", "");
  ASSERT_FALSE(tab.empty()) << opened.dump();
  ASSERT_EQ(q7({"browser.select", "tab=" + tab}).value("changed", false), true);
  const std::string box = ".view-browser .browser-page";
  ASSERT_TRUE(screen_becomes(box, kBlue).near(kBlue)) << "the page is not drawn";
  ASSERT_EQ(title_becomes(tab, "One"), "One");
  auto kept = command("settings_set", {{"key", "browser.notSharedWithAgents"}, {"value", json::array({profile})}});
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();

  // The window's lists name the view, not the page.
  for (const char* list : {"stage.views", "state.snapshot"}) {
    auto answer = q7({list});
    EXPECT_EQ(answer.dump().find("One"), std::string::npos) << list << ": " << answer.dump();
    EXPECT_NE(answer.dump().find("a tab the user does not share"), std::string::npos) << list << ": " << answer.dump();
  }
  // An agent's picture paints the view over, the page and the address above it alike.
  auto where = [&](const std::string& selector) {
    return page("const r = document.querySelector(" + json(selector).dump() +
                ").getBoundingClientRect(); return [(r.left + r.width / 2) / innerWidth, "
                "(r.top + r.height / 2) / innerHeight];");
  };
  const Rgb grey{128, 128, 128};
  auto shot = q7({"app.screenshot"});
  const std::string png = from_base64(shot.value("result", shot).value("data", ""));
  for (const std::string& selector : {box, std::string(".view-browser .browser-toolbar")}) {
    auto at = where(selector);
    ASSERT_TRUE(at.is_array()) << selector << ": " << at.dump();
    Rgb seen = png_pixel(png, at[0].get<double>(), at[1].get<double>());
    EXPECT_TRUE(seen.near(grey)) << selector << " shows " << seen.text()
                                 << " in app.screenshot: " << shot.dump().substr(0, 300);
  }

  // Another page in front: the private one is not brought back by an agent, on either road.
  auto other = q7({"browser.open", "url=" + site_.url("/two.html")});
  ASSERT_EQ(q7({"browser.select", "tab=" + other.value("tab", "")}).value("changed", false), true);
  ASSERT_TRUE(screen_becomes(box, kGreen).near(kGreen));
  for (const auto& words : {std::vector<std::string>{"stage.open", "app=browser", "tabId=" + tab},
                            std::vector<std::string>{"browser.select", "tab=" + tab}}) {
    auto refused = q7(words);
    EXPECT_TRUE(refused.contains("failed")) << words[0] << ": " << refused.dump();
    EXPECT_NE(refused.dump().find("does not share"), std::string::npos) << words[0] << ": " << refused.dump();
  }
  EXPECT_EQ(active_tab(), other.value("tab", ""));
  EXPECT_TRUE(screen_becomes(box, kGreen).near(kGreen)) << "an agent brought the private page to the front";
}

TEST_F(StageE2E, APersonBrowsesWithTheMouseAndKeyboard) {
  // The Browser view from the pane's button, a new tab, an address typed and entered.
  click("#stage .pane[data-pane=left] button[data-open=browser]");
  ASSERT_EQ(page_becomes("return !!document.querySelector('.view-browser:not([hidden]) .browser-empty:not([hidden])');",
                         true),
            true);
  click(".view-browser .browser-empty button");
  ASSERT_EQ(page_becomes("return document.activeElement?.name ?? null;", "address"), "address");
  std::string one = "127.0.0.1:" + std::to_string(site_.port()) + "/one.html";
  x_->type(one);
  x_->key("Return");
  const std::string box = ".view-browser .browser-page";
  EXPECT_TRUE(screen_becomes(box, kBlue).near(kBlue)) << "the typed address is not shown";
  std::string tab = page("return document.querySelector('.view-browser .browser-tabs li.active')?.dataset.tab ?? '';");
  ASSERT_EQ(title_becomes(tab, "One"), "One");

  // The link in the page, then back.
  press(box, 150, 90);
  EXPECT_EQ(title_becomes(tab, "Two"), "Two");
  EXPECT_TRUE(screen_becomes(box, kGreen).near(kGreen));
  ASSERT_EQ(page_becomes("return document.querySelector('.view-browser button[aria-label=Back]').disabled;", false),
            false);
  click(".view-browser button[aria-label=Back]");
  EXPECT_EQ(title_becomes(tab, "One"), "One");
  EXPECT_TRUE(screen_becomes(box, kBlue).near(kBlue));

  // A bookmark from the star, shown on the bookmarks bar.
  click(".view-browser button.star");
  EXPECT_EQ(
      page_becomes("return document.querySelector('.view-browser .bookmarks-bar button')?.textContent ?? null;", "One"),
      "One");
  auto tree = command("browser_bookmarks", {{"op", {{"op", "get"}}}});
  EXPECT_NE(tree.dump().find(site_.url("/one.html")), std::string::npos) << tree.dump();

  // A site's question sits above its page, which makes room for it; the person allows it.
  click(".view-browser input.address");
  x_->type("127.0.0.1:" + std::to_string(site_.port()) + "/ask.html");
  x_->key("Return");
  EXPECT_EQ(title_becomes(tab, "Ask"), "Ask");
  EXPECT_TRUE(screen_becomes(box, kBlue).near(kBlue));
  press(box, 150, 90);
  ASSERT_EQ(page_becomes("return !!document.querySelector('.view-browser .question[data-question=permission]');", true),
            true);
  // The question is seen where it is, not hidden under the page.
  auto [qx, qy] = center(".view-browser .question[data-question=permission]");
  bool question_seen = false;
  for (int i = 0; i < 100 && !(question_seen = !x_->pixel(qx, qy).near(kBlue, 60)); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(question_seen) << "the page lies over the question: " << x_->pixel(qx, qy).text();
  EXPECT_TRUE(screen_becomes(box, kBlue).near(kBlue));
  click(".view-browser .question[data-question=permission] button:not(.deny)");
  // The browser reloads the page; asked again, it hears the stored answer.
  EXPECT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == tab && p["loading"] == false; }, 30s));
  EXPECT_EQ(title_becomes(tab, "Ask"), "Ask");
  press(box, 150, 90);
  EXPECT_EQ(title_becomes(tab, "Granted"), "Granted");
  EXPECT_EQ(page("return document.querySelectorAll('.view-browser .question').length;"), 0);

  // A download the page starts by itself waits for the person, who keeps it from the downloads panel.
  click(".view-browser input.address");
  x_->type("127.0.0.1:" + std::to_string(site_.port()) + "/later.html");
  x_->key("Return");
  EXPECT_EQ(title_becomes(tab, "Later"), "Later");
  ASSERT_EQ(page_becomes(
                "return !!document.querySelector('.view-browser .download[data-state=confirm] button.download-keep');",
                true, 60s),
            true)
      << command("browser_downloads", json::object()).dump();
  click(".view-browser .download[data-state=confirm] button.download-keep");
  json done;
  for (int i = 0; i < 200; ++i) {
    done = command("browser_downloads", json::object())["ok"];
    if (done.size() == 1 && done[0]["state"] == "done") break;
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_EQ(done.size(), 1u) << done.dump();
  EXPECT_EQ(done[0]["state"], "done") << done.dump();
  EXPECT_EQ(test::read_text(done[0]["path"].get<std::string>()), "q7 report\n");
}

// A page that keeps a window key once, pressed twice: the window hears only the press the page let pass.
TEST_F(StageE2E, APageKeepsAWindowKeyItHandlesAndLeavesTheOthersToTheWindow) {
  page(
      "window.__winKeys = []; window.__q7.listen('browser:window-key', (p) => window.__winKeys.push(p.key));"
      " return true;");
  click("#stage .pane[data-pane=left] button[data-open=browser]");
  ASSERT_EQ(page_becomes("return !!document.querySelector('.view-browser:not([hidden]) .browser-empty:not([hidden])');",
                         true),
            true);
  click(".view-browser .browser-empty button");
  ASSERT_EQ(page_becomes("return document.activeElement?.name ?? null;", "address"), "address");
  x_->type("127.0.0.1:" + std::to_string(site_.port()) + "/keys.html");
  x_->key("Return");
  const std::string box = ".view-browser .browser-page";
  ASSERT_TRUE(screen_becomes(box, kOrange).near(kOrange)) << "the page is not shown";
  const std::string tab = active_tab();
  ASSERT_EQ(title_becomes(tab, "Keys"), "Keys");

  // With the keyboard in the page, the page has the palette's key first and keeps it once.
  press(box, 120, 120);
  x_->key("ctrl+shift+p");
  EXPECT_EQ(title_becomes(tab, "Kept"), "Kept");
  x_->key("ctrl+shift+p");
  EXPECT_EQ(page_becomes("return document.activeElement?.classList.contains('palette-field') ?? false;", true), true)
      << "the key the page let pass did not open the palette";
  EXPECT_EQ(page("return window.__winKeys;"), json::array({"commandPalette"})) << "the kept key reached the window";
  EXPECT_EQ(page_becomes("return document.querySelector('#stage').classList.contains('covered');", true), true)
      << "the page was not hidden under the palette";
  x_->key("Escape");
  EXPECT_EQ(page_becomes("return document.querySelector('#palette')?.hidden ?? null;", true), true);
}

// Side by side with another view, the browser's own tab strip still switches tabs at a click, also when the tabs'
// titles are more than the half-wide strip can show at once.
TEST_F(StageE2E, APersonSwitchesBrowserTabsInTheSplitView) {
  auto one = q7({"browser.open", "url=" + site_.url("/one.html")}).value("tab", "");
  auto two = q7({"browser.open", "url=" + site_.url("/two.html")}).value("tab", "");
  ASSERT_FALSE(one.empty() || two.empty()) << app_->stderr_text();
  std::vector<std::string> long_tabs;
  for (int i = 0; i < 4; ++i)
    long_tabs.push_back(q7({"browser.open", "url=" + site_.url("/long.html")}).value("tab", ""));
  ASSERT_EQ(q7({"browser.select", "tab=" + two}).value("changed", false), true);
  ASSERT_EQ(q7({"stage.open", "app=terminal"}).value("changed", false), true);
  ASSERT_EQ(q7({"stage.open", "app=browser"}).value("changed", false), true);
  ASSERT_EQ(q7({"view.split"}).value("panes", 0), 2);
  const std::string box = ".view-browser .browser-page";
  ASSERT_TRUE(screen_becomes(box, kGreen).near(kGreen)) << "the second tab is not drawn in the split view";
  // The pane's own strip: another view takes the pane, and a click on the browser's entry brings it back.
  const std::string pane =
      page("return document.querySelector('.view-browser')?.closest('.pane')?.dataset.pane ?? '';");
  ASSERT_FALSE(pane.empty());
  ASSERT_EQ(q7({"stage.open", "app=editor", "pane=" + pane}).value("changed", false), true);
  EXPECT_FALSE(screen_becomes(".pane[data-pane=" + pane + "] .pane-body", kGreen, 3s).near(kGreen));
  click(".pane[data-pane=" + pane + "] .view-tabs li[data-app=browser] button.link");
  EXPECT_TRUE(screen_becomes(box, kGreen).near(kGreen)) << "a click on the pane's Browser entry did not show it";
  for (const auto& [tab, colour] : {std::pair{one, kBlue}, std::pair{long_tabs[0], kOrange}, std::pair{two, kGreen}}) {
    click(".view-browser .browser-tabs li[data-tab='" + tab + "'] button.tab");
    EXPECT_EQ(
        page_becomes("return document.querySelector('.view-browser .browser-tabs li.active')?.dataset.tab ?? '';", tab),
        tab)
        << "a click on the tab did not switch to it";
    EXPECT_TRUE(screen_becomes(box, colour).near(colour)) << "the page shown is not the tab clicked";
  }
}

// A page hidden behind another view and shown again by a split takes its new, narrower box, not the whole width
// it had before (where it lay over the other pane and took its clicks).
TEST_F(StageE2E, APageShownAgainByASplitKeepsToItsPane) {
  auto two = q7({"browser.open", "url=" + site_.url("/two.html")}).value("tab", "");
  ASSERT_FALSE(two.empty()) << app_->stderr_text();
  ASSERT_EQ(q7({"browser.select", "tab=" + two}).value("changed", false), true);
  const std::string box = ".view-browser .browser-page";
  ASSERT_TRUE(screen_becomes(box, kGreen).near(kGreen)) << "the tab is not drawn";
  ASSERT_EQ(q7({"stage.open", "app=terminal"}).value("changed", false), true);
  ASSERT_EQ(q7({"view.split"}).value("panes", 0), 2);
  ASSERT_TRUE(screen_becomes(box, kGreen).near(kGreen)) << "the tab is not drawn in the split view";
  ASSERT_EQ(page("const body = document.querySelector('.pane .view-terminal:not([hidden])')?.closest('.pane')"
                 "?.querySelector('.pane-body'); if (!body) return false; body.dataset.other = '1'; return true;"),
            true);
  for (int dx : {10, 60}) {
    auto [x, y] = center("[data-other]", dx);
    bool clear = false;
    for (int i = 0; i < 50 && !(clear = !x_->pixel(x, y).near(kGreen)); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(clear) << "the page lies over the other pane at " << x << ", " << y;
  }
}

TEST_F(StageE2E, TheStageAndItsTabsComeBackAfterARestart) {
  auto opened = q7({"browser.open", "url=" + site_.url("/agent.html")});
  std::string tab = opened.value("tab", "");
  ASSERT_FALSE(tab.empty()) << opened.dump();
  ASSERT_EQ(q7({"browser.select", "tab=" + tab}).value("changed", false), true);
  auto split = q7({"view.split"});
  ASSERT_EQ(split, json({{"changed", true}, {"panes", 2}}));
  // Kept in the workspace's layouts a moment after the change: the split too, not only the tab shown before it.
  json kept;
  const auto has_split = [&] {
    const std::string text = kept.dump();
    return text.find(tab) != std::string::npos && text.find(R"("id":"right")") != std::string::npos;
  };
  for (int i = 0; i < 200 && !has_split(); ++i) {
    kept = command("ws_load", json::object());
    if (!has_split()) std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(has_split()) << kept.dump();

  x_.reset();
  app_.reset();
  app_.emplace(std::vector<std::string>{}, env_);
  ASSERT_TRUE(app_->wait_ready(std::chrono::seconds(120))) << app_->stderr_text();
  x_ = test::XDisplay::of_process_group(app_->process_group());
  ASSERT_TRUE(x_.has_value());
  EXPECT_EQ(page_becomes("return [...document.querySelectorAll('#stage .pane')].map((p) => p.dataset.pane + ':' +"
                         " [...p.querySelectorAll('.view-tabs li')].map((li) => li.dataset.app).join(','));",
                         json::array({"left:terminal", "right:browser"})),
            json::array({"left:terminal", "right:browser"}));
  // The tab is back under its own id, asleep until the view shows it, and drawn again.
  EXPECT_TRUE(screen_becomes(".view-browser .browser-page", kMagenta, 60s).near(kMagenta))
      << command("browser_state", json::object()).dump();
  EXPECT_EQ(title_becomes(tab, "Agent page"), "Agent page");
}

// A link handed to q7 as it starts (`q7-desktop <address>`, a link clicked while q7 is closed) on a restored layout
// of five views: its page opens in a new tab of the Browser view, which comes to the front; every other view
// stays what it was, and the tab the last session had stays in the strip.
TEST_F(StageE2E, ALaunchWithAnAddressShowsItsPageAndKeepsEveryRestoredView) {
  std::string old = q7({"browser.open", "url=" + site_.url("/agent.html")}).value("tab", "");
  ASSERT_FALSE(old.empty()) << app_->stderr_text();
  ASSERT_EQ(q7({"browser.select", "tab=" + old}).value("changed", false), true);
  for (const char* app : {"editor", "git", "pulls", "terminal"}) {
    ASSERT_EQ(q7({"stage.open", std::string("app=") + app}).value("changed", false), true) << app;
  }
  const json before = view_ids();
  ASSERT_EQ(before.size(), 5u) << before.dump();
  const std::string terminals = before[0].get<std::string>().substr(0, before[0].get<std::string>().find(':'));
  ASSERT_EQ(before[0], terminals + ":terminal") << before.dump();
  // Kept with the Terminals view in front, as at a quit.
  json kept;
  const auto is_kept = [&] {
    const std::string text = kept.dump();
    return text.find(old) != std::string::npos && text.find(R"("app":"pulls")") != std::string::npos &&
           text.find(R"("focused":")" + terminals + R"(")") != std::string::npos;
  };
  for (int i = 0; i < 200 && !is_kept(); ++i) {
    kept = command("ws_load", json::object());
    if (!is_kept()) std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(is_kept()) << kept.dump();

  restart({site_.url("/one.html")});
  const std::string box = ".view-browser .browser-page";
  EXPECT_TRUE(screen_becomes(box, kBlue, 60s).near(kBlue))
      << "the launch's page is not in front: " << q7({"stage.views"}).dump();
  EXPECT_EQ(view_ids(), before) << "a view of the last session changed";
  json visible;
  for (const auto& v : q7({"stage.views"})) {
    if (v.value("visible", false)) visible.push_back(v.value("app", ""));
    if (v.value("id", "") == terminals) {
      EXPECT_EQ(v.value("title", ""), "Terminals") << v.dump();
    }
  }
  EXPECT_EQ(visible, json::array({"browser"}));
  const std::string strip =
      "return [...document.querySelectorAll('.view-browser .browser-tabs li')].map((li) => li.dataset.tab);";
  json tabs;
  for (int i = 0; i < 100 && (tabs = page(strip)).size() < 2; ++i) std::this_thread::sleep_for(150ms);
  ASSERT_EQ(tabs.size(), 2u) << tabs.dump();
  EXPECT_EQ(tabs[0], old) << "the last session's tab is gone";
  EXPECT_EQ(active_tab(), tabs[1].get<std::string>());
  // The Terminals view is still the terminals' own.
  click(".pane .view-tabs li[data-app=terminal] button.link");
  EXPECT_EQ(page_becomes("return !!document.querySelector('.view-terminal:not([hidden]) .term-host');", true), true);
}

// Another workspace's stage shows none of this one's pages: the page on screen leaves with its workspace, and
// nothing of it takes a click in the next one.
TEST_F(StageE2E, APageStaysWithItsWorkspaceWhenThePersonSwitches) {
  std::string tab = q7({"browser.open", "url=" + site_.url("/agent.html")}).value("tab", "");
  ASSERT_FALSE(tab.empty()) << app_->stderr_text();
  ASSERT_EQ(q7({"browser.select", "tab=" + tab}).value("changed", false), true);
  const std::string box = ".view-browser .browser-page";
  ASSERT_TRUE(screen_becomes(box, kMagenta).near(kMagenta));
  auto [px, py] = center(box);
  const std::string first = page("return document.getElementById('workspace-select')?.value ?? '';");
  ASSERT_FALSE(first.empty());

  click("#workspace-name");
  x_->type("Second desk");
  x_->key("Return");
  ASSERT_EQ(page_becomes("const s = document.getElementById('workspace-select'); return document.documentElement"
                         ".dataset.ready === '1' && !!s && s.value !== " +
                             json(first).dump() + " && s.selectedOptions[0]?.textContent === 'Second desk';",
                         true, 60s),
            true)
      << app_->stderr_text();
  // Where the page was, the new workspace's stage is seen, for good.
  bool gone = true;
  for (int i = 0; i < 20 && gone; ++i, std::this_thread::sleep_for(100ms)) gone = !x_->pixel(px, py).near(kMagenta);
  EXPECT_TRUE(gone) << "the last workspace's page lies over the new stage at " << px << ", " << py;
  shot("workspace-switch");
  // A click there is the new stage's: no Browser view opens and the tab stays where it was.
  x_->click(px, py);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(page("return document.querySelectorAll('.view-browser').length;"), 0) << view_ids().dump();
  EXPECT_FALSE(x_->pixel(px, py).near(kMagenta)) << "the click brought the page back";

  // Back in the first workspace, its page is shown again.
  ASSERT_EQ(page("const s = document.getElementById('workspace-select'); s.value = " + json(first).dump() +
                 "; s.dispatchEvent(new Event('change')); return true;"),
            true);
  EXPECT_TRUE(screen_becomes(box, kMagenta, 60s).near(kMagenta)) << "the first workspace's page did not come back";
}

// A terminal an agent opens (at 120×32) and the Terminals view shows at once fills its pane, and its program is
// told the size it is drawn at: the rows and columns on screen are `stty size`.
TEST_F(StageE2E, AnAgentsTerminalFillsItsPaneAndItsProgramKnowsTheSize) {
  const fs::path root = dir_.path() / "proj";
  fs::create_directories(root);
  ASSERT_FALSE(q7({"project.open", "path=" + root.string()}).contains("failed"));
  ASSERT_EQ(q7({"stage.open", "app=terminal"}).is_object(), true);
  auto made = q7({"terminal.create", "root=" + root.string()});
  const std::string id = made.value("id", "");
  ASSERT_FALSE(id.empty()) << made.dump();
  const std::string shown = "document.querySelector('.view-terminal:not([hidden]) .terminal[data-id=\"" + id + "\"]')";
  // Drawn and fitted: as many rows on screen as the terminal has, as wide as the pane but for its padding, its
  // scroll bar and less than a cell, and no wider (the view takes the pane's size once the core has taken it).
  const std::string fitted =
      "const n = " + shown +
      "; if (!n || n.hidden) return null; const rows = n.querySelectorAll('.xterm-rows > div').length;"
      " const screen = n.querySelector('.xterm-screen')?.getBoundingClientRect();"
      " const host = n.closest('.term-host').getBoundingClientRect(); const cols = Number(n.dataset.cols);"
      " return rows === Number(n.dataset.rows) && screen && screen.width <= host.width"
      " && host.width - screen.width < 2 * screen.width / cols + 32"
      " ? [Number(n.dataset.rows), cols] : null;";
  json size;
  for (int i = 0; i < 100 && !(size = page(fitted)).is_array(); ++i) std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(size.is_array()) << "the terminal is not fitted to its pane: "
                               << page("const n = " + shown +
                                       "; return n && [n.dataset.rows, n.dataset.cols, "
                                       "n.querySelectorAll('.xterm-rows > div').length, "
                                       "n.querySelector('.xterm-screen')?.getBoundingClientRect().width, "
                                       "n.closest('.term-host').getBoundingClientRect().width];");
  EXPECT_NE(size, json::array({24, 80})) << "the terminal kept xterm's own size";
  EXPECT_NE(size, json::array({32, 120})) << "the terminal kept the size it was opened at";
  ASSERT_TRUE(q7({"terminal.send", "id=" + id, "text=stty size; echo q7-end\\n"}).contains("cursor"));
  const std::string want = std::to_string(size[0].get<int>()) + " " + std::to_string(size[1].get<int>());
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = q7({"terminal.read", "id=" + id}).value("text", "");
    if (text.find("\nq7-end") != std::string::npos) break;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_NE(text.find("\n" + want), std::string::npos) << "stty size is not " << want << ": " << text;
}

// The find bar's match is marked in a colour that is seen while the keyboard is in the find field, and the mark
// goes with the bar.
TEST_F(StageE2E, TheFindBarsMatchIsMarkedPlainly) {
  std::string tab = q7({"browser.open", "url=" + site_.url("/word.html")}).value("tab", "");
  ASSERT_FALSE(tab.empty()) << app_->stderr_text();
  ASSERT_EQ(q7({"browser.select", "tab=" + tab}).value("changed", false), true);
  const std::string box = ".view-browser .browser-page";
  ASSERT_EQ(title_becomes(tab, "Word"), "Word");
  // How many points of the word's line are marked yellow.
  const auto marked = [&] {
    auto [left, top] = center(box, 0, 0);
    int yellow = 0;
    for (int dx = 24; dx < 250; dx += 6) {
      for (int dy = 30; dy < 110; dy += 8) yellow += x_->pixel(left + dx, top + dy).near(Rgb{255, 212, 0}, 40) ? 1 : 0;
    }
    return yellow;
  };
  ASSERT_TRUE(screen_becomes(box, Rgb{255, 255, 255}).near(Rgb{255, 255, 255}));
  EXPECT_EQ(marked(), 0);
  click(".view-browser button.tool.find");
  ASSERT_EQ(page_becomes("return document.activeElement?.classList.contains('find-input') ?? false;", true), true);
  x_->type("apple");
  x_->key("Return");
  EXPECT_EQ(text_becomes(".view-browser .find-count", "1 found"), "1 found");
  int seen = 0;
  for (int i = 0; i < 50 && (seen = marked()) < 20; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(seen, 20) << "the match is not marked plainly";
  x_->key("Escape");
  for (int i = 0; i < 50 && (seen = marked()) > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen, 0) << "the mark stayed after the find bar closed";
}

// The small things a person meets: a refused address stays where it was typed, a long title is cut at its end
// with the whole of it on hover, the panes' headers keep one height, a refused folder path says so without moving
// the side bar, and a workspace name of spaces alone is refused in words.
TEST_F(StageE2E, SmallRefusalsAndLongTitlesKeepThingsInPlace) {
  click("#stage .pane[data-pane=left] button[data-open=browser]");
  click(".view-browser .browser-empty button");
  ASSERT_EQ(page_becomes("return document.activeElement?.name ?? null;", "address"), "address");
  x_->type("127.0.0.1:6000/app");
  x_->key("Return");
  ASSERT_EQ(page_becomes("return !!document.querySelector('.view-browser [data-question=load-error]');", true), true);
  EXPECT_EQ(page("return document.querySelector('.view-browser input.address').value;"), "http://127.0.0.1:6000/app");
  EXPECT_EQ(text_becomes(".view-browser .browser-tabs li.active .tab-title", "http://127.0.0.1:6000/app"),
            "http://127.0.0.1:6000/app");

  std::string lengthy = q7({"browser.open", "url=" + site_.url("/long.html")}).value("tab", "");
  ASSERT_EQ(q7({"browser.select", "tab=" + lengthy}).value("changed", false), true);
  ASSERT_EQ(title_becomes(lengthy, "A page whose title is as long as the titles of real sites"),
            "A page whose title is as long as the titles of real sites");
  ASSERT_EQ(q7({"stage.open", "app=terminal", "pane=right"}).value("changed", false), true);
  // Both headers one height, whatever their titles; the long title starts where its tab does.
  EXPECT_EQ(page_becomes("const h = [...document.querySelectorAll('#stage .pane-bar')].map((b) => b.offsetHeight);"
                         " return h.length === 2 && h[0] === h[1];",
                         true),
            true)
      << page("return [...document.querySelectorAll('#stage .pane-bar')].map((b) => b.offsetHeight);");
  const std::string tab_button = ".view-browser .browser-tabs li[data-tab='" + lengthy + "'] button.tab";
  EXPECT_EQ(
      page("const b = document.querySelector(" + json(tab_button).dump() +
           "); const t = b.querySelector('.tab-title'); const r = document.createRange();"
           " const text = [...t.childNodes].find((n) => n.data?.startsWith('A page')); r.setStart(text, 0); "
           "r.setEnd(text, 1);"
           " return [t.scrollWidth > t.clientWidth, r.getBoundingClientRect().left >= b.getBoundingClientRect().left,"
           " b.title.startsWith('A page whose title is as long as the titles of real sites')];"),
      json::array({true, true, true}));

  // A refused folder path: said under the field, the panels below stay put.
  const std::string files_top =
      "return Math.round(document.querySelector('[data-panel=files]').getBoundingClientRect().top);";
  const json before = page(files_top);
  click("#project-path");
  x_->type("/no/such/folder");
  x_->key("Return");
  ASSERT_EQ(page_becomes("return !document.getElementById('project-path-problem')?.hidden;", true), true);
  EXPECT_EQ(page(files_top), before) << "the refusal pushed the side bar down";

  // A workspace name of spaces alone.
  const json workspaces = page("return document.getElementById('workspace-select').options.length;");
  click("#workspace-name");
  x_->type("   ");
  x_->key("Return");
  EXPECT_EQ(
      page_becomes("return document.getElementById('toasts').textContent.includes('A workspace needs a name');", true),
      true);
  EXPECT_EQ(page("return document.getElementById('workspace-name').getAttribute('aria-invalid');"), "true");
  EXPECT_EQ(page("return document.getElementById('workspace-select').options.length;"), workspaces);
}

TEST_F(StageE2E, AWebAppIsShownInItsViewForAnAgent) {
  auto installed = command("webapps_install", {{"args", {{"name", "Mail"}, {"startUrl", site_.url("/app.html")}}}});
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  std::string id = installed["ok"]["id"];
  EXPECT_EQ(page_becomes("return document.querySelector('#webapps [data-app] .app-open')?.textContent.trim() ?? null;",
                         "M Mail"),
            "M Mail");

  auto opened = q7({"stage.open", "app=web:" + id});
  EXPECT_EQ(opened.value("changed", false), true) << opened.dump() << app_->stderr_text();
  EXPECT_TRUE(screen_becomes(".view-web .browser-page", kPurple).near(kPurple)) << "the app's page is not drawn";
  auto picture = q7({"webapps.screenshot", "app=" + id});
  EXPECT_EQ(picture["result"].value("data", "").rfind("iVBORw0KGgo", 0), 0u) << picture.dump().substr(0, 400);
  // The app's own actions: closing it takes its view away, opening it shows the view again.
  auto closed = q7({"webapps.close", "app=" + id});
  EXPECT_FALSE(closed.contains("failed")) << closed.dump();
  EXPECT_EQ(page_becomes("return document.querySelectorAll('.view-web').length;", 0), 0);
  auto reopened = q7({"webapps.open", "app=" + id});
  EXPECT_FALSE(reopened.contains("failed")) << reopened.dump();
  EXPECT_TRUE(screen_becomes(".view-web .browser-page", kPurple).near(kPurple)) << "webapps.open did not show the app";
  // A person installs the page of the current browser tab from the side bar: read, named, confirmed.
  auto shown = q7({"browser.open", "url=" + site_.url("/one.html")});
  ASSERT_EQ(q7({"browser.select", "tab=" + shown.value("tab", "")}).value("changed", false), true);
  click("#webapps .install-toggle");
  click("#webapps .install-form .from-tab");
  EXPECT_EQ(page_becomes("const n = document.querySelector('#webapps .install-form input[aria-label=Name]');"
                         " return n && !n.hidden ? n.value : null;",
                         "One"),
            "One");
  click("#webapps .install-form .from-tab");
  EXPECT_EQ(
      page_becomes(
          "return [...document.querySelectorAll('#webapps [data-app] .app-open')].map((b) => b.textContent.trim());",
          json::array({"M Mail", "O One"})),
      json::array({"M Mail", "O One"}));

  auto unknown = q7({"stage.open", "app=web:nope"});
  EXPECT_NE(unknown.value("err", "").find("no web app nope"), std::string::npos) << unknown.dump();
}

TEST_F(StageE2E, APersonUsesProfilesBlockingAndTheReaderWithTheMouse) {
  auto opened = q7({"browser.open", "url=" + site_.url("/article.html")});
  std::string tab = opened.value("tab", "");
  ASSERT_FALSE(tab.empty()) << opened.dump();
  ASSERT_EQ(q7({"browser.select", "tab=" + tab}).value("changed", false), true);
  const std::string box = ".view-browser .browser-page";
  ASSERT_TRUE(screen_becomes(box, kOrange).near(kOrange)) << "the page is not drawn";

  // A new profile from the profiles panel, which the page makes room for.
  click(".view-browser button.tool.profile");
  ASSERT_EQ(page_becomes("return document.querySelectorAll('.view-browser .profile-list li').length;", 1), 1);
  EXPECT_TRUE(seen_over(".view-browser .profile-list", kOrange)) << "the page lies over the profiles panel";
  click(".view-browser input.profile-name");
  x_->type("Work");
  click(".view-browser button.profile-create");
  ASSERT_EQ(page_becomes("return document.querySelectorAll('.view-browser .profile-list li').length;", 2), 2);
  std::string work;
  auto state = command("browser_state", json::object());
  for (const auto& p : state["ok"]["profiles"]) {
    if (p["name"] == "Work") work = p["id"];
  }
  ASSERT_FALSE(work.empty()) << state.dump();
  const std::string row = ".view-browser .profile[data-profile=" + work + "] ";

  // The tab moves into it: its page opens again there, in the same place.
  click(row + ".profile-move");
  json moved;
  for (int i = 0; i < 200; ++i) {
    std::string active = active_tab();
    if (active != tab && !active.empty() && (moved = tab_of(active))["session"].value("id", "") == work) break;
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_EQ(moved["session"], json({{"kind", "profile"}, {"id", work}})) << moved.dump();
  for (int i = 0; i < 100 && !tab_of(tab).is_null(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tab_of(tab).is_null()) << "the tab in the old profile stays open";
  tab = moved["id"];
  EXPECT_TRUE(screen_becomes(box, kOrange).near(kOrange));

  // New tabs of this window open in it once the window uses it (kept with the window's workspace).
  click(row + ".profile-window");
  EXPECT_EQ(page_becomes("return !document.querySelector(" + json(row + ".profile-window").dump() + ");", true), true);
  auto catalog = command("ws_catalog_load", json::object()).dump();
  EXPECT_NE(catalog.find("\"browserProfile\":\"" + work + "\""), std::string::npos) << catalog;
  click(".view-browser .browser-strip button[aria-label='New tab']");
  json fresh;
  for (int i = 0; i < 200; ++i) {
    std::string active = active_tab();
    if (active != tab && !active.empty() && (fresh = tab_of(active)).is_object()) break;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(fresh["session"], json({{"kind", "profile"}, {"id", work}})) << fresh.dump();
  click(".view-browser .browser-tabs li[data-tab=" + tab + "] button.tab");
  EXPECT_TRUE(screen_becomes(box, kOrange).near(kOrange));

  // Renamed in place.
  click(row + ".profile-rename");
  x_->type("Job");
  x_->key("Return");
  EXPECT_EQ(text_becomes(row + ".name", "Job"), "Job");
  EXPECT_EQ(text_becomes(".view-browser button.tool.profile", "Job"), "Job");

  // Content blocking for the tab's site, off and on again from its panel.
  click(".view-browser button.tool.blocking");
  ASSERT_EQ(text_becomes(".view-browser .blocking-site", "127.0.0.1"), "127.0.0.1");
  EXPECT_TRUE(seen_over(".view-browser .blocking-state", kOrange)) << "the page lies over the blocking panel";
  const std::string switch_on = "return document.querySelector('.view-browser .blocking-toggle')?.dataset.on ?? null;";
  ASSERT_EQ(page_becomes(switch_on, "true"), "true")
      << page("return document.querySelector('.view-browser .blocking-body')?.textContent;");
  click(".view-browser .blocking-toggle");
  EXPECT_EQ(page_becomes(switch_on, "false"), "false");
  auto status = command("browser_blocking", {{"op", {{"op", "status"}, {"tab", tab}}}});
  EXPECT_EQ(status["ok"]["tab"].value("reason", ""), "site") << status.dump();
  click(".view-browser .blocking-toggle");
  EXPECT_EQ(page_becomes(switch_on, "true"), "true");
  // Each switch reloads the tab: its page settles first.
  settle(tab);

  // The reader view takes the page box: the page hides under it, and comes back when it closes.
  click(".view-browser button.tool.more");
  click(".view-browser .more-reader-view");
  ASSERT_EQ(text_becomes(".view-browser .reader-article h1", "Article"), "Article")
      << page("return [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent);");
  EXPECT_EQ(text_becomes(".view-browser .reader-article h2", "Heading"), "Heading");
  EXPECT_TRUE(screen_becomes(box, kReader).near(kReader)) << "the page lies over the reader view";
  // The tab's panel follows the reader: it offers to close it while it is open, and to open it again after.
  EXPECT_EQ(page_becomes("return !!document.querySelector('.view-browser .reader-toggle');", true), true);
  click(".view-browser .reader-close");
  EXPECT_TRUE(screen_becomes(box, kOrange).near(kOrange)) << "the page did not come back after the reader view";
  EXPECT_EQ(page_becomes("return !!document.querySelector('.view-browser .more-reader-view');", true), true);
  // A link of the article leads the tab onwards.
  click(".view-browser .more-reader-view");
  ASSERT_EQ(text_becomes(".view-browser .reader-article a", "a link onwards"), "a link onwards");
  click(".view-browser .reader-article a");
  EXPECT_EQ(title_becomes(tab, "Two"), "Two");
  EXPECT_TRUE(screen_becomes(box, kGreen).near(kGreen));

  // Removing the profile asks first, then closes its tabs.
  // The panel redraws as the tab's late state arrives after its navigation: each click is made until seen.
  click(".view-browser button.tool.profile");
  click(row + ".profile-remove");
  click(row + ".profile-remove-yes");
  EXPECT_EQ(page_becomes("return document.querySelectorAll('.view-browser .profile-list li').length;", 1), 1);
  for (int i = 0; i < 100 && !tab_of(tab).is_null(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tab_of(tab).is_null()) << "the removed profile's tab stays open";
}

TEST_F(StageE2E, AWebAppKeptInItsOwnWindowOpensThere) {
  auto installed = command("webapps_install", {{"args", {{"name", "Mail"}, {"startUrl", site_.url("/app.html")}}}});
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  std::string id = installed["ok"]["id"];
  ASSERT_EQ(page_becomes("return !!document.querySelector('#webapps [data-app] .app-open');", true), true);
  click("#webapps [data-app] button.close");
  click("#webapps .app-menu button:nth-child(3)");
  json kept;
  for (int i = 0; i < 100 && (kept = command("kv_load", {{"key", "webapps.own-window"}})["ok"]) != json::array({id});
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(kept, json::array({id}));
  // The store may answer the test before the page has its own answer: the page takes the choice when it says so.
  ASSERT_EQ(
      page_becomes("return document.querySelector('#toasts').textContent.includes('opens in its own window');", true),
      true);
  // A new window takes the focus as it opens: what follows checks that it is there rather than this window's click.
  press("#webapps [data-app] .app-open");
  // The app's page lives in a new window, whose stage shows it; this window's stage does not.
  json page_tab;
  for (int i = 0; i < 300; ++i) {
    auto state = command("browser_state", json::object());
    for (const auto& t : state["ok"]["tabs"]) {
      if (t["session"] == json({{"kind", "app"}, {"id", id}})) page_tab = t;
    }
    if (page_tab.is_object() && page_tab["window"] != "main") break;
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(page_tab.is_object()) << command("browser_state", json::object()).dump();
  EXPECT_NE(page_tab["window"], "main");
  EXPECT_EQ(page("return document.querySelectorAll('.view-web').length;"), 0);
  auto windows = command("window_list", json::object())["ok"];
  EXPECT_EQ(windows.size(), 2u) << windows.dump();
  // Opened again, the same window comes forward: no third window.
  press("#webapps [data-app] .app-open");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(command("window_list", json::object())["ok"].size(), 2u);
}

TEST_F(StageE2E, APersonKeepsBookmarksInOrderWithTheMouse) {
  for (const char* name : {"/one.html", "/two.html"}) {
    auto added = command("browser_bookmarks", {{"op", {{"op", "add"}, {"url", site_.url(name)}, {"title", name + 1}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
  }
  auto opened = q7({"browser.open", "url=" + site_.url("/article.html")});
  ASSERT_EQ(q7({"browser.select", "tab=" + opened.value("tab", "")}).value("changed", false), true);
  ASSERT_TRUE(screen_becomes(".view-browser .browser-page", kOrange).near(kOrange));
  auto bar_titles = [&] {
    auto tree = command("browser_bookmarks", {{"op", {{"op", "get"}}}});
    json titles = json::array();
    for (const auto& node : tree["ok"]["roots"][0]["children"]) titles.push_back(node.value("title", ""));
    return titles;
  };
  auto titles_become = [&](const json& want) {
    json now;
    for (int i = 0; i < 100 && (now = bar_titles()) != want; ++i) std::this_thread::sleep_for(100ms);
    return now;
  };
  // The panel may be redrawn by a tab's late state just after it opens: its buttons are clicked until they see it.
  const std::string rows = ".view-browser .bookmark-list ";
  click(".view-browser button.tool.bookmarks");
  ASSERT_EQ(page_becomes("return document.querySelectorAll('.view-browser .bookmark-row').length;", 2), 2);
  EXPECT_TRUE(seen_over(".view-browser .bookmark-list", kOrange)) << "the page lies over the bookmarks panel";

  click(rows + ".bookmark-row:nth-child(2) .bookmark-down");
  EXPECT_EQ(titles_become({"two.html", "one.html"}), json({"two.html", "one.html"}));
  click(rows + ".bookmark-row:nth-child(3) .bookmark-rename");
  x_->type("First page");
  x_->key("Return");
  EXPECT_EQ(titles_become({"two.html", "First page"}), json({"two.html", "First page"}));
  EXPECT_EQ(
      page_becomes(
          "return [...document.querySelectorAll('.view-browser .bookmarks-bar button')].map((b) => b.textContent);",
          json({"two.html", "First page"})),
      json({"two.html", "First page"}));

  // Removed, then brought back in its place.
  click(rows + ".bookmark-row:nth-child(2) .bookmark-remove");
  EXPECT_EQ(titles_become({"First page"}), json({"First page"}));
  click(".view-browser .bookmark-undo");
  EXPECT_EQ(titles_become({"two.html", "First page"}), json({"two.html", "First page"}));

  click(".view-browser .bookmark-new-folder");
  x_->type("Reading");
  x_->key("Return");
  EXPECT_EQ(titles_become({"two.html", "First page", "Reading"}), json({"two.html", "First page", "Reading"}));
}

TEST_F(StageE2E, APersonAnswersAnAgentsHandOffAndTakesTheTabOver) {
  auto opened = q7({"browser.open", "url=" + site_.url("/agent.html")});
  std::string tab = opened.value("tab", "");
  ASSERT_FALSE(tab.empty()) << opened.dump();
  ASSERT_EQ(q7({"browser.select", "tab=" + tab}).value("changed", false), true);
  ASSERT_TRUE(screen_becomes(".view-browser .browser-page", kMagenta).near(kMagenta));

  // The agent waits for the person, whose question sits above the page.
  auto asked = std::async(std::launch::async, [&] {
    return q7({"browser.handoff", "tab=" + tab, "message=Sign in, please"});
  });
  ASSERT_EQ(
      page_becomes("return document.querySelector('.view-browser .question[data-question=handoff] span')?.textContent"
                   ".endsWith('asks you: Sign in, please') ?? false;",
                   true),
      true);
  EXPECT_TRUE(seen_over(".view-browser .question[data-question=handoff]", kMagenta))
      << "the page lies over the hand-off";
  click(".view-browser .handoff-done");
  auto answer = asked.get();
  EXPECT_EQ(answer["result"].value("reason", ""), "the user pressed Done") << answer.dump();

  // Taken over, the agent waits until the person lets it go on.
  ASSERT_TRUE(q7({"browser.click", "tab=" + tab, "selector=#go"}).contains("result"));
  click(".view-browser .agent-takeover");
  json agent;
  for (int i = 0; i < 100 && !(agent = tab_of(tab)["agent"]).value("paused", false); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent.value("paused", false), true) << agent.dump();
  click(".view-browser .agent-resume");
  for (int i = 0; i < 100 && (agent = tab_of(tab)["agent"]).value("paused", true); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent.value("paused", true), false) << agent.dump();
}

TEST_F(StageE2E, APersonForgetsAProfilesSiteDecisionsAndClearsItsData) {
  auto opened = q7({"browser.open", "url=" + site_.url("/ask.html")});
  std::string tab = opened.value("tab", "");
  ASSERT_EQ(q7({"browser.select", "tab=" + tab}).value("changed", false), true);
  const std::string box = ".view-browser .browser-page";
  ASSERT_TRUE(screen_becomes(box, kBlue).near(kBlue));
  press(box, 150, 90);
  ASSERT_EQ(page_becomes("return !!document.querySelector('.view-browser .question[data-question=permission]');", true),
            true);
  click(".view-browser .question[data-question=permission] button:not(.deny)");
  const json session = {{"kind", "profile"}, {"id", "default"}};
  json decisions;
  for (int i = 0; i < 100 && (decisions = command("browser_permissions", {{"session", session}})["ok"]).empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(decisions.size(), 1u) << decisions.dump();
  settle(tab);

  const std::string row = ".view-browser .profile[data-profile=default] ";
  click(".view-browser button.tool.profile");
  click(row + ".profile-data");
  const std::string decision = site_.origin() + ": " + decisions[0].value("kind", "") + " allowed";
  EXPECT_EQ(text_becomes(row + ".permission-list li", decision), decision)
      << page("return document.querySelector('.view-browser .browser-panel')?.innerText;").dump();
  click(row + ".profile-forget");
  EXPECT_EQ(text_becomes(row + ".permission-list li", "No site decisions remembered."),
            "No site decisions remembered.");
  EXPECT_EQ(command("browser_permissions", {{"session", session}})["ok"], json::array());
  click(row + ".profile-clear");
  click(row + ".profile-clear-yes");
  EXPECT_EQ(page_becomes("return [...document.querySelectorAll('#toasts .toast')].some((t) => "
                         "t.textContent.startsWith('Cleared the site data of Default'));",
                         true),
            true);
}

TEST_F(StageE2E, APersonSavesThePageAndItsPictureFromTheMenu) {
  auto opened = q7({"browser.open", "url=" + site_.url("/article.html")});
  std::string tab = opened.value("tab", "");
  ASSERT_EQ(q7({"browser.select", "tab=" + tab}).value("changed", false), true);
  ASSERT_TRUE(screen_becomes(".view-browser .browser-page", kOrange).near(kOrange));
  auto toasts = [&] {
    return page("return [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent);");
  };
  auto saved_files = [&] {
    json names = json::array();
    auto downloads = command("browser_downloads", json::object());
    for (const auto& d : downloads["ok"]) names.push_back(d.value("name", ""));
    return names;
  };
  click(".view-browser button.tool.more");
  click(".view-browser .more-save-as-html");
  json names;
  for (int i = 0; i < 300 && (names = saved_files()).empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(names.size(), 1u) << names.dump() << toasts().dump();
  EXPECT_EQ(names[0], "Article.html");
  auto saved = command("browser_downloads", json::object());
  EXPECT_NE(test::read_text(saved["ok"][0].value("path", "")).find("<h1>Heading</h1>"), std::string::npos)
      << saved.dump();
  click(".view-browser .more-screenshot");
  for (int i = 0; i < 300 && (names = saved_files()).size() < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(names.size(), 2u) << names.dump() << toasts().dump();
  EXPECT_NE(toasts().dump().find("Screenshot saved to Downloads."), std::string::npos) << toasts().dump();
}

TEST_F(StageE2E, APersonInstallsAWebAppFromTheCatalogue) {
  ASSERT_EQ(page_becomes("return !!document.querySelector('#webapps .install-toggle');", true), true);
  click("#webapps .install-toggle");
  // The catalogue's list opens as the window system's menu: the first entry, picked with the keyboard.
  press("#webapps .install-form select");
  std::this_thread::sleep_for(500ms);
  x_->key("Down");
  x_->key("Return");
  ASSERT_EQ(page_becomes("return document.querySelector('#webapps .install-form select').value;", "linear"), "linear");
  click("#webapps .install-form button:not(.from-tab)");
  EXPECT_EQ(
      page_becomes(
          "return [...document.querySelectorAll('#webapps [data-app] .app-open')].map((b) => b.textContent.trim());",
          json::array({"L Linear"}), 60s),
      json::array({"L Linear"}));
  auto list = command("webapps_list", json::object());
  EXPECT_EQ(list["ok"]["apps"][0].value("startUrl", ""), "https://linear.app/") << list.dump().substr(0, 400);
}

}  // namespace
}  // namespace q7
