// Quitting: the confirmation's words, the flush rounds, and the whole round over the recording shell.
#include "app/quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "app/desktop_app.h"
#include "app/quit_text.h"
#include "config/config.h"
#include "shell/fake_shell.h"
#include "updates/updates.h"

namespace q7 {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(QuitText, WordsTheBusyTerminalsAndTheLostChanges) {
  struct Case {
    // One entry for each busy terminal, so repeats count; an empty string is a program without a
    // known name.
    Strings programs;
    Strings unsaved;
    // None when there is nothing to ask about: no busy terminal and no unsaved file.
    std::optional<std::string> expected;
  };
  // Equal names are joined with a count, and at most four names are written out; the rest go into
  // "and n more", as do nameless programs. So "node", "node", "" is 3 terminals: node twice and 1
  // more. Files are shown by the last part of their path, at most three of them, so the fourth
  // becomes "1 more".
  const std::vector<Case> cases = {
      {{"vim"}, {}, "A terminal is running vim. It stops."},
      {{""}, {}, "A terminal is running a program. It stops."},
      {{"vim", "vim"}, {}, "2 terminals are running: vim \u00d72. They stop."},
      {{"", "", "node"}, {}, "3 terminals are running: node and 2 more. They stop."},
      {{"node", "node", ""}, {}, "3 terminals are running: node \u00d72 and 1 more. They stop."},
      {{"a", "b", "c", "d", "e", "f"}, {}, "6 terminals are running: a, b, c, d and 2 more. They stop."},
      {{"", ""}, {}, "2 terminals are running programs. They stop."},
      {{},
       {"a/x.md", "b.txt", "c/d/e.csv", "f"},
       "Changes to x.md, b.txt, e.csv and 1 more are not saved: quitting discards them."},
      {{}, {"dir/"}, "Changes to  are not saved: quitting discards them."},
      {{"vim"},
       {"notes.md"},
       "A terminal is running vim. It stops. Changes to notes.md are not saved: quitting discards them."},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quit_confirmation_text(c.programs, c.unsaved), c.expected) << testing::PrintToString(c.programs);
  }
}

TEST(DefaultApps, UnsupportedHereWithTheSixCategories) {
  auto status = default_apps_status();
  EXPECT_FALSE(status.supported);
  EXPECT_EQ(status.reason,
            "Choose q7 in your system's \u201cOpen with\u201d settings; making it the default from q7 is "
            "not available in this version of q7.");
  ASSERT_EQ(status.categories.size(), 6u);
  EXPECT_EQ(status.categories.back().category.id, "models");
  // The lookup goes by id and minds upper and lower case: "Markdown" is the label, "markdown" the
  // id.
  EXPECT_FALSE(find_default_app_category("Markdown"));
  EXPECT_EQ(find_default_app_category("markdown")->label, "Markdown");
}

TEST(QuitState, RoundsAreNumberedOnceAndAnswersCountOnce) {
  QuitState state;
  state.mark_ready("main");
  state.mark_ready("w2");
  auto first = state.round_start();
  // A round takes its list of windows at the start. Only these are waited for, whatever is marked
  // ready afterwards.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1u);
  EXPECT_EQ(first->labels, (Strings{"main", "w2"}));
  EXPECT_FALSE(state.round_start()) << "one round at a time";
  state.mark_ready("late");  // takes part from the next round only

  // Answers carry the round's number, so one that comes late from another round cannot stand in
  // for a window of this one.
  state.flushed("main", 7, {"old.md"});  // another round's number
  state.flushed("main", 1, {"b/x.md", "a.md"});
  state.flushed("main", 1, {"again.md"});  // answered already
  state.flushed("late", 1, {"late.md"});   // not pending
  state.flushed("w2", 1, {"a.md"});
  // Main reported b/x.md and a.md, w2 reported a.md; the result is joined, sorted and without
  // repeats. The three refused answers left no trace in it.
  EXPECT_EQ(state.round_wait(1, 10s), (Strings{"a.md", "b/x.md"})) << "all answered: no waiting, repeats gone";

  // A cancel must name the running round, so this one changes nothing. It also shows that the wait
  // above did not end the round: it goes on running until it is cancelled by its own number.
  state.round_cancel(2);
  EXPECT_EQ(state.running_round(), 1u);
  state.round_cancel(1);
  // After the cancel the reported files are gone as well.
  EXPECT_TRUE(state.round_wait(1, 10s).empty());
  auto second = state.round_start();
  ASSERT_TRUE(second);
  // The number goes on after a cancel, so a late answer to round 1 cannot be taken for one to
  // round 2.
  EXPECT_EQ(second->number, 2u);
  // The windows stay registered from round to round, and their labels come sorted, not in the
  // order in which they got ready.
  EXPECT_EQ(second->labels, (Strings{"late", "main", "w2"}));
}

