// Quitting: the confirmation's words, the flush rounds, and the whole round over the recording shell.
#include "app/quit.h"

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/desktop_app.h"
#include "app/quit_text.h"
#include "config/config.h"
#include "shell/fake_shell.h"

namespace q7 {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(QuitText, WordsTheBusyTerminalsAndTheLostChanges) {
  struct Case {
    Strings programs;
    Strings unsaved;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"vim"}, {}, "A terminal is running vim. It stops."},
      {{""}, {}, "A terminal is running a program. It stops."},
      {{"vim", "vim"}, {}, "2 terminals are running: vim \u00d72. They stop."},
      {{"", "", "node"}, {}, "3 terminals are running: node and 2 more. They stop."},
      {{"node", "node", ""}, {}, "3 terminals are running: node \u00d72 and 1 more. They stop."},
      {{"a", "b", "c", "d", "e", "f"}, {}, "6 terminals are running: a, b, c, d and 2 more. They stop."},
      {{"", ""}, {}, "2 terminals are running programs. They stop."},
      {{}, {"a/x.md", "b.txt", "c/d/e.csv", "f"}, "Changes to x.md, b.txt, e.csv and 1 more could not be saved and are lost."},
      {{}, {"dir/"}, "Changes to  could not be saved and are lost."},
      {{"vim"}, {"notes.md"}, "A terminal is running vim. It stops. Changes to notes.md could not be saved and are lost."},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quit_confirmation_text(c.programs, c.unsaved), c.expected) << testing::PrintToString(c.programs);
  }
}

TEST(DefaultApps, UnsupportedHereWithTheSixCategories) {
  auto status = default_apps_status();
  EXPECT_FALSE(status.supported);
  EXPECT_EQ(status.reason, "Choose q7 in your system's \u201cOpen with\u201d settings; making it the default from q7 is "
                           "available on macOS for now.");
  ASSERT_EQ(status.categories.size(), 6u);
  EXPECT_EQ(status.categories.back().category.id, "models");
  EXPECT_FALSE(find_default_app_category("Markdown"));
  EXPECT_EQ(find_default_app_category("markdown")->label, "Markdown");
}

TEST(QuitState, RoundsAreNumberedOnceAndAnswersCountOnce) {
  QuitState state;
  state.mark_ready("main");
  state.mark_ready("w2");
  auto first = state.round_start();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1u);
  EXPECT_EQ(first->labels, (Strings{"main", "w2"}));
  EXPECT_FALSE(state.round_start()) << "one round at a time";
  state.mark_ready("late");  // takes part from the next round only

  state.flushed("main", 7, {"old.md"});  // another round's number
  state.flushed("main", 1, {"b/x.md", "a.md"});
  state.flushed("main", 1, {"again.md"});  // answered already
  state.flushed("late", 1, {"late.md"});   // not pending
  state.flushed("w2", 1, {"a.md"});
  EXPECT_EQ(state.round_wait(1, 10s), (Strings{"a.md", "b/x.md"})) << "all answered: no waiting, repeats gone";

  state.round_cancel(2);
  EXPECT_EQ(state.running_round(), 1u);
  state.round_cancel(1);
  EXPECT_TRUE(state.round_wait(1, 10s).empty());
  auto second = state.round_start();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->number, 2u);
  EXPECT_EQ(second->labels, (Strings{"late", "main", "w2"}));
}

TEST(QuitState, AWindowThatGoesAwayEndsTheWaitEarly) {
  QuitState state;
  state.mark_ready("w2");
  auto round = state.round_start();
  ASSERT_TRUE(round);
  auto waited = std::async(std::launch::async, [&] {
    auto start = std::chrono::steady_clock::now();
    state.round_wait(round->number, 10s);
    return std::chrono::steady_clock::now() - start;
  });
  std::this_thread::sleep_for(20ms);
  state.window_gone("unknown");
  state.window_gone("w2");
  EXPECT_LT(waited.get(), 5s);
  EXPECT_TRUE(state.ready().empty());
}

