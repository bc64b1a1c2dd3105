// Hand-off and take-over, the target's session and consent, and page dialogs as agents meet them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "browser/agent/agent.h"
#include "browser/agent_fixture.h"
#include "browser/data/download_table.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/emulation.h"
#include "browser/engine/dialogs.h"
#include "browser/engine/frame_table.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A hand-off blocks its caller until someone answers, so each one runs on a second thread through
// std::async while this thread plays the user. The future's get() then joins the two: whatever is
// read after it comes from a hand-off that has ended.
TEST_F(AgentDispatcher, HandoffWaitsForTheUserAndTakeOverStopsActions) {
  auto t1 = open("http://127.0.0.1:9/a.html");
  auto& engine = *area_.engine;
  // An open tab with nothing waiting and an unknown tab id fail with the same wording, since an
  // answer is only matched against waiting hand-offs.
  EXPECT_EQ(answer_agent_handoff(engine, t1, true).error(), "no hand-off is waiting on tab " + t1);
  EXPECT_EQ(answer_agent_handoff(engine, "bt0", true).error(), "no hand-off is waiting on tab bt0");

  // Polls until the other thread has published its hand-off on the tab, for about 10 s at most
  // (2000 rounds of 5 ms). Without this the answer could arrive first and be refused as "no
  // hand-off is waiting". On giving up it returns silently, and the expectations after it fail
  // instead.
  auto wait_for_handoff = [&] {
    for (int i = 0; i < 2000 && !engine.tab_info(t1)->agent.handoff; ++i) std::this_thread::sleep_for(5ms);
  };
  // Done.
  auto waiting = std::async(std::launch::async, [&] {
    return run({{"action", "handoff"}, {"tab", t1}, {"message", "  Sign   in "}}, "Claude");
  });
  wait_for_handoff();
  // The user sees the normalized message: the ends are trimmed and the three inner spaces become
  // one.
  EXPECT_EQ(engine.tab_info(t1)->agent.handoff, "Sign in");
  EXPECT_TRUE(answer_agent_handoff(engine, t1, true));
  auto done = waiting.get().value()["result"];
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(done["reason"], "the user pressed Done");
  EXPECT_EQ(done["page"]["url"], "http://127.0.0.1:9/a.html");
  // Read only after get(), when the hand-off has returned. Its message is cleared from the tab by
  // then, while the note of the last step stays behind.
  EXPECT_FALSE(engine.tab_info(t1)->agent.handoff);
  EXPECT_EQ(engine.tab_info(t1)->agent.last, "You finished the step");

  // Taking over ends the hand-off; acting steps are then refused, reading ones still run.
  waiting = std::async(std::launch::async, [&] {
    return run({{"action", "handoff"}, {"tab", t1}, {"message", "Pay"}});
  });
  wait_for_handoff();
  // Take-over is a change from off to on here, and that change is what ends the waiting hand-off
  // with done false. The whole object is compared below, so an extra member in the result would
  // fail too.
  EXPECT_TRUE(set_agent_takeover(engine, t1, true));
  done = waiting.get().value()["result"];
  EXPECT_EQ(done, (Json{{"done", false},
                        {"reason", "the user took over the tab"},
                        {"page", {{"url", "http://127.0.0.1:9/a.html"}, {"title", "a"}}}}));
  EXPECT_EQ(engine.tab_info(t1)->agent.last, "Hand-off ended");
  // The take-over set above is still in force until it is switched off further down. The click is
  // therefore refused for the state of the tab, whatever e1 refers to.
  EXPECT_EQ(run({{"action", "click"}, {"tab", t1}, {"ref", "e1"}}).error(),
            "the user took over this tab — ask them to hand it back (“Let agent continue”), or open a new tab");
  EXPECT_TRUE(run({{"action", "snapshot"}, {"tab", t1}}));
  // A tab already taken over keeps waiting when taken over again; dismissing ends it.
  waiting = std::async(std::launch::async, [&] { return run({{"action", "handoff"}, {"tab", t1}, {"message", "x"}}); });
  wait_for_handoff();
  EXPECT_TRUE(set_agent_takeover(engine, t1, true));
  // Gives the waiting thread time to react to the repeated take-over. Had it ended the hand-off,
  // the answer on the next line would find nothing waiting and fail.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(answer_agent_handoff(engine, t1, false));
  EXPECT_EQ(waiting.get().value()["result"]["reason"], "the user dismissed it");
  EXPECT_TRUE(set_agent_takeover(engine, t1, false));
  EXPECT_EQ(engine.tab_info(t1)->agent.last, "Agent may continue");
  // Unlike an answer to a hand-off, a take-over looks up the tab itself, so the error names the
  // missing tab.
  EXPECT_EQ(set_agent_takeover(engine, "bt0", false).error(), "no tab bt0");

  // Time-outs are held between 1 and 900 s; a closed tab ends the wait.
  auto timed = agent_handoff(engine, t1, "", "Sign in", 500, 20ms).value();
  // The 500 ms asked for are raised to the lower limit, which is why the reason speaks of 1 s.
  EXPECT_EQ(timed["reason"], "no answer within 1 s");
  // A tab that does not exist is an ordinary outcome with done false, not an error, and the result
  // has no page member because there is no page to describe.
  EXPECT_EQ(agent_handoff(engine, "bt0", "", "Sign in", std::nullopt, 20ms).value(),
            (Json{{"done", false}, {"reason", "the tab was closed"}}));
  // A message of blanks is empty once normalized, and is refused so that the user is never asked
  // to do nothing.
  EXPECT_EQ(run({{"action", "handoff"}, {"tab", t1}, {"message", " "}}).error(),
            "message: say what the user should do (e.g. “Sign in with your security key, then press Done”)");
}