TEST(QuitState, AWindowThatGoesAwayEndsTheWaitEarly) {
  QuitState state;
  state.mark_ready("w2");
  auto round = state.round_start();
  ASSERT_TRUE(round);
  // The wait blocks, so it runs on a thread of its own and returns how long it took.
  auto waited = std::async(std::launch::async, [&] {
    auto start = std::chrono::steady_clock::now();
    state.round_wait(round->number, 10s);
    return std::chrono::steady_clock::now() - start;
  });
  // Gives the other thread time to start waiting, so that the window's going has to wake it.
  // Should it be slower, it finds no one left to wait for and the test still holds.
  std::this_thread::sleep_for(20ms);
  // A label that takes no part must neither end the wait nor disturb the round.
  state.window_gone("unknown");
  state.window_gone("w2");
  // Far enough below the limit of 10 seconds to tell an early end from a timeout, even on a slow
  // machine.
  EXPECT_LT(waited.get(), 5s);
  EXPECT_TRUE(state.ready().empty());
}

// The whole round over the recording shell, the way the menu's quit runs it.
class QuitRound : public ::testing::Test {
 protected:
  FakeShell shell;
  std::shared_ptr<QuitState> state = std::make_shared<QuitState>();
  // Read through the hook each time the flow asks, so a test can change it between two rounds.
  Strings busy;
  // Counts the runs of the hook, so the tests see that it ran once for an exit and not at all for
  // a refused one.
  int before_exit = 0;
  std::shared_ptr<QuitFlow> flow;
  // The answering function may be called on another thread than the one reading the list, so both
  // take this lock.
  std::mutex asked_mutex;
  Strings asked;  // the messages of the questions
  // The answer to the next question; false stands for a user who cancels.
  bool accept = true;

  void answer_questions() {
    shell.set_confirm_answer([this](std::string_view message) {
      std::lock_guard lock(asked_mutex);
      asked.emplace_back(message);
      return accept;
    });
  }
  Strings questions() {
    std::lock_guard lock(asked_mutex);
    return asked;
  }

  void SetUp() override {
    ASSERT_TRUE(shell.open_window(WindowOptions{.label = "main"}));
    QuitHooks hooks;
    hooks.busy_terminal_programs = [this] { return busy; };
    hooks.before_exit = [this] { ++before_exit; };
    flow = std::make_shared<QuitFlow>(shell, state, std::move(hooks));
    answer_questions();
  }
  // Plays the main thread until `done` holds or a few seconds passed.
  template <class Done>
  bool pump_until(Done done) {
    // The condition is tested before the deadline, so one that already holds passes without
    // pumping. On a timeout the result is false, and the caller's ASSERT ends the test instead of
    // letting it hang.
    auto deadline = std::chrono::steady_clock::now() + 8s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      shell.pump(5ms);
    }
    return true;
  }
  // Matching by prefix lets a test leave out the round's number to find every flush, or add it to
  // wait for one particular round.
  Strings calls_starting(std::string_view prefix) const {
    Strings found;
    for (const auto& call : shell.calls()) {
      if (call.starts_with(prefix)) found.push_back(call);
    }
    return found;
  }
};

