// Agents' calls across a page reload in the real window: `q7 run terminal.list`, `terminal.read` and
// `terminal.send`, sent the moment the person switches workspace from the Workspace list, are each answered (by
// the page loaded in its place, or as not done), and each send answered as done is typed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/client_runner.h"
#include "support/test_env.h"
#include "window_case.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class ReloadCallsE2E : public test::WindowCase {
 protected:
  void prepare() override {
    project_ = fs::canonical(dir_.path()) / "repo";
    test::write_text(project_ / "README.md", "a project\n");
    control_ = dir_ / "control";
    test::make_open_control_folder(control_);
  }

  test::DisplayEnv desktop_env() override {
    env_ = test::private_desktop_env();
    env_.emplace_back("Q7_CONTROL_DIR", control_.string());
    return env_;
  }

  struct Answer {
    json value;
    std::chrono::milliseconds took{0};
  };
  // A call through the real `q7 run`: its answer (or what it printed when it failed) and how long it took.
  Answer run(const std::vector<std::string>& words) {
    std::vector<std::string> all{"--json", "run"};
    all.insert(all.end(), words.begin(), words.end());
    const auto start = std::chrono::steady_clock::now();
    auto ran = cli::test::run_q7(all, env_);
    Answer answer;
    answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    auto parsed = json::parse(ran.out, nullptr, false);
    answer.value = ran.code != 0 || parsed.is_discarded()
                       ? json{{"failed", ran.code}, {"out", ran.out}, {"err", ran.err}}
                       : parsed;
    return answer;
  }

  // Starts a switch to the other workspace from the Workspace list, as its change does; answers once it began.
  void begin_switch() {
    page(
        "window.__beforeSwitch = true; const s = document.querySelector('#workspace-select');"
        " s.value = [...s.options].find((o) => !o.selected).value; s.dispatchEvent(new Event('change'));"
        " return null;");
  }
  bool switched() { return until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s); }

  fs::path control_;
  test::DisplayEnv env_;
};

TEST_F(ReloadCallsE2E, CallsSentAsTheWorkspaceSwitchesAreEachAnsweredAndEachSendAnsweredIsTyped) {
  open_project_until("document.querySelector('#projects')?.textContent.includes('repo')");
  // A terminal made from the window's own button and shown: it stays this window's in either workspace.
  ASSERT_TRUE(click_with(".new-terminal", {}));
  ASSERT_TRUE(until("!!document.querySelector('.terminal:not([hidden]) .xterm-screen')"));
  auto listed = run({"terminal.list"});
  ASSERT_TRUE(listed.value.is_array() && !listed.value.empty()) << listed.value;
  const std::string id = listed.value[0].value("id", "");
  ASSERT_TRUE(field_typed("#workspace-name", "Other"));
  page("window.__beforeSwitch = true; return null;");
  key("Return");
  ASSERT_TRUE(switched());

  std::vector<std::string> typed, refused;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    begin_switch();
    const std::string mark = "mark" + std::to_string(round);
    auto list = std::async(std::launch::async, [&] { return run({"terminal.list"}); });
    auto read = std::async(std::launch::async, [&] { return run({"terminal.read", "id=" + id, "lines=5"}); });
    auto send = std::async(std::launch::async, [&] {
      return run({"terminal.send", "id=" + id, "text=echo " + mark + " >> typed.txt\\n"});
    });
    for (auto* call : {&list, &read, &send}) {
      auto answer = call->get();
      EXPECT_LT(answer.took, 10s) << answer.value;
      EXPECT_FALSE(answer.value.contains("failed") &&
                   answer.value.dump().find("did not finish in time") != std::string::npos)
          << answer.value;
      if (call == &send) {
        (answer.value.contains("cursor") ? typed : refused).push_back(mark);
        if (!answer.value.contains("cursor")) {
          EXPECT_NE(answer.value.dump().find("nothing was done"), std::string::npos) << answer.value;
        }
      } else {
        EXPECT_FALSE(answer.value.contains("failed")) << answer.value;
      }
    }
    ASSERT_TRUE(switched());
  }
  EXPECT_FALSE(typed.empty()) << "no send was typed";
  // Every send answered as done was typed, and none answered as not done.
  std::string text;
  EXPECT_TRUE(test::poll_until(
      [&] {
        text = test::read_text(project_ / "typed.txt");
        for (const auto& mark : typed) {
          if (text.find(mark + "\n") == std::string::npos) return false;
        }
        return true;
      },
      30s))
      << "typed: " << text;
  for (const auto& mark : refused) EXPECT_EQ(text.find(mark + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace q7
