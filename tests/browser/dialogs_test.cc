// Page dialogs on the recording fake host with the `dialogs` capability: an open dialog reaches the tab
// record, an agent's fitting answer goes to the host once and closes it, a stale id and a secret file are
// refused before the host hears of them; and the colour picker's three answers.
#include <gtest/gtest.h>

#include <mutex>

#include "browser/agent.h"
#include "browser/dialogs.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

class DialogTestEvents final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

class HeldDialogs : public ::testing::Test {
 protected:
  HeldDialogs()
      : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [](std::string_view w) { return w == "main"; }) {
    host_.TEST_set_capabilities({.dialogs = true});
    EngineOptions engine{.post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); },
                         .events = events_,
                         .settings = [] { return Json::object(); },
                         .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
                         .cache_dir = base_ / "cache"};
    area_ = make_browser_area(
        host_, {{[this]() -> std::expected<fs::path, std::string> { return base_.path(); }, {"q7app://app"}}, engine});
    loop_.sync([this] { host_.set_sink(area_.engine.get()); });
  }
  ~HeldDialogs() override {
    loop_.sync([this] { host_.set_sink(nullptr); });
  }
  std::expected<Json, std::string> run(const Json& request) { return run_agent_action(area_, request, std::nullopt); }
  std::string open(const std::string& url) {
    auto opened = run({{"action", "open"}, {"url", url}});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? (*opened)["tab"].get<std::string>() : "";
  }
  void show(const std::string& tab, PageDialog dialog) {
    host_.TEST_open_dialog(tab, std::move(dialog));
    loop_.sync([] {});
  }
  size_t dialog_calls() {
    auto calls = host_.calls();
    return std::ranges::count_if(calls, [](const std::string& c) { return c.starts_with("dialog "); });
  }

  test::TempDir base_;
  std::shared_ptr<DialogTestEvents> events_ = std::make_shared<DialogTestEvents>();
  test::MainLoop loop_;
  FakeTabHost host_;
  BrowserArea area_;
};

TEST_F(HeldDialogs, AnAnswerGoesToTheHostOnceAndClosesTheDialog) {
  auto tab = open("http://127.0.0.1:9/a.html");
  auto& engine = *area_.engine;
  show(tab, PageDialog{.id = 7, .kind = PageDialogKind::kPrompt, .message = "Name?", .origin = "http://127.0.0.1:9",
                       .default_text = "x"});
  ASSERT_TRUE(engine.tab_info(tab)->dialog);
  EXPECT_EQ(engine.tab_info(tab)->dialog->id, 7u);
  // The misfits come first, then a stale id is the host's to refuse.
  EXPECT_EQ(run({{"action", "dialog"}, {"tab", tab}, {"accept", true}, {"files", {"/etc/hostname"}}}).error(),
            "files answer a file chooser; this one is a prompt");
  EXPECT_EQ(engine.answer_page_dialog(tab, 8, DialogAnswer{.accept = true}).error(),
            "that dialog is no longer open in tab " + tab + " (browser.tabs shows the current one)");
  EXPECT_EQ(dialog_calls(), 0u);

  auto answered = run({{"action", "dialog"}, {"tab", tab}, {"accept", true}, {"text", "Ada"}, {"mute", true}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->at("result"), (Json{{"answered", "prompt"}, {"accept", true}}));
  loop_.sync([] {});
  EXPECT_FALSE(engine.tab_info(tab)->dialog);
  EXPECT_EQ(host_.calls().back(), "dialog " + tab + " 7 accept text=Ada mute");
  EXPECT_EQ(run({{"action", "dialog"}, {"tab", tab}, {"accept", true}}).error(), "no dialog is open in tab " + tab);
  EXPECT_EQ(dialog_calls(), 1u);

  // A closing report for another dialog leaves the open one alone.
  show(tab, PageDialog{.id = 9, .kind = PageDialogKind::kAlert, .message = "hi"});
  loop_.sync([&] { engine.page_dialog_closed(tab, 7); });
  EXPECT_EQ(engine.tab_info(tab)->dialog->id, 9u);
}

TEST_F(HeldDialogs, FileChooserAnswersPassTheUploadChecks) {
  auto tab = open("http://127.0.0.1:9/a.html");
  show(tab, PageDialog{.id = 3, .kind = PageDialogKind::kFile, .multiple = true});
  auto key = base_ / "home" / ".ssh" / "id_test";
  auto notes = base_ / "notes.txt";
  test::write_text(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  test::write_text(notes, "hello");
  auto refused = run({{"action", "dialog"}, {"tab", tab}, {"accept", true}, {"files", {notes.string(), key.string()}}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("SSH private key"), std::string::npos) << refused.error();
  EXPECT_EQ(dialog_calls(), 0u);
  ASSERT_TRUE(run({{"action", "dialog"}, {"tab", tab}, {"accept", true}, {"files", {notes.string()}}}));
  EXPECT_EQ(host_.calls().back(), "dialog " + tab + " 3 accept files=" + notes.string());
}

TEST_F(HeldDialogs, ColourPickerAnswersAColourNullOrTheRefusal) {
  auto& engine = *area_.engine;
  EXPECT_EQ(engine.pick_color("main").error(), "the colour picker is not available in this version of q7");
  host_.TEST_set_picked_color(std::optional<std::string>("#12ab34"));
  EXPECT_EQ(engine.pick_color("main").value(), std::optional<std::string>("#12ab34"));
  host_.TEST_set_picked_color(std::optional<std::string>());
  EXPECT_EQ(engine.pick_color("main").value(), std::nullopt);
  EXPECT_EQ(host_.calls().back(), "pick_color main");
}

TEST(HostlessDialogs, WithoutTheCapabilityAFittingAnswerIsRefused) {
  PageDialog alert{.id = 1, .kind = PageDialogKind::kAlert};
  EXPECT_EQ(page_dialog_misfit(alert, "t", 1, DialogAnswer{.accept = true}), std::nullopt);
  EXPECT_EQ(check_page_dialog_answer(alert, "t", 1, DialogAnswer{.accept = true}), kDialogAnswerRefusal);
}

}  // namespace
}  // namespace q7::browser
