// Page dialogs on the recording fake host with the `dialogs` capability: an open dialog reaches the tab
// record, an agent's fitting answer goes to the host once and closes it, a stale id and a secret file are
// refused before the host hears of them; and the colour picker's three answers.
#include "browser/engine/dialogs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "browser/agent/agent.h"
#include "browser/agent_fixture.h"
#include "browser/browser.h"
#include "browser/engine/frame_table.h"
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
    area_ = make_recording_area(host_, loop_, base_, events_, [] { return Json::object(); });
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
  show(tab, PageDialog{.id = 7,
                       .kind = PageDialogKind::kPrompt,
                       .message = "Name?",
                       .origin = "http://127.0.0.1:9",
                       .default_text = "x"});
  ASSERT_TRUE(engine.tab_info(tab)->dialog);
  EXPECT_EQ(engine.tab_info(tab)->dialog->id, 7u);
  // The misfits come first, then a stale id is the host's to refuse.
  EXPECT_EQ(run({{"action", "dialog"}, {"tab", tab}, {"accept", true}, {"files", {"/etc/hostname"}}}).error(),
            "files answer a file chooser; this one is a prompt");
  EXPECT_EQ(engine.dialogs().answer_page_dialog(tab, 8, DialogAnswer{.accept = true}).error(),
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

// Waits until the host is handed a page call that names `op` after the first `from` calls; its call id.
uint64_t wait_for_page_call(const FakeTabHost& host, size_t from, std::string_view op) {
  for (;;) {
    auto calls = host.calls();
    for (size_t i = from; i < calls.size(); ++i) {
      auto at = calls[i].find("window.__q7agent(");
      if (at == std::string::npos || calls[i].find(fmt::format("\"{}\"", op)) == std::string::npos) continue;
      return std::stoull(calls[i].substr(calls[i].find(", ", at) + 2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An alert that a click's handler opens holds the page's script, and with it the click's answer: the click
// answers the dialog at once, whether the page had taken the call yet or not, and the page's late answer after
// the dialog is answered goes nowhere.
TEST_F(HeldDialogs, AnAlertEndsTheCallsItHoldsAndTheActionAnswersIt) {
  auto tab = open("http://127.0.0.1:9/a.html");
  for (bool script_held : {true, false}) {
    SCOPED_TRACE(script_held ? "the script is held" : "the answer is held");
    (script_held ? [](FakeTabHost& h) { h.TEST_hold_scripts(true); }
                 : [](FakeTabHost& h) { h.TEST_hold_answers(true); })(host_);
    auto started = std::chrono::steady_clock::now();
    auto before = host_.calls().size();
    std::expected<Json, std::string> clicked;
    std::thread agent([&] { clicked = run({{"action", "click"}, {"tab", tab}, {"selector", "#ask"}}); });
    // The alert opens once the page has the call.
    auto call_id = wait_for_page_call(host_, before, "click");
    show(tab, PageDialog{.id = 20, .kind = PageDialogKind::kAlert, .message = "hi", .origin = "http://127.0.0.1:9"});
    agent.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ((*clicked)["tab"], tab);
    EXPECT_EQ((*clicked)["result"]["dialog"]["kind"], "alert");
    EXPECT_EQ((*clicked)["result"]["dialog"]["message"], "hi");
    // While it is open, the next call into the page is refused before the page hears of it.
    auto calls = host_.calls().size();
    EXPECT_EQ(run({{"action", "snapshot"}, {"tab", tab}}).error(),
              "the page shows an alert “hi” and waits for it — answer it with browser.dialog {accept, …} first");
    EXPECT_EQ(host_.calls().size(), calls);
    ASSERT_TRUE(run({{"action", "dialog"}, {"tab", tab}, {"accept", true}}));
    // The page goes on: its script and its answer come late and are dropped.
    host_.TEST_hold_scripts(false);
    host_.TEST_hold_answers(false);
    loop_.sync([&] { host_.TEST_release_scripts(std::optional<std::string>("\"queued\"")); });
    host_.TEST_post_message(tab,
                            to_compact(Json{{"n", host_.TEST_spec(tab)->nonce},
                                            {"t", "res"},
                                            {"id", call_id},
                                            {"ok", true},
                                            {"value", {{"late", true}}}}),
                            false);
    loop_.sync([] {});
    auto next = run({{"action", "click"}, {"tab", tab}, {"selector", "#ask"}});
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(next->at("result").contains("late"));
    EXPECT_FALSE(next->at("result").contains("dialog"));
  }
}

// Only the page whose script the dialog holds: an alert in a pop-up leaves a call into the tab's own page
// waiting, and a sign-in holds no script at all.
TEST_F(HeldDialogs, ADialogEndsOnlyTheCallsOfThePageItHolds) {
  auto tab = open("http://127.0.0.1:9/a.html");
  auto& engine = *area_.engine;
  host_.TEST_hold_answers(true);
  for (auto dialog : {PageDialog{.id = 30, .kind = PageDialogKind::kAlert, .message = "pop", .popup = true},
                      PageDialog{.id = 31, .kind = PageDialogKind::kAuth, .origin = "http://127.0.0.1:9"}}) {
    std::expected<Json, std::string> called;
    auto before = host_.calls().size();
    std::thread caller([&] { called = engine.calls().page_call(tab, "glance", "{}", std::chrono::seconds(1), false); });
    wait_for_page_call(host_, before, "glance");
    show(tab, dialog);
    caller.join();
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error(), "glance timed out after 1s (the page may still be loading)");
    loop_.sync([&] { engine.page_dialog_closed(tab, dialog.id); });
  }
}

// A pop-up's dialog holds the pop-up's page: a wait for the tab's own load goes on waiting, where the page's
// own dialog settles it at once.
TEST_F(HeldDialogs, APopupsDialogLeavesTheTabsLoadWaitWaiting) {
  auto tab = open("http://127.0.0.1:9/a.html");
  auto& engine = *area_.engine;
  // The first page's load ends on its own time: count from after it, or its end settles the wait below.
  for (int i = 0; i < 1000 && engine.tab_info(tab)->loading; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(engine.tab_info(tab)->loading);
  loop_.sync([&] { host_.TEST_hold_loads(true); });
  auto seq = engine.load_seq(tab);
  loop_.sync([&] { host_.TEST_page_navigates(tab, "http://127.0.0.1:9/b.html"); });
  bool settled = true;
  std::thread waiter([&] { settled = engine.wait_for_load(tab, seq, std::chrono::milliseconds(1500)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  show(tab, PageDialog{.id = 40, .kind = PageDialogKind::kAlert, .message = "pop", .popup = true});
  waiter.join();
  EXPECT_FALSE(settled);
  loop_.sync([&] { engine.page_dialog_closed(tab, 40); });
  std::thread page_waiter([&] { settled = engine.wait_for_load(tab, seq, std::chrono::seconds(30)); });
  show(tab, PageDialog{.id = 41, .kind = PageDialogKind::kAlert, .message = "page"});
  page_waiter.join();
  EXPECT_TRUE(settled);
}

// A tab's own page and a pop-up of it can each hold a dialog: the tab shows the later, and the earlier again once
// the later is answered, whichever of them closes first.
TEST_F(HeldDialogs, TheTabsAndAPopupsDialogsAreBothKept) {
  auto tab = open("http://127.0.0.1:9/a.html");
  auto& engine = *area_.engine;
  auto shown = [&]() -> std::optional<uint64_t> {
    auto info = engine.tab_info(tab);
    return info && info->dialog ? std::optional(info->dialog->id) : std::nullopt;
  };
  show(tab, PageDialog{.id = 50, .kind = PageDialogKind::kAlert, .message = "page"});
  show(tab, PageDialog{.id = 51, .kind = PageDialogKind::kAlert, .message = "pop", .popup = true});
  EXPECT_EQ(shown(), 51u);
  loop_.sync([&] { engine.page_dialog_closed(tab, 51); });
  EXPECT_EQ(shown(), 50u);
  auto answered = engine.dialogs().answer_page_dialog(tab, 50, DialogAnswer{.accept = true});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(shown(), std::nullopt);

  show(tab, PageDialog{.id = 52, .kind = PageDialogKind::kConfirm, .message = "page"});
  show(tab, PageDialog{.id = 53, .kind = PageDialogKind::kPrompt, .message = "pop", .popup = true});
  loop_.sync([&] { engine.page_dialog_closed(tab, 52); });
  EXPECT_EQ(shown(), 53u);
  loop_.sync([&] { engine.page_dialog_closed(tab, 53); });
  EXPECT_EQ(shown(), std::nullopt) << "the dialog answered under the other does not come back";
}

// A passkey the engine cannot use: answering the notice clears it, and with open the page goes to the desktop's
// other browser, where there is one.
TEST_F(HeldDialogs, APasskeyNoticeIsClearedAndThePageOpensInAnotherBrowser) {
  auto commands = browser_commands(area_.engine);
  auto answer = [&](const std::string& tab, bool open) -> std::expected<Json, std::string> {
    for (const auto& c : commands) {
      if (c.name == "browser_passkey_answer") {
        auto r = c.body(CallContext{.window = "main"}, Json{{"id", tab}, {"open", open}});
        if (!r) return std::unexpected(r.error());
        return Json::parse(r->dump());
      }
    }
    return std::unexpected(std::string("no command"));
  };
  auto& engine = *area_.engine;
  auto notice = [&](const std::string& tab) {
    engine.change_tab(tab, [](TabInfo& info, TabAgentHold&) {
      info.passkey = PasskeyNotice{.origin = "http://127.0.0.1:9", .op = "signIn", .at = 1};
      return true;
    });
  };
  auto others = [&] {
    auto calls = host_.calls();
    return std::ranges::count_if(calls, [](const std::string& c) { return c.starts_with("other_browser "); });
  };
  auto tab = open("http://127.0.0.1:9/a.html");
  EXPECT_EQ(answer("bt0000000000000x", true).error(), "no tab bt0000000000000x");
  // No notice: nothing happens, whatever open says.
  EXPECT_TRUE(answer(tab, true)->is_null());
  EXPECT_EQ(others(), 0);

  notice(tab);
  EXPECT_EQ(answer(tab, true).error(), "no other browser found");
  EXPECT_FALSE(engine.tab_info(tab)->passkey);

  host_.TEST_set_other_browser(true);
  notice(tab);
  EXPECT_TRUE(answer(tab, false)->is_null());
  EXPECT_EQ(others(), 0);
  notice(tab);
  auto opened = answer(tab, true);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->is_null());
  EXPECT_FALSE(engine.tab_info(tab)->passkey);
  EXPECT_EQ(host_.calls().back(), "other_browser http://127.0.0.1:9/a.html");

  // Only web pages go there.
  auto local = open("about:blank");
  notice(local);
  EXPECT_EQ(answer(local, true).error(), "only web pages open in another browser");
  EXPECT_EQ(others(), 1);
}

// What a failed passkey request becomes: only the engine's four rejections of a sign-in or a new passkey on a web
// page, and the notice holds the page's origin only.
TEST(PasskeyNotice, AFailedRequestOnAWebPageGivesANoticeOfItsOrigin) {
  struct Case {
    std::string_view op, err, address;
    std::optional<PasskeyNotice> notice;
  };
  const Case cases[] = {
      {"get", "NotAllowedError", "https://ada:pw@example.com:443/login?x#y",
       PasskeyNotice{.origin = "https://example.com", .op = "signIn", .at = 5}},
      {"create", "NotSupportedError", "http://127.0.0.1:8080/a",
       PasskeyNotice{.origin = "http://127.0.0.1:8080", .op = "create", .at = 5}},
      {"get", "SecurityError", "https://a.test/", PasskeyNotice{.origin = "https://a.test", .op = "signIn", .at = 5}},
      {"get", "UnknownError", "https://a.test/", PasskeyNotice{.origin = "https://a.test", .op = "signIn", .at = 5}},
      {"get", "AbortError", "https://a.test/", std::nullopt},
      {"get", "notallowederror", "https://a.test/", std::nullopt},
      {"get", "", "https://a.test/", std::nullopt},
      {"signIn", "NotAllowedError", "https://a.test/", std::nullopt},
      {"get", "NotAllowedError", "file:///tmp/a.html", std::nullopt},
      {"get", "NotAllowedError", "about:blank", std::nullopt},
      {"get", "NotAllowedError", "not an address", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passkey_notice_for_failure(c.op, c.err, c.address, std::nullopt, 5), c.notice)
        << c.op << " " << c.err << " " << c.address;
  }
}

// The page helper's report sets the tab's notice (nonce-checked; the page's own world cannot), a later one replaces
// it, the interface's answer clears it, and a page of another site drops it.
TEST_F(HeldDialogs, AHelperReportSetsThePasskeyNoticeAndTheAnswerClearsIt) {
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  auto report = [&](std::string op, std::string err, std::string nonce, bool main_world) {
    host_.TEST_post_message(tab, to_compact(Json{{"n", nonce}, {"t", "passkey"}, {"op", op}, {"err", err}}),
                            main_world);
    loop_.sync([] {});
  };
  auto nonce = host_.TEST_spec(tab)->nonce;
  report("get", "NotAllowedError", nonce, true);
  report("get", "NotAllowedError", "", true);
  report("get", "NotAllowedError", "wrong", false);
  report("get", "AbortError", nonce, false);
  EXPECT_FALSE(engine.tab_info(tab)->passkey);

  report("get", "NotAllowedError", nonce, false);
  auto first = engine.tab_info(tab)->passkey;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->origin, "http://127.0.0.1:9");
  EXPECT_EQ(first->op, "signIn");
  EXPECT_FALSE(first->browser);
  EXPECT_GT(first->at, 0u);
  report("create", "NotSupportedError", nonce, false);
  EXPECT_EQ(engine.tab_info(tab)->passkey->op, "create");

  // Another page of the same site keeps it; the answer clears it.
  host_.TEST_page_navigates(tab, "http://127.0.0.1:9/b.html");
  loop_.sync([] {});
  ASSERT_TRUE(engine.tab_info(tab)->passkey);
  ASSERT_TRUE(engine.clear_passkey_notice(tab));
  EXPECT_FALSE(engine.tab_info(tab)->passkey);
  EXPECT_FALSE(engine.clear_passkey_notice(tab));

  // Another site's page drops it.
  report("get", "SecurityError", nonce, false);
  ASSERT_TRUE(engine.tab_info(tab)->passkey);
  host_.TEST_page_navigates(tab, "http://127.0.0.2:9/");
  loop_.sync([] {});
  EXPECT_FALSE(engine.tab_info(tab)->passkey);

  // A pop-up's helper names its own document, whose site the notice gets.
  host_.TEST_post_message(tab,
                          to_compact(Json{{"n", nonce},
                                          {"t", "passkey"},
                                          {"op", "create"},
                                          {"err", "NotAllowedError"},
                                          {"href", "https://pay.test:8443/p?q"}}),
                          false);
  loop_.sync([] {});
  ASSERT_TRUE(engine.tab_info(tab)->passkey);
  EXPECT_EQ(engine.tab_info(tab)->passkey->origin, "https://pay.test:8443");
}

// A sub-frame's helper reports with the sub-frames' secret (never the nonce, and only as a frame's report): the
// notice names the frame's site and stays while the tab's page stays on its own site.
TEST_F(HeldDialogs, ASubFramesPasskeyReportNamesTheFrameAndGoesWithThePagesSite) {
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  auto nonce = host_.TEST_spec(tab)->nonce;
  auto secret = frame_helper_secret(nonce);
  auto report = [&](std::string type, std::string key) {
    host_.TEST_post_message(tab,
                            to_compact(Json{{"n", key},
                                            {"t", type},
                                            {"op", "get"},
                                            {"err", "NotSupportedError"},
                                            {"href", "http://127.0.0.2:7/sign-in.html"}}),
                            false);
    loop_.sync([] {});
  };
  report("framePasskey", nonce);
  report("passkey", secret);
  EXPECT_FALSE(engine.tab_info(tab)->passkey);
  report("framePasskey", secret);
  ASSERT_TRUE(engine.tab_info(tab)->passkey);
  EXPECT_EQ(engine.tab_info(tab)->passkey->origin, "http://127.0.0.2:7");
  EXPECT_EQ(engine.tab_info(tab)->passkey->op, "signIn");
  host_.TEST_page_navigates(tab, "http://127.0.0.1:9/b.html");
  loop_.sync([] {});
  ASSERT_TRUE(engine.tab_info(tab)->passkey);
  host_.TEST_page_navigates(tab, "http://127.0.0.2:7/");
  loop_.sync([] {});
  EXPECT_FALSE(engine.tab_info(tab)->passkey);

  // The answer that opens another browser hands it the tab's page, not the frame's.
  host_.TEST_page_navigates(tab, "http://127.0.0.1:9/c.html");
  loop_.sync([] {});
  report("framePasskey", secret);
  host_.TEST_set_other_browser(true);
  for (const auto& c : browser_commands(area_.engine)) {
    if (c.name == "browser_passkey_answer") {
      ASSERT_TRUE(c.body(CallContext{.window = "main"}, Json{{"id", tab}, {"open", true}}));
    }
  }
  EXPECT_EQ(host_.calls().back(), "other_browser http://127.0.0.1:9/c.html");
}

TEST_F(HeldDialogs, ColourPickerAnswersAColourNullOrTheRefusal) {
  auto& engine = *area_.engine;
  EXPECT_EQ(engine.dialogs().pick_color("main").error(), "the colour picker is not available in this version of q7");
  host_.TEST_set_picked_color(std::optional<std::string>("#12ab34"));
  EXPECT_EQ(engine.dialogs().pick_color("main").value(), std::optional<std::string>("#12ab34"));
  host_.TEST_set_picked_color(std::optional<std::string>());
  EXPECT_EQ(engine.dialogs().pick_color("main").value(), std::nullopt);
  EXPECT_EQ(host_.calls().back(), "pick_color main");
}

TEST(HostlessDialogs, WithoutTheCapabilityAFittingAnswerIsRefused) {
  PageDialog alert{.id = 1, .kind = PageDialogKind::kAlert};
  EXPECT_EQ(page_dialog_misfit(alert, "t", 1, DialogAnswer{.accept = true}), std::nullopt);
  EXPECT_EQ(check_page_dialog_answer(alert, "t", 1, DialogAnswer{.accept = true}), kDialogAnswerRefusal);
}

}  // namespace
}  // namespace q7::browser
