// Pictures of pages: the screenshot words and sizes, and both paths of the engine over the recording host
// (a host that takes no pictures, and one that does).
#include <gtest/gtest.h>

#include <fstream>

#include "browser/agent/agent.h"
#include "browser/browser.h"
#include "browser/data/tab_files.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/pictures.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ScreenshotWords, KindsTargetsAndFormats) {
  const std::pair<const char*, std::optional<ScreenshotKind>> kinds[] = {
      {"visible", ScreenshotKind::kVisible}, {"full", ScreenshotKind::kFull}, {"fullPage", ScreenshotKind::kFull},
      {"element", ScreenshotKind::kElement}, {"Full", std::nullopt},          {"", std::nullopt}};
  for (auto [text, kind] : kinds) {
    auto parsed = parse_screenshot_kind(text);
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, kind) << text;
    if (!kind) {
      EXPECT_EQ(parsed.error(), "a screenshot is of visible, full or element (got “" + std::string(text) + "”)");
    }
  }
  EXPECT_TRUE(check_screenshot_target("downloads"));
  EXPECT_EQ(check_screenshot_target("Clipboard").error(),
            "a screenshot goes to the clipboard or downloads (got “Clipboard”)");
  EXPECT_EQ(screenshot_format_is_jpeg(std::nullopt), false);
  EXPECT_EQ(screenshot_format_is_jpeg("jpg"), true);
  EXPECT_EQ(screenshot_format_is_jpeg("JPEG").error(), "format is png or jpeg (got “JPEG”)");
}

TEST(ScreenshotWords, PictureSizesWidthBoundsAndTheAnswer) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x03\x20\0\0\x02\x58\x08\x06\0\0\0", 29);
  EXPECT_EQ(picture_pixel_size(png), std::pair(800u, 600u));
  EXPECT_EQ(picture_pixel_size(png.substr(0, 23)), std::nullopt);
  // A JPEG: an APP0 segment is stepped over to the frame header (height, then width).
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC2\x00\x11\x08\x00\x20\x00\x40\x03\x00\x00\x00\x00", 22);
  EXPECT_EQ(picture_pixel_size(jpeg), std::pair(64u, 32u));
  // A frame header beyond the bytes there are gives no size.
  EXPECT_EQ(picture_pixel_size(jpeg.substr(0, 16)), std::nullopt);
  EXPECT_EQ(picture_pixel_size("GIF89a......"), std::nullopt);

  const std::tuple<double, bool, double> widths[] = {
      {100, false, 200}, {5000, false, 2400}, {5000, true, 5000}, {20000, true, 16384}, {4, true, 16}};
  for (auto [wanted, clipped, got] : widths) EXPECT_EQ(screenshot_width_within_bounds(wanted, clipped), got) << wanted;

  auto plain = screenshot_result_json({.bytes = "abc"});
  EXPECT_EQ(plain.dump(),
            R"({"bytes":3,"data":"YWJj","from":"view","height":null,"mimeType":"image/png","width":null})");
  auto scaled =
      screenshot_result_json({.bytes = "", .jpeg = true, .width = 2, .height = 1, .element = "e4", .scaled = true});
  EXPECT_EQ(scaled["mimeType"], "image/jpeg");
  EXPECT_EQ(scaled["element"], "e4");
  EXPECT_EQ(scaled["scaledDown"], "the picture was made smaller to stay within 16384 px a side and 40 megapixels");
}

class NoPictureEvents final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

