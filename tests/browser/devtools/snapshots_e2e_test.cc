// Pictures of tab pages in the real q7-desktop under xvfb-run: the agent's screenshots of the part in view, of
// one element and of the whole page, a tab that is not drawn, and the interface's screenshot and thumbnail.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A page three thousand pixels tall with a box of known size near its top.
constexpr const char* kTall = R"HTML(<!doctype html><title>Tall</title>
<style>body { margin: 0; height: 3000px; background: #eef } #box { position: absolute; left: 30px; top: 50px;
width: 120px; height: 40px; background: #c33; color: white; border: 0 }</style>
<button id="box">Box</button>)HTML";

// Two buttons side by side, and text that is no control.
constexpr const char* kTwo = R"HTML(<!doctype html><title>Two</title>
<style>body { margin: 0; background: #fff } button { position: absolute; top: 40px; width: 100px; height: 30px }</style>
<p>Just words</p><button id="one" style="left: 20px">One</button><button id="two" style="left: 200px"><b>Two</b></button>)HTML";

class PageServer {
 public:
  PageServer() {
    server_.Get("/tall.html",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(kTall, "text/html"); });
    server_.Get("/two.html",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(kTwo, "text/html"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(2ms);
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string base64_decoded(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    auto at = alphabet.find(c);
    if (at == std::string::npos) continue;
    bits = (bits << 6) | uint32_t(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(char((bits >> count) & 0xFF));
    }
  }
  return out;
}

uint32_t big_endian32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint8_t(b[at + 3]);
}

// The PNG's own header, not what the answer says of it.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
  if (png.size() < 24 || !png.starts_with("\x89PNG\r\n\x1a\n")) return {0, 0};
  return {big_endian32(png, 16), big_endian32(png, 20)};
}