// The whole round over the recording shell, the way the menu's quit runs it.
class QuitRound : public ::testing::Test {
 protected:
  FakeShell shell;
  std::shared_ptr<QuitState> state = std::make_shared<QuitState>();
  Strings busy;
  int before_exit = 0;
  std::shared_ptr<QuitFlow> flow;
  std::mutex asked_mutex;
  Strings asked;  // the messages of the questions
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
    auto deadline = std::chrono::steady_clock::now() + 8s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      shell.pump(5ms);
    }
    return true;
  }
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
  EXPECT_FALSE(flow->flush_webviews_then_exit(QuitRequest{})) << "a second quit while the round runs is ignored";
  ASSERT_TRUE(pump_until([&] { return !calls_starting("emit main app:flush").empty(); }));
  state->flushed("main", 1, {"docs/notes.md"});
  ASSERT_TRUE(pump_until([&] { return !state->running_round(); }));
  EXPECT_EQ(calls_starting("emit main app:flush"), (Strings{"emit main app:flush 1"}));
  EXPECT_EQ(calls_starting("confirm"), (Strings{"confirm main Quit q7? [Quit]"}));
  EXPECT_EQ(questions(), (Strings{"Changes to notes.md could not be saved and are lost."}));
  EXPECT_FALSE(shell.exit_code());
  EXPECT_EQ(before_exit, 0);

  accept = true;
  busy = {"vim"};
  ASSERT_TRUE(flow->flush_webviews_then_exit(QuitRequest{}));
  ASSERT_TRUE(pump_until([&] { return !calls_starting("emit main app:flush 2").empty(); }));
  state->flushed("main", 2, {});
  ASSERT_TRUE(pump_until([&] { return shell.exit_code().has_value(); }));
  EXPECT_EQ(questions().back(), "A terminal is running vim. It stops.");
  EXPECT_EQ(before_exit, 1);
}

TEST_F(QuitRound, AWindowThatIsGoneIsNotAwaited) {
  state->mark_ready("gone");
  ASSERT_TRUE(flow->flush_webviews_then_exit(QuitRequest{}));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return shell.exit_code().has_value(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, QuitFlow::kFlushWait);
  EXPECT_TRUE(state->ready().empty());
}

TEST_F(QuitRound, AContinuationRunsUnlessChangesWereLost) {
  state->mark_ready("main");
  std::atomic<int> ran = 0;
  busy = {"vim"};  // never asked about: a continuation is not confirmed
  ASSERT_TRUE(flow->flush_webviews_then_exit([&ran] { ++ran; }));
  ASSERT_TRUE(pump_until([&] { return !calls_starting("emit main app:flush 1").empty(); }));
  state->flushed("main", 1, {});
  ASSERT_TRUE(pump_until([&] { return ran == 1; }));

  ASSERT_TRUE(flow->flush_webviews_then_exit([&ran] { ++ran; }));
  ASSERT_TRUE(pump_until([&] { return !calls_starting("emit main app:flush 2").empty(); }));
  state->flushed("main", 2, {"a.md"});
  ASSERT_TRUE(pump_until([&] { return !state->running_round(); }));
  EXPECT_EQ(ran, 1) << "no relaunch over unsaved work";
  EXPECT_TRUE(calls_starting("confirm").empty());
  EXPECT_FALSE(shell.exit_code());
}

TEST_F(QuitRound, HeadlessQuitsWithoutAskingAndSaysSo) {
  ::setenv("Q7_HEADLESS", "1", 1);  // each test runs in a process of its own
  busy = {"node"};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(flow->flush_webviews_then_exit(QuitRequest{}));
  bool exited = pump_until([&] { return shell.exit_code().has_value(); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(exited);
  EXPECT_NE(err.find("q7 headless: not doing the quit confirmation (quitting)\n"), std::string::npos) << err;
  EXPECT_TRUE(calls_starting("confirm").empty());
  EXPECT_EQ(shell.exit_code(), 0);
}

}  // namespace
}  // namespace q7