// The engine over the recording host, with or without its pictures.
class PictureEngine : public ::testing::TestWithParam<bool> {
 protected:
  PictureEngine()
      : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [](std::string_view w) { return w == "main"; }) {
    host_.TEST_set_capabilities({.snapshots = GetParam()});
    EngineOptions engine{.post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); },
                         .events = events_,
                         .settings = [] { return Json::object(); },
                         .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
                         .cache_dir = base_ / "cache"};
    area_ = make_browser_area(
        host_, {{[this]() -> std::expected<fs::path, std::string> { return base_.path(); }, {"q7app://app"}}, engine});
    loop_.sync([this] { host_.set_sink(area_.engine.get()); });
    commands_ = browser_commands(area_.engine);
  }
  ~PictureEngine() override {
    loop_.sync([this] { host_.set_sink(nullptr); });
  }
  std::expected<Json, std::string> agent(Json action) { return run_agent_action(area_, action, std::nullopt); }
  std::expected<Json, std::string> command(std::string_view name, const Json& args) {
    for (const auto& c : commands_) {
      if (c.name != name) continue;
      auto answer = c.body(CallContext{.window = "main"}, args);
      if (!answer) return std::unexpected(answer.error());
      return Json::parse(answer->dump());
    }
    return std::unexpected("no command " + std::string(name));
  }
  std::string open() {
    auto opened = agent({{"action", "open"}, {"url", "http://127.0.0.1:9/a.html"}});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? (*opened)["tab"].get<std::string>() : "";
  }
  void show(const std::string& tab, bool visible) {
    auto shown = command("browser_tab_show",
                         {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 640}, {"h", 480}, {"visible", visible}}}});
    ASSERT_TRUE(shown) << shown.error();
  }
  std::vector<std::string> snapshot_calls() {
    std::vector<std::string> out;
    for (auto& line : host_.calls()) {
      if (line.starts_with("snapshot ") || line.starts_with("copy_picture ")) out.push_back(line);
    }
    return out;
  }

  test::TempDir base_;
  std::shared_ptr<NoPictureEvents> events_ = std::make_shared<NoPictureEvents>();
  test::MainLoop loop_;
  FakeTabHost host_;
  BrowserArea area_;
  CommandTable commands_;
};