TEST_F(AgentDispatcher, TargetsNameTheTabSessionAndConsent) {
  // The answer for an action without a target: the members are present but null, and no consent is
  // needed.
  auto nulls = Json{
      {"tab", nullptr}, {"session", nullptr}, {"profile", nullptr}, {"profileName", nullptr}, {"needsConsent", false}};
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "tabs"}}).value(), nulls);
  // No tab is open yet, so a click that names none has no target. That is not an error at this
  // stage; the same request resolves to t1 once that tab is open.
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "click"}}).value(), nulls);
  // Compares just the 12 characters of the prefix, so the list of known actions behind it can
  // change freely.
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "clik"}}).error().substr(0, 12), "bad action: ");
  // Opening needs no existing tab: with no session given, the target is the default profile.
  auto opened = agent_action_target(area_, Json{{"action", "open"}, {"url", "x"}}).value();
  EXPECT_EQ(opened["profile"], "default");
  EXPECT_EQ(opened["profileName"], "Default");
  EXPECT_EQ(opened["session"], (Json{{"kind", "profile"}, {"id", "default"}}));
  auto t1 = open("http://127.0.0.1:9/a.html");
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "click"}}).value()["tab"], t1);
  // A mailto link does not open in a browser tab, so it has no target, while the https link below
  // would land in the default profile.
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "openLink"}, {"url", "mailto:a@b"}}).value(), nulls);
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "openLink"}, {"url", "https://a.b/"}}).value()["profile"],
            "default");
  // Two independent settings change at once: the first makes a click on t1 need consent, the
  // second sends links out of this browser, so the https link that had a profile above now has no
  // target.
  settings_ = {{"browser", {{"shareWithAgents", false}}}, {"links", {{"openIn", "system"}}}};
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "click"}, {"tab", t1}}).value()["needsConsent"], true);
  EXPECT_EQ(agent_action_target(area_, Json{{"action", "openLink"}, {"url", "https://a.b/"}}).value(), nulls);
  // A session named in the request is passed on as it stands, without any tab being involved.
  EXPECT_EQ(
      agent_action_target(area_, Json{{"action", "clearData"}, {"session", {{"kind", "clean"}}}}).value()["session"],
      (Json{{"kind", "clean"}}));
}

