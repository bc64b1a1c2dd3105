// A terminal of the real q7-desktop whose program prints a character and asks for it to be repeated 2^31 − 1
// times (and more of the sequences xterm.js carries out once per count), then floods it with repeats that fit
// the screen: the page goes on answering within seconds all along, and the screen shows the repeat clamped.
#include <chrono>
#include <string>

#include "agent_desktop_fixture.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TerminalFloodE2E : public test::AgentDesktopTest {
 protected:
  // Asks the page for the terminal's screen again and again until it shows `mark` (which the typed line does not
  // hold), each round trip within seconds; the screen then.
  std::string wait_answering(const std::string& mark) {
    const auto started = Clock::now();
    std::string screen;
    while (Clock::now() - started < 120s) {
      const auto asked = Clock::now();
      auto answer = app_->eval(
          "const rows = document.querySelector('.terminal .xterm-rows'); return rows ? rows.textContent : '';");
      const auto took = Clock::now() - asked;
      if (!answer) {
        ADD_FAILURE() << "no answer from the page";
        return screen;
      }
      // Unclamped, one such count holds the page for minutes; a busy machine may delay an answer by a second or two.
      EXPECT_LT(took, 5s) << "the page took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms to answer";
      screen = answer->value("ok", std::string());
      if (screen.find(mark) != std::string::npos) return screen;
    }
    ADD_FAILURE() << "the terminal never showed " << mark << ": " << screen;
    return screen;
  }
};

TEST_F(TerminalFloodE2E, HugeCountsCostThePageNoMoreThanTheScreen) {
  auto created = q7({"run", "terminal.create"});
  ASSERT_EQ(created.code, 0) << created.out << created.err;
  auto id = json::parse(created.out, nullptr, false).value("id", std::string());
  ASSERT_FALSE(id.empty()) << created.out;
  auto shown = q7({"run", "stage.open", "app=terminal"});
  ASSERT_EQ(shown.code, 0) << shown.out << shown.err;
  auto mounted = [&] {
    auto answer = app_->eval("return !!document.querySelector('.terminal .xterm-rows');");
    return answer && answer->value("ok", false);
  };
  for (int i = 0; i < 300 && !mounted(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(mounted()) << "no xterm.js terminal on the stage";

  // The program: lines scrolled, inserted and deleted and tab moves 2^31 − 1 times each, then a character and its
  // repeat as many times; all of it what one printf writes.
  auto sent = q7({"run", "terminal.send", "id=" + id,
                  "text=clear; printf '\\033[2147483647S\\033[2147483647L\\033[2147483647M\\033[2147483647T"
                  "\\033[2147483647Iz\\033[2147483647b'; echo; echo flood-$((40+2))\n"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;

  EXPECT_NE(wait_answering("flood-42").find(std::string(200, 'z')), std::string::npos) << "the repeat fills the screen";

  // A flood of repeats that each fit the screen: 6000 of them, over eleven million cells in all.
  sent = q7({"run", "terminal.send", "id=" + id,
             "text=clear; printf 'y\\033[1919b%.0s' $(seq 6000); echo; echo flood-$((50+1))\n"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  wait_answering("flood-51");
  EXPECT_TRUE(answers());
}

}  // namespace
}  // namespace q7