TEST_F(QuitRound, WithoutReadyWindowsItExitsAtOnceWithoutFlushing) {
  ASSERT_TRUE(flow->flush_webviews_then_exit(QuitRequest{}));
  ASSERT_TRUE(pump_until([&] { return shell.exit_code().has_value(); }));
  // A default request is a plain quit: code 0 and no relaunch, although it takes the same road as
  // a confirmed one.
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_TRUE(calls_starting("emit main app:flush").empty());
  EXPECT_TRUE(calls_starting("confirm").empty());
  EXPECT_EQ(before_exit, 1);
  EXPECT_TRUE(state->exit_requested());
  EXPECT_FALSE(state->relaunch_requested());
}

TEST_F(QuitRound, CancelKeepsTheWindowsRegisteredAndTheNextRoundIsNumberTwo) {
  state->mark_ready("main");
  accept = false;
  ASSERT_TRUE(flow->flush_webviews_then_exit(QuitRequest{}));
  // It returns false and sends no flush of its own; the single "app:flush 1" below confirms that.
  EXPECT_FALSE(flow->flush_webviews_then_exit(QuitRequest{})) << "a second quit while the round runs is ignored";
  ASSERT_TRUE(pump_until([&] { return !calls_starting("emit main app:flush").empty(); }));
  // The test plays the page here: it answers the flush with a file it could not save, and that
  // file is the reason for the question.
  state->flushed("main", 1, {"docs/notes.md"});
  // The end of the round shows that the refusal has been dealt with. Only then does a missing exit
  // code mean that the application stays.
  ASSERT_TRUE(pump_until([&] { return !state->running_round(); }));
  EXPECT_EQ(calls_starting("emit main app:flush"), (Strings{"emit main app:flush 1"}));
  // The recorded call holds only the title and the button; the message reaches the answering
  // function, so it is checked separately.
  EXPECT_EQ(calls_starting("confirm"), (Strings{"confirm main Quit q7? [Quit]"}));
  EXPECT_EQ(questions(), (Strings{"Changes to notes.md are not saved: quitting discards them."}));
  EXPECT_FALSE(shell.exit_code());
  EXPECT_EQ(before_exit, 0);

  accept = true;
  // The window is not marked ready again: it must still be registered to get the flush of round 2.
  busy = {"vim"};
  ASSERT_TRUE(flow->flush_webviews_then_exit(QuitRequest{}));
  ASSERT_TRUE(pump_until([&] { return !calls_starting("emit main app:flush 2").empty(); }));
  // An empty list means that all is saved, so this time the question speaks of the terminal only.
  state->flushed("main", 2, {});
  ASSERT_TRUE(pump_until([&] { return shell.exit_code().has_value(); }));
  EXPECT_EQ(questions().back(), "A terminal is running vim. It stops.");
  EXPECT_EQ(before_exit, 1);
}

TEST_F(QuitRound, AWindowThatIsGoneIsNotAwaited) {
  // No window with this label was ever opened in the shell. The flow has to notice that, drop it
  // from the ready ones and go on without an answer.
  state->mark_ready("gone");
  ASSERT_TRUE(flow->flush_webviews_then_exit(QuitRequest{}));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return shell.exit_code().has_value(); }));
  // Staying below the flow's own limit proves that the window was left out and not waited for
  // until time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, QuitFlow::kFlushWait);
  EXPECT_TRUE(state->ready().empty());
}

// The road of an exit signal: the windows still save, but nobody is asked.
TEST_F(QuitRound, ASignalQuitsAfterTheFlushWithoutAsking) {
  state->mark_ready("main");
  // Both the busy terminal and the unsaved file below would bring up the question on the ordinary
  // road; here neither may.
  busy = {"vim"};
  flow->quit_without_asking();
  ASSERT_TRUE(pump_until([&] { return !calls_starting("emit main app:flush 1").empty(); }));
  EXPECT_FALSE(shell.exit_code()) << "the windows get their chance to save first";
  state->flushed("main", 1, {"notes.md"});
  ASSERT_TRUE(pump_until([&] { return shell.exit_code().has_value(); }));
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_TRUE(calls_starting("confirm").empty());
  EXPECT_EQ(before_exit, 1);
}