TEST_F(AgentDispatcher, PageDialogsBlockScriptsAndAnswersAreCheckedThenRefused) {
  auto t1 = open("http://127.0.0.1:9/a.html");
  auto t2 = open("http://127.0.0.1:9/b.html", {{"session", {{"kind", "clean"}}}});
  auto& engine = *area_.engine;
  // Puts a dialog straight into the tab's state, so no page has to raise one. Showing another
  // dialog replaces the one before it, which the sign-in cases at the end rely on.
  auto show = [&](const std::string& tab, PageDialog dialog) {
    engine.change_tab(tab, [&](TabInfo& info, TabAgentHold&) {
      info.dialog = dialog;
      return true;
    });
  };
  EXPECT_EQ(run({{"action", "dialog"}, {"tab", t1}, {"accept", true}}).error(), "no dialog is open in tab " + t1);
  show(t1, PageDialog{.id = 4, .kind = PageDialogKind::kAlert, .message = "Hi", .origin = "http://127.0.0.1:9"});
  // An expression cannot run while the alert holds the page, so the refusal quotes the dialog and
  // names the call that answers it.
  EXPECT_EQ(run({{"action", "eval"}, {"tab", t1}, {"expression", "1"}}).error(),
            "the page shows an alert “Hi” and waits for it — answer it with browser.dialog {accept, …} first");
  // Reading the state still works under the dialog, and reports it together with how to answer it;
  // no focused element is given meanwhile.
  auto state = run({{"action", "state"}, {"tab", t1}}).value()["result"];
  EXPECT_EQ(state["dialog"], (Json{{"kind", "alert"},
                                   {"message", "Hi"},
                                   {"origin", "http://127.0.0.1:9"},
                                   {"answer", "browser.dialog {accept, …}"}}));
  EXPECT_EQ(state["focused"], nullptr);
  // The dialog is already there, so the wait is met at once and returns it.
  EXPECT_EQ(run({{"action", "wait"}, {"tab", t1}, {"dialog", true}}).value()["result"]["dialog"]["message"], "Hi");
  std::string long_message;
  for (int i = 0; i < 100; ++i) long_message += "é";
  // The message is cut to 80 characters, not bytes: each é takes two bytes in UTF-8, so the 160
  // bytes kept are 80 of the 100 letters. No ellipsis marks the cut.
  EXPECT_EQ(describe_blocking_dialog(PageDialog{.kind = PageDialogKind::kConfirm, .message = long_message}),
            "the page shows a confirm “" + long_message.substr(0, 160) +
                "” and waits for it — answer it with "
                "browser.dialog {accept, …} first");
  EXPECT_EQ(
      describe_page_dialog(PageDialog{.kind = PageDialogKind::kFile, .accept = {".png", ".jpg"}, .multiple = true}),
      (Json{{"kind", "file"},
            {"message", ""},
            {"origin", ""},
            {"answer", "browser.dialog {accept, …}"},
            {"accept", {".png", ".jpg"}},
            {"multiple", true}}));
  // A prompt without a default text leaves the member out, while an empty default is reported as
  // "", so the two can be told apart.
  EXPECT_FALSE(describe_page_dialog(PageDialog{.kind = PageDialogKind::kPrompt}).contains("defaultText"));
  EXPECT_EQ(describe_page_dialog(PageDialog{.kind = PageDialogKind::kPrompt, .default_text = ""})["defaultText"], "");
  EXPECT_EQ(run({{"action", "dialog"}, {"tab", t1}, {"accept", true}, {"text", "x"}}).error(),
            "text answers a prompt dialog; this one is a alert");
  // A well-formed answer passes the checks and is then refused all the same. Elsewhere in this
  // test, this refusal therefore means that no earlier check objected.
  EXPECT_EQ(run({{"action", "dialog"}, {"tab", t1}, {"accept", true}}).error(), kDialogAnswerRefusal);

  // Runs the answer checks alone, without a tab; "t" only appears in messages. The answer must be
  // readable, since value() throws on one that is not.
  auto check = [&](const PageDialog& dialog, const Json& answer, std::optional<uint64_t> id = std::nullopt) {
    return check_page_dialog_answer(dialog, "t", id, dialog_answer_from_value(answer).value());
  };
  PageDialog auth{.id = 1, .kind = PageDialogKind::kAuth, .origin = "https://a.b"};
  PageDialog file{.id = 2, .kind = PageDialogKind::kFile};
  EXPECT_EQ(check(auth, {{"accept", true}}), "a sign-in needs username (and password) — or accept: false to cancel it");
  // The user name is missing here too, but mute is reported: whether a member fits the kind of
  // dialog is checked first.
  EXPECT_EQ(check(auth, {{"accept", true}, {"mute", true}}),
            "mute applies to alert / confirm / prompt; this one is a auth");
  // The answer is meant for dialog 9 while dialog 1 is open. The id keeps an answer from reaching
  // a dialog that came up later than the one the agent saw.
  EXPECT_EQ(check(auth, {{"accept", true}}, 9),
            "that dialog is no longer open in tab t (browser.tabs shows the current one)");
  EXPECT_EQ(check(file, {{"accept", true}}), "pass files: [absolute paths] — or accept: false to cancel the chooser");
  // The chooser is not marked multiple, so two paths are one too many, and that is reported
  // whether or not they exist.
  EXPECT_EQ(check(file, {{"accept", true}, {"files", {"/a", "/b"}}}), "this chooser takes one file (got 2)");
  EXPECT_EQ(check(file, {{"accept", true}, {"files", {"a.txt"}}}), "a.txt is not an absolute path");
  EXPECT_EQ(check(file, {{"accept", true}, {"files", {"/no/such/file"}}}), "no such file /no/such/file");
  EXPECT_EQ(check(file, {{"accept", true}, {"files", {base_.path().string()}}}),
            base_.path().string() + " is a folder; this chooser takes files");
  // Cancelling needs no files, so nothing stands in the way before the general refusal.
  EXPECT_EQ(check(file, {{"accept", false}}), kDialogAnswerRefusal);
  // An answer may also be read from an array, by position, hence a complaint about length here and
  // about a missing field for the empty object below.
  EXPECT_EQ(dialog_answer_from_value(Json::array()).error().message,
            "invalid length 0, expected struct Answer with 6 elements");
  EXPECT_EQ(dialog_answer_from_value(Json::object()).error().message, "missing field `accept`");

  // A sign-in's password is the user's, except in clean sessions.
  show(t1, auth);
  show(t2, auth);
  Json sign_in = {{"action", "dialog"}, {"accept", true}, {"username", "me"}, {"password", "pw"}};
  sign_in["tab"] = t1;
  EXPECT_EQ(run(sign_in).error(),
            "the sign-in of https://a.b is a password field: q7 does not let agents type passwords (only in clean "
            "sessions, for testing) — ask the user to sign in with browser.handoff {message: \"Sign in, then press "
            "Done\"}");
  sign_in["tab"] = t2;
  // The clean session gets past the password rule and meets only the general refusal, which shows
  // that the rule is applied before it.
  EXPECT_EQ(run(sign_in).error(), kDialogAnswerRefusal);
}

}  // namespace
}  // namespace q7::browser
