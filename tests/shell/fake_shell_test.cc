#include "shell/fake_shell.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(FakeShell, RecordsWhatWouldReachTheDesktop) {
  FakeShell shell;
  std::vector<std::string> events;
  shell.set_event_observer([&](std::string_view w, std::string_view e, const Json& p) {
    events.push_back(std::string(w) + " " + std::string(e) + " " + p.dump());
  });
  ASSERT_TRUE(shell.open_window(WindowOptions{.label = "main"}));
  EXPECT_FALSE(shell.open_window(WindowOptions{.label = "main"}));
  ASSERT_TRUE(shell.open_window(WindowOptions{.label = "w2", .visible = false}));
  EXPECT_EQ(shell.focused_window(), "main");
  shell.emit("fs:changed", Json{{"a", 1}});
  shell.emit_to("nope", "x", nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"main fs:changed {\"a\":1}", "w2 fs:changed {\"a\":1}"}));
  int ran = 0;
  shell.run_on_main([&] { ++ran; });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(shell.pump(), 1u);
  EXPECT_EQ(ran, 1);
  shell.close_window("w2");
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"});
  EXPECT_FALSE(shell.ask_save_path("main", "a.txt"));
  shell.set_save_answer("/tmp/a.txt");
  EXPECT_EQ(shell.ask_save_path("main", "a.txt"), "/tmp/a.txt");
}

}  // namespace
}  // namespace q7