TEST_F(QuitRound, ASignalDuringARunningRoundExitsAtOnce) {
  state->mark_ready("main");
  ASSERT_TRUE(flow->flush_webviews_then_exit(QuitRequest{}));
  // Unlike a second quit from the menu, which is ignored, this one overrides the running round,
  // though main has not answered yet.
  flow->quit_without_asking();
  ASSERT_TRUE(pump_until([&] { return shell.exit_code().has_value(); }));
  EXPECT_EQ(before_exit, 1) << "no wait for the running round";
  // The first round is still waiting on main. The answer lets it finish before the fixture is
  // taken apart.
  state->flushed("main", 1, {});
  ASSERT_TRUE(pump_until([&] { return !state->running_round(); }));
}

TEST_F(QuitRound, AContinuationIsNeverConfirmedAndGetsWhatWasNotSaved) {
  state->mark_ready("main");
  busy = {"vim"};  // never asked about: a continuation is not confirmed
  // The call blocks until the windows have answered, so it gets its own thread while this one
  // plays the main thread.
  auto waited = std::async(std::launch::async, [this] { return flow->flush_and_wait(); });
  ASSERT_TRUE(pump_until([&] { return !calls_starting("emit main app:flush 1").empty(); }));
  // No result at all means that no round could be started. That differs from an empty list, which
  // says that everything is saved.
  EXPECT_FALSE(flow->flush_and_wait()) << "a round is running";
  state->flushed("main", 1, {"b.md", "a.md", "b.md"});
  EXPECT_EQ(waited.get(), (Strings{"a.md", "b.md"}));
  EXPECT_TRUE(calls_starting("confirm").empty());
  EXPECT_FALSE(shell.exit_code());
  // The round is over once the call returns; the caller has nothing to cancel.
  EXPECT_FALSE(state->running_round());
}

// An update that installs and relaunches through the quit round, wired as the application wires it.
class UpdateThroughQuitRound : public QuitRound {
 protected:
  // An updater without network or files: it always offers 1.2.0, hands out an empty package and
  // counts the installs.
  struct Installer final : updates::Updater {
    std::function<void()> on_install;
    // Atomic because the install runs on another thread than the checks.
    std::atomic<int> installs = 0;
    std::expected<std::optional<updates::UpdateOffer>, std::string> check(const updates::UpdateRequest&) override {
      return updates::UpdateOffer{.version = "1.2.0"};
    }
    std::expected<std::shared_ptr<const updates::UpdatePackage>, std::string> download(
        const updates::UpdateOffer&, const updates::ProgressFn&) override {
      auto package = updates::UpdatePackage::create(std::nullopt);
      if (!package) return std::unexpected(package.error());
      return std::make_shared<const updates::UpdatePackage>(std::move(*package));
    }
    std::expected<void, std::string> install(const updates::UpdatePackage&, const updates::UpdateOffer&) override {
      // Called before the count goes up, so a test can look at the state at the very moment of the
      // install.
      if (on_install) on_install();
      ++installs;
      return {};
    }
  };
  // Ownership moves to the updates state in SetUp; this pointer only looks at the object and is
  // good as long as that state holds it.
  Installer* installer = nullptr;
  std::shared_ptr<updates::UpdatesState> updates;

  void SetUp() override {
    QuitRound::SetUp();
    auto owned = std::make_unique<Installer>();
    installer = owned.get();
    updates::UpdatesHooks hooks;
    // The hooks hold their own share of the flow, so they do not depend on the fixture's member.
    // The flush result decides whether the update may go on; true in the relaunch hook asks for a
    // start after the exit.
    hooks.flush_windows = [flow = flow] { return flow->flush_and_wait(); };
    hooks.relaunch = [flow = flow] { flow->exit_now(true); };
    updates = updates::apply_update_policy({"1.1.3", updates::PackageKind::kAppImage, nullptr}, std::move(owned),
                                           std::move(hooks), nullptr);
    // Each test starts with an update already downloaded, so only the install is left to be tried.
    updates::check_for_update(*updates);
    ASSERT_TRUE(updates->package);
    state->mark_ready("main");
  }
  // The install waits for the flush round, so it needs a thread of its own. The future's
  // destructor waits for that thread, so a test that ends early does not leave it running behind
  // the fixture.
  auto install(updates::InstallTrigger trigger) {
    return std::async(std::launch::async,
                      [this, trigger] { return updates::install_ready_update(*updates, true, trigger); });
  }
};