TEST_P(PictureEngine, ScreenshotsOfTheViewTheInterfaceAndThumbnails) {
  bool on = GetParam();
  // Whatever the host, the words are checked first and an unknown tab is not an error of its own when refused.
  EXPECT_EQ(
      command("browser_tab_screenshot", {{"id", "bt00000000000000"}, {"what", "all"}, {"to", "downloads"}}).error(),
      "a screenshot is of visible, full or element (got “all”)");
  EXPECT_EQ(command("browser_tab_screenshot", {{"id", "bt00000000000000"}, {"what", "full"}, {"to", "disk"}}).error(),
            "a screenshot goes to the clipboard or downloads (got “disk”)");
  EXPECT_EQ(
      command("browser_tab_screenshot", {{"id", "bt00000000000000"}, {"what", "visible"}, {"to", "downloads"}}).error(),
      on ? "no tab bt00000000000000" : std::string(kScreenshotRefusal));

  auto tab = open();
  show(tab, true);
  EXPECT_EQ((*agent({{"action", "state"}}))["result"]["capabilities"]["screenshot"], on);
  auto shot = agent({{"action", "screenshot"}, {"width", 320}, {"format", "jpeg"}});
  auto thumb = command("browser_thumbnail", {{"id", tab}, {"width", 160}});
  ASSERT_TRUE(thumb);
  if (!on) {
    EXPECT_EQ(shot.error(), kScreenshotRefusal);
    EXPECT_TRUE(thumb->is_null());
    EXPECT_TRUE(snapshot_calls().empty());
    return;
  }
  ASSERT_TRUE(shot) << shot.error();
  const auto& result = (*shot)["result"];
  EXPECT_EQ(result["mimeType"], "image/jpeg");
  EXPECT_EQ(result["width"], 320);
  EXPECT_EQ(result["height"], 240);
  EXPECT_EQ(result["from"], "view");
  EXPECT_TRUE(thumb->is_string());

  auto saved = command("browser_tab_screenshot", {{"id", tab}, {"what", "fullPage"}, {"to", "downloads"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["height"], 1440);
  EXPECT_TRUE(fs::exists((*saved)["path"].get<std::string>()));
  auto copied = command("browser_tab_screenshot", {{"id", tab}, {"what", "visible"}, {"to", "clipboard"}});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(snapshot_calls(),
            (std::vector<std::string>{"snapshot " + tab + " visible width 320 jpeg",
                                      "snapshot " + tab + " visible width 160 jpeg", "snapshot " + tab + " full png",
                                      "snapshot " + tab + " visible png", "copy_picture main 29"}));

  // Hidden, the tab shows nothing: no whole picture of it.
  show(tab, false);
  EXPECT_TRUE(agent({{"action", "screenshot"}})
                  .error()
                  .starts_with("this tab is not drawn (only the visible tab of a Browser view on the stage is): show "
                               "it with browser.select"));
}

TEST_P(PictureEngine, TheKeptPictureOfATab) {
  auto tab = open();
  EXPECT_TRUE(command("browser_tab_picture", {{"id", tab}})->is_null());
  EXPECT_TRUE(command("browser_tab_picture", {{"id", "../x"}})->is_null());
  auto folder = base_.path() / "browser/tabstate";
  SavedTab record{.id = tab, .url = "http://127.0.0.1:9/a.html"};
  ASSERT_TRUE(write_tab_state(folder, record, std::nullopt, std::string("\xFF\xD8jpeg", 6)));
  EXPECT_EQ(command("browser_tab_picture", {{"id", tab}}).value(), "/9hqcGVn");

  // Closing saves the tab's state, with a small picture of its page when the host takes pictures.
  auto other = open();
  ASSERT_TRUE(command("browser_tab_close", {{"id", other}}));
  auto kept = command("browser_tab_picture", {{"id", other}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(fs::exists(folder / (other + ".jpg")), GetParam());
  if (GetParam()) {
    EXPECT_TRUE(kept->get<std::string>().starts_with("/9j/")) << kept->dump();  // FF D8 FF
  } else {
    EXPECT_TRUE(kept->is_null());
  }
}

// Marks over a screenshot: the page draws them, the picture is taken, they go again, and the answer lists them
// (in the region's own units for a region). A host that takes no pictures never has the page draw them.
TEST_P(PictureEngine, AnnotatedScreenshotsListTheMarksTheyShowed) {
  auto tab = open();
  show(tab, true);
  host_.TEST_answer_op(
      "geometry",
      {{"viewport", {{"w", 640}, {"h", 480}}}, {"scroll", {{"x", 0}, {"y", 0}}}, {"doc", {{"w", 640}, {"h", 480}}}});
  Json marks = Json::array({{{"ref", "e1"}, {"role", "button"}, {"name", "Go"}, {"box", {10, 20, 60, 24}}},
                            {{"ref", "e2"}, {"role", "button"}, {"name", "Stop"}, {"box", {300, 20, 60, 24}}}});
  host_.TEST_answer_op("annotate", {{"marks", marks}, {"viewport", {640, 480}}});
  auto page_ops = [&] {
    std::vector<std::string> out;
    for (const auto& line : host_.calls()) {
      if (line.starts_with("snapshot ")) out.push_back("snapshot");
      for (const char* shown :
           {R"("args":{"show":true},"op":"annotate")", R"("args":{"show":false},"op":"annotate")"}) {
        if (line.find(shown) != std::string::npos) out.push_back(shown);
      }
    }
    return out;
  };
  EXPECT_EQ(agent({{"action", "screenshot"}, {"annotate", true}, {"fullPage", true}}).error(),
            "annotate marks the visible page or a region, not an element or the full page");
  auto shot = agent({{"action", "screenshot"}, {"annotate", true}});
  if (!GetParam()) {
    EXPECT_EQ(shot.error(), kScreenshotRefusal);
    EXPECT_TRUE(page_ops().empty());
    return;
  }
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ((*shot)["result"]["marks"], marks);
  EXPECT_EQ((*shot)["result"]["viewport"], Json::array({640, 480}));
  EXPECT_EQ(page_ops(), (std::vector<std::string>{R"("args":{"show":true},"op":"annotate")", "snapshot",
                                                  R"("args":{"show":false},"op":"annotate")"}));
  // A region: the marks in it, from its top-left corner.
  auto region =
      agent({{"action", "screenshot"}, {"annotate", true}, {"region", {{"x", 0}, {"y", 10}, {"w", 200}, {"h", 100}}}});
  ASSERT_TRUE(region) << region.error();
  EXPECT_EQ((*region)["result"]["marks"],
            Json::array({{{"ref", "e1"}, {"role", "button"}, {"name", "Go"}, {"box", {10, 10, 60, 24}}}}));
}

// The host lets go of a picture's answer without giving one (its view went meanwhile): the wait ends at once
// with the main thread's word, not a time-out.
TEST_P(PictureEngine, APictureWhoseAnswerTheHostDropsSaysSo) {
  if (!GetParam()) GTEST_SKIP() << "only a host that takes pictures has one to drop";
  auto tab = open();
  show(tab, true);
  host_.TEST_drop_snapshots(true);
  auto started = std::chrono::steady_clock::now();
  auto picture = area_.engine->snapshots().capture(tab, SnapshotRequest{}, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error(), "main thread dropped the request");
  EXPECT_EQ(agent({{"action", "screenshot"}}).error(), "main thread dropped the request");
}

INSTANTIATE_TEST_SUITE_P(Host, PictureEngine, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TakesPictures" : "TakesNone"; });

}  // namespace
}  // namespace q7::browser