class SnapshotsE2E : public test::DesktopTest {
 protected:
  json show(const std::string& tab, bool visible) {
    return command("browser_tab_show",
                   {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", visible}}}});
  }
  // The picture of a screenshot answer, checked against the sizes the answer gives.
  std::string picture_of(const json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    if (!answer.contains("ok")) return "";
    const auto& result = answer["ok"]["result"];
    auto bytes = base64_decoded(result["data"].get<std::string>());
    EXPECT_EQ(result["bytes"], bytes.size());
    return bytes;
  }

  // The picture of the part in view once the view is drawn at the size `show` gave it: the view is drawn and
  // takes its new size with the next layout, so on a busy machine the first answers may be of the old size or
  // say that the tab is not drawn yet.
  std::string settled_view(const std::string& tab) {
    json answer;
    for (int i = 0; i < 100; ++i) {
      answer = agent({{"action", "screenshot"}, {"tab", tab}});
      if (answer.contains("ok") && answer["ok"]["result"]["width"] == 800 && answer["ok"]["result"]["height"] == 600)
        break;
      std::this_thread::sleep_for(100ms);
    }
    std::string picture = picture_of(answer);
    EXPECT_EQ(png_size(picture), (std::pair<uint32_t, uint32_t>{800, 600}));
    return picture;
  }

  PageServer server_;
};

TEST_F(SnapshotsE2E, TheViewAnElementTheWholePageAndATabThatIsNotDrawn) {
  auto opened = agent({{"action", "open"}, {"url", server_.url("/tall.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
  std::string tab = opened["ok"]["tab"];
  ASSERT_TRUE(show(tab, true).contains("ok"));
  auto state = agent({{"action", "state"}});
  EXPECT_EQ(state["ok"]["result"]["capabilities"]["screenshot"], true) << state.dump();
  settled_view(tab);

  // The part in view: the viewport's size, as the page itself reports it.
  auto size =
      agent({{"action", "eval"}, {"expression", "[innerWidth, innerHeight, document.documentElement.scrollHeight]"}});
  ASSERT_TRUE(size.contains("ok")) << size.dump();
  auto numbers = json::parse(size["ok"]["result"]["result"].get<std::string>());
  uint32_t vw = numbers[0], vh = numbers[1], doc_h = numbers[2];
  EXPECT_EQ(doc_h, 3000u);
  auto view = agent({{"action", "screenshot"}});
  auto png = picture_of(view);
  EXPECT_EQ(png_size(png), std::pair(vw, vh));
  EXPECT_EQ(view["ok"]["result"]["mimeType"], "image/png");
  EXPECT_EQ(view["ok"]["result"]["width"], vw);
  EXPECT_EQ(view["ok"]["result"]["height"], vh);

  // One element: its box.
  auto outline = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"].get<std::string>();
  auto at = outline.find("button \"Box\" [ref=");
  ASSERT_NE(at, std::string::npos) << outline;
  auto from = outline.find("[ref=", at) + 5;
  auto ref = outline.substr(from, outline.find(']', from) - from);
  auto element = agent({{"action", "screenshot"}, {"ref", ref}});
  EXPECT_EQ(png_size(picture_of(element)), std::pair(120u, 40u));
  EXPECT_NE(element["ok"]["result"].value("element", "").find("Box"), std::string::npos)
      << element.dump().substr(0, 300);
  // A region of the view.
  auto region = agent({{"action", "screenshot"}, {"region", {{"x", 30}, {"y", 50}, {"w", 10}, {"h", 10}}}});
  EXPECT_EQ(png_size(picture_of(region)), std::pair(10u, 10u));

  // The whole page: the document's height.
  auto whole = agent({{"action", "screenshot"}, {"fullPage", true}});
  EXPECT_EQ(png_size(picture_of(whole)), std::pair(vw, doc_h));

  // A wanted width and JPEG.
  auto small = agent({{"action", "screenshot"}, {"width", 400}, {"format", "jpeg"}});
  auto jpeg = picture_of(small);
  EXPECT_TRUE(jpeg.starts_with("\xFF\xD8\xFF")) << small.dump().substr(0, 200);
  EXPECT_EQ(small["ok"]["result"]["mimeType"], "image/jpeg");
  EXPECT_EQ(small["ok"]["result"]["width"], 400);
  EXPECT_EQ(small["ok"]["result"]["height"], (vh * 400 + vw / 2) / vw);
  EXPECT_EQ(agent({{"action", "screenshot"}, {"format", "gif"}})["err"],
            "browser.screenshot: `format` must be one of png, jpeg");

  // The interface's screenshot goes into Downloads as a PNG file.
  auto saved = command("browser_tab_screenshot", {{"id", tab}, {"what", "visible"}, {"to", "downloads"}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  std::ifstream file(saved["ok"]["path"].get<std::string>(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(png_size(bytes), std::pair(vw, vh));
  EXPECT_TRUE(saved["ok"]["name"].get<std::string>().starts_with("Screenshot 127.0.0.1 ")) << saved.dump();
  EXPECT_EQ(command("browser_tab_screenshot", {{"id", tab}, {"what", "Visible"}, {"to", "downloads"}})["err"],
            "a screenshot is of visible, full or element (got “Visible”)");
  auto thumb = command("browser_thumbnail", {{"id", tab}, {"width", 160}});
  ASSERT_TRUE(thumb.contains("ok") && thumb["ok"].is_string()) << thumb.dump().substr(0, 200);
  EXPECT_TRUE(base64_decoded(thumb["ok"]).starts_with("\xFF\xD8\xFF"));

  // Hidden: the tab shows the user nothing, so there is nothing to take of it, nor of a part of it.
  ASSERT_TRUE(show(tab, false).contains("ok"));
  auto hidden = agent({{"action", "screenshot"}});
  ASSERT_TRUE(hidden.contains("err")) << hidden.dump().substr(0, 200);
  EXPECT_TRUE(hidden["err"].get<std::string>().starts_with(
      "this tab is not drawn (only the visible tab of a Browser view on the stage is): "))
      << hidden["err"];
  EXPECT_TRUE(agent({{"action", "screenshot"}, {"fullPage", true}})["err"].get<std::string>().starts_with(
      "this tab is not drawn"));
  for (json part : {json{{"region", {{"x", 0}, {"y", 0}, {"w", 200}, {"h", 100}}}},
                    json{{"region", {{"x", 400}, {"y", 300}, {"w", 50}, {"h", 50}}}}, json{{"selector", "#box"}}}) {
    part["action"] = "screenshot";
    auto taken = agent(part);
    EXPECT_EQ(taken.value("err", std::string()),
              "this tab is not drawn (only the visible tab of a Browser view on the stage is): "
              "show it with browser.select, or open a Browser view (stage.open app=browser) — "
              "both change what the user sees")
        << part.dump() << " " << taken.dump().substr(0, 200);
  }

  // Closed, the tab keeps a small picture of its page with its saved state.
  ASSERT_TRUE(command("browser_tab_close", {{"id", tab}}).contains("ok"));
  auto kept = command("browser_tab_picture", {{"id", tab}});
  ASSERT_TRUE(kept.contains("ok") && kept["ok"].is_string()) << kept.dump().substr(0, 200);
  EXPECT_TRUE(base64_decoded(kept["ok"]).starts_with("\xFF\xD8\xFF"));
}

// Marks over a screenshot: each button gets a box and its ref in the picture, the answer lists them, and the
// page keeps nothing of them afterwards.
TEST_F(SnapshotsE2E, AnAnnotatedScreenshotMarksEachControl) {
  auto opened = agent({{"action", "open"}, {"url", server_.url("/two.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
  std::string tab = opened["ok"]["tab"];
  ASSERT_TRUE(show(tab, true).contains("ok"));
  std::string plain = settled_view(tab);
  ASSERT_EQ(png_size(plain), (std::pair<uint32_t, uint32_t>{800, 600}));
  auto marked = agent({{"action", "screenshot"}, {"tab", tab}, {"annotate", true}});
  auto picture = picture_of(marked);
  EXPECT_NE(picture, plain);
  EXPECT_EQ(png_size(picture), png_size(plain));
  const auto& result = marked["ok"]["result"];
  ASSERT_EQ(result["marks"].size(), 2u) << result["marks"].dump();
  const std::pair<const char*, int> wanted[] = {{"One", 20}, {"Two", 200}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& mark = result["marks"][i];
    EXPECT_EQ(mark["role"], "button");
    EXPECT_EQ(mark["name"], wanted[i].first);
    EXPECT_TRUE(mark["ref"].get<std::string>().starts_with("e")) << mark.dump();
    EXPECT_EQ(mark["box"], json::array({wanted[i].second, 40, 100, 30})) << mark.dump();
  }
  EXPECT_EQ(result["viewport"], json::array({png_size(plain).first, png_size(plain).second}));
  // The refs are the page's own: a click on one acts on that button.
  auto outline = agent({{"action", "snapshot"}, {"tab", tab}})["ok"]["result"]["snapshot"].get<std::string>();
  EXPECT_NE(outline.find("button \"One\" [ref=" + result["marks"][0]["ref"].get<std::string>() + "]"),
            std::string::npos)
      << outline;
  // The marks went with the picture, and the overlay they were drawn in too.
  auto left =
      agent({{"action", "eval"}, {"tab", tab}, {"expression", "document.querySelectorAll('q7-agent-cursor').length"}});
  EXPECT_EQ(left["ok"]["result"]["result"], "0") << left.dump();
  EXPECT_EQ(picture_of(agent({{"action", "screenshot"}, {"tab", tab}})), plain);
}

}  // namespace
}  // namespace q7
