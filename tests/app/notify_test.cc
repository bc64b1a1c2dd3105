// notify_user, retract_notification and the click on a notification, over the recording shell.
#include "app/notify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/fake_shell.h"

namespace q7 {
namespace {

// The recorded "notify" lines, without the other calls.
std::vector<std::string> notify_lines(const FakeShell& shell) {
  // Keeps the shell's order, so the tests can compare the whole list. Both prefixes are needed
  // because "unnotify 1" does not start with "notify ", and the space at the end keeps out longer
  // call names.
  std::vector<std::string> lines;
  for (const auto& call : shell.calls()) {
    if (call.starts_with("notify ") || call.starts_with("unnotify ")) lines.push_back(call);
  }
  return lines;
}

TEST(Notify, IdsPerWindowAndKey) {
  FakeShell shell;
  NotifyState state;
  // An ASSERT inside a lambda leaves only the lambda, so after a failed call the test goes on and
  // the list comparison below shows what is missing.
  auto show = [&](const std::string& window, std::optional<std::string> key, std::optional<std::string> terminal) {
    ASSERT_TRUE(notify_user(shell, state, window, "t", "b", key, terminal));
  };
  show("main", "build", "t1");
  show("main", "build", std::nullopt);  // same key, same window: same id, the terminal is replaced
  show("w2", "build", "t2");            // same key, another window: a new id
  // Without a key there is nothing to find an earlier notification by, so two equal calls take two
  // new ids, 3 and 4.
  show("main", std::nullopt, std::nullopt);
  show("main", std::nullopt, std::nullopt);
  EXPECT_EQ(notify_lines(shell), (std::vector<std::string>{
                                     R"(notify 1 t | b | {"terminalId":"t1","window":"main"})",
                                     R"(notify 1 t | b | {"window":"main"})",
                                     R"(notify 2 t | b | {"terminalId":"t2","window":"w2"})",
                                     R"(notify 3 t | b | {"window":"main"})",
                                     R"(notify 4 t | b | {"window":"main"})",
                                 }));
  // The second "build" call had no terminal and overwrote the whole record of id 1, so "t1" is not
  // carried over.
  EXPECT_EQ(state.target(1)->terminal_id, std::nullopt);
  // The first number counts remembered keys, the second the records by id. The keys are "build" of
  // main and "build" of w2, which makes 2; the ids 1 to 4 make 4 records.
  EXPECT_EQ(state.sizes(), (std::pair<size_t, size_t>{2, 4}));
}

TEST(Notify, TitleAndBodyAreCutByCharacters) {
  struct Case {
    std::string title, body, shown_title, shown_body;
  };
  // Two bytes per character tell a cut by characters from a cut by bytes. 200 of them are 400
  // bytes; the right result is 120 characters in 240 bytes, while a cut after 120 bytes would
  // leave only 60 characters.
  std::string e = "\xC3\xA9";  // é, two bytes
  std::string e120, e200;
  for (int i = 0; i < 120; ++i) e120 += e;
  for (int i = 0; i < 200; ++i) e200 += e;
  // The limits are 120 characters for the title and 300 for the body. The first two rows test both
  // sides of them: a body of exactly 300 and a title of exactly 120 stay whole, a body of 301
  // loses one character.
  const Case cases[] = {
      {std::string(200, 'a'), std::string(300, 'b'), std::string(120, 'a'), std::string(300, 'b')},
      {std::string(120, 'a'), std::string(301, 'b'), std::string(120, 'a'), std::string(300, 'b')},
      {e200, "", e120, ""},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    NotifyState state;
    ASSERT_TRUE(notify_user(shell, state, "main", c.title, c.body, std::nullopt, std::nullopt));
    EXPECT_EQ(notify_lines(shell).at(0),
              "notify 1 " + c.shown_title + " | " + c.shown_body + R"( | {"window":"main"})");
  }
}

TEST(Notify, TheTablesStartAgainPastTheirLimitButKnownKeysDoNot) {
  FakeShell shell;
  NotifyState state;
  // Ids start at 1, so key "k0" gets 1, "k7" gets 8 and "k4095" gets 4096, which fills both tables
  // to their limit.
  for (int i = 0; i < 4096; ++i) state.remember("main", fmt::format("k{}", i), std::nullopt);
  EXPECT_EQ(state.sizes(), (std::pair<size_t, size_t>{4096, 4096}));
  EXPECT_EQ(state.remember("main", "k7", std::nullopt), 8);  // a known key: nothing is emptied
  EXPECT_EQ(state.sizes(), (std::pair<size_t, size_t>{4096, 4096}));
  // A new id in a full table empties both tables before its own entry goes in. This one has no
  // key, so 0 keys and 1 record are left. The counter does not start again with the tables: the
  // next id is 4097, so no earlier notification's id is given out twice.
  EXPECT_EQ(state.remember("main", std::nullopt, "t"), 4097);
  EXPECT_EQ(state.sizes(), (std::pair<size_t, size_t>{0, 1}));
  EXPECT_EQ(state.remember("main", "k7", std::nullopt), 4098);  // forgotten: a new id
}

TEST(Notify, AFailingServiceIsReportedAndTheEntriesStay) {
  FakeShell shell;
  NotifyState state;
  // The record is made before the shell is asked to show anything. A failure therefore leaves key
  // and terminal in place under id 1, and the caller gets the service's own words behind a fixed
  // prefix.
  shell.set_notification_failure("The name is not activatable");
  auto shown = notify_user(shell, state, "main", "t", "b", "k", "t1");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "notification failed: The name is not activatable");
  EXPECT_EQ(state.id_for("main", "k"), 1);
  EXPECT_EQ(state.target(1)->terminal_id, "t1");
}

TEST(Notify, RetractClosesTheKeysNotificationAndKeepsTheRecord) {
  FakeShell shell;
  NotifyState state;
  ASSERT_TRUE(notify_user(shell, state, "main", "t", "b", "k", std::nullopt));
  // The id is looked up by window and key together. Only this first call finds one; the next two
  // record nothing, which is why the list below holds just one "notify" and one "unnotify".
  retract_notification(shell, state, "main", "k");
  retract_notification(shell, state, "w2", "k");  // another window's key: never used
  retract_notification(shell, state, "main", "nope");
  EXPECT_EQ(notify_lines(shell).back(), "unnotify 1");
  EXPECT_EQ(notify_lines(shell).size(), 2u);
  // The key keeps its id after the retraction, so the next notification under "k" goes out as 1
  // again.
  EXPECT_EQ(state.id_for("main", "k"), 1);
}

TEST(Notify, HeadlessShowsNothingAndTakesNoId) {
  ::setenv("Q7_HEADLESS", "1", 1);
  FakeShell shell;
  NotifyState state;
  // The whole captured text is compared below, so the notice must be printed exactly once and
  // nothing else may be written. Headless still counts as success for the caller.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(notify_user(shell, state, "main", "t", "b", "k", std::nullopt));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "q7 headless: not doing a system notification\n");
  EXPECT_TRUE(notify_lines(shell).empty());
  EXPECT_EQ(state.sizes(), (std::pair<size_t, size_t>{0, 0})) << "no id was taken";
}

// What one click does, as the recording shell saw it.
struct ClickCase {
  const char* name;
  // Holds the action's name, the notification's id and the extra data sent along. "tap" is a click
  // on the notification itself; another name is one of its buttons.
  platform::NotificationActionEvent event;
  // The calls expected from a single click; empty when the click is to be ignored.
  std::vector<std::string> calls;
};

TEST(NotificationClick, RoutesToTheWindowAndTerminal) {
  // The loop below records id 1 for main with "t1" and id 2 for the window "gone" with "t2"; 5 and
  // 99 are unknown. A window named in the extra data wins over the record, even for an unknown id,
  // and then the record's terminal is left out too: id 1 with window "w2" emits no event.
  const ClickCase cases[] = {
      {"extra data names window and terminal",
       {"tap", 99, Json{{"window", "w2"}, {"terminalId", "t7"}}},
       {"reveal w2", "focus w2", R"(emit w2 notification-clicked {"terminalId":"t7"})"}},
      {"extra data without a terminal: the record's terminal is not used",
       {"tap", 1, Json{{"window", "w2"}}},
       {"reveal w2", "focus w2"}},
      {"no extra data: the record decides",
       {"tap", 1, Json::object()},
       {"reveal main", "focus main", R"(emit main notification-clicked {"terminalId":"t1"})"}},
      {"a button, not the notification", {"snooze", 1, Json{{"window", "w2"}}}, {}},
      {"unknown id without extra data", {"tap", 5, Json::object()}, {}},
      {"a closed window: no request, and the event reaches no page", {"tap", 2, Json::object()}, {}},
      {"a window that is not text counts as absent",
       {"tap", 1, Json{{"window", 3}}},
       {"reveal main", "focus main", R"(emit main notification-clicked {"terminalId":"t1"})"}},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    ASSERT_TRUE(shell.open_window({.label = "main", .focus = false}));
    ASSERT_TRUE(shell.open_window({.label = "w2", .focus = false}));
    NotifyState state;
    // The order matters: a fresh state gives these two the ids 1 and 2 that the cases refer to.
    state.remember("main", std::nullopt, "t1");
    state.remember("gone", std::nullopt, "t2");
    // Opening the windows has already left calls behind; counting from here keeps them out of the
    // comparison.
    size_t before = shell.calls().size();
    on_notification_action(shell, state, c.event);
    on_notification_action(shell, state, c.event);  // a second click acts the same
    // One copy is held so that both iterators below come from the same container.
    auto calls = shell.calls();
    std::vector<std::string> seen(calls.begin() + static_cast<long>(before), calls.end());
    std::vector<std::string> twice = c.calls;
    twice.insert(twice.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(seen, twice) << c.name;
    // A click does not use up the record. Otherwise the second click would find no window to go
    // to.
    EXPECT_TRUE(state.target(1)) << c.name;
  }
}

TEST(NotificationClick, HeadlessBringsTheWindowBackWithoutFocus) {
  ::setenv("Q7_HEADLESS", "1", 1);
  FakeShell shell;
  ASSERT_TRUE(shell.open_window({.label = "main", .focus = false}));
  NotifyState state;
  state.remember("main", std::nullopt, "t1");
  size_t before = shell.calls().size();
  // The same click as in the "record decides" case above, but the expected list has no "focus
  // main": the window is revealed and its page told, while the keyboard stays where it is.
  on_notification_action(shell, state, {"tap", 1, Json::object()});
  auto calls = shell.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{"reveal main", R"(emit main notification-clicked {"terminalId":"t1"})"}));
}

}  // namespace
}  // namespace q7