TEST_F(UpdateThroughQuitRound, TheWindowsFlushBeforeTheInstallThenTheAppRelaunches) {
  installer->on_install = [this] {
    EXPECT_FALSE(state->running_round()) << "the flush round has ended before the install";
  };
  auto installed = install(updates::InstallTrigger::kAsked);
  ASSERT_TRUE(pump_until([&] { return !calls_starting("emit main app:flush 1").empty(); }));
  // An install that did not wait for the answer would get time to show up here.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(installer->installs, 0) << "nothing is installed while the windows save";
  state->flushed("main", 1, {});
  // Nobody in the test asks for the exit: it comes from the relaunch hook after the install.
  ASSERT_TRUE(pump_until([&] { return shell.exit_code().has_value(); }));
  EXPECT_TRUE(installed.get());
  EXPECT_EQ(installer->installs, 1);
  EXPECT_TRUE(state->relaunch_requested());
  EXPECT_EQ(before_exit, 1);
}

TEST_F(UpdateThroughQuitRound, UnsavedWorkStopsTheIdleInstallAndAnyRestart) {
  {
    // The status is shared with the installing thread, so it is touched only under the lock.
    std::lock_guard lock(updates->mutex);
    updates->status.when_idle = true;
  }
  // The capture starts before the install thread and ends after its result is in, so the message
  // is sure to be in it.
  testing::internal::CaptureStderr();
  auto idle = install(updates::InstallTrigger::kIdle);
  ASSERT_TRUE(pump_until([&] { return !calls_starting("emit main app:flush 1").empty(); }));
  state->flushed("main", 1, {"notes.md"});
  auto idle_result = idle.get();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(idle_result);
  EXPECT_EQ(idle_result.error(), "windows have unsaved work");
  EXPECT_EQ(installer->installs, 0);
  EXPECT_NE(err.find("updates: not installing the update now: unsaved changes in notes.md"), std::string::npos) << err;
  {
    std::lock_guard lock(updates->mutex);
    EXPECT_TRUE(updates->package) << "the update stays ready";
    EXPECT_EQ(updates->status.phase, updates::UpdatePhase::kReady);
    EXPECT_TRUE(updates->status.when_idle) << "the idle install tries again later";
  }

  // Asked for now, the update installs but the application does not restart over the unsaved work.
  auto asked = install(updates::InstallTrigger::kAsked);
  // The refused install ended its round properly, so this one can start the next, number 2.
  ASSERT_TRUE(pump_until([&] { return !calls_starting("emit main app:flush 2").empty(); }));
  state->flushed("main", 2, {"notes.md"});
  // The install itself counts as a success, even though the restart is held back.
  EXPECT_TRUE(asked.get());
  EXPECT_EQ(installer->installs, 1);
  // An exit waiting for the main thread would run now; without this step its absence would prove
  // nothing.
  shell.pump(20ms);
  EXPECT_FALSE(shell.exit_code());
  EXPECT_FALSE(state->relaunch_requested());
}

TEST_F(QuitRound, HeadlessQuitsWithoutAskingAndSaysSo) {
  ::setenv("Q7_HEADLESS", "1", 1);  // each test runs in a process of its own
  busy = {"node"};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(flow->flush_webviews_then_exit(QuitRequest{}));
  // Kept in a variable and asserted later, because a failing ASSERT here would leave the test with
  // stderr still captured.
  bool exited = pump_until([&] { return shell.exit_code().has_value(); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(exited);
  // The question is skipped and taken as a yes, and the notice names both: what was not done and
  // what happens instead.
  EXPECT_NE(err.find("q7 headless: not doing the quit confirmation (quitting)\n"), std::string::npos) << err;
  EXPECT_TRUE(calls_starting("confirm").empty());
  EXPECT_EQ(shell.exit_code(), 0);
}

}  // namespace
}  // namespace q7
