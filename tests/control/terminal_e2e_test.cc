// The application wires its terminals to agent control: a terminal that q7-harness starts finds the endpoint's
// variables and the `q7` launcher first on its PATH.
#include <gtest/gtest.h>

#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;

TEST(TerminalControlE2E, ATerminalOfTheAppHasTheControlVariablesAndTheLauncher) {
  test::TempDir project;
  test::TempDir control;
  std::string root = project.path().string();
  std::string folder = (control.path() / "control").string();
  auto run = test::run_harness(
      {
          json{{"id", 1}, {"cmd", "project_open"}, {"args", {{"path", root}}}}.dump(),
          R"({"id":2,"ctl":"wait","ms":300})",
          json{{"id", 3},
               {"cmd", "pty_spawn"},
               {"args", {{"root", root}, {"cols", 200}, {"rows", 24}, {"onData", {{"$chan", 1}}}}}}
              .dump(),
          json{{"id", 4},
               {"cmd", "pty_write"},
               {"args",
                {{"id", "pty-1"},
                 {"data",
                  "echo \"T=$Q7_TERMINAL:${#Q7_CONTROL_TOKEN}:${Q7_CONTROL_SOCKET%%:*}\"; "
                  "echo \"Q=$(command -v q7)\"; echo \"C=$Q7_CLI\"; exit\n"}}}}
              .dump(),
          R"({"id":5,"ctl":"wait","ms":1500})",
      },
      {{"Q7_CONTROL_DIR", folder}, {"SHELL", "/bin/sh"}, {"PS1", "$ "}});
  ASSERT_TRUE(test::answer_of(run, 3) && test::answer_of(run, 3)->contains("ok")) << run.err;
  std::string text;
  for (const auto& line : run.lines) {
    if (line.contains("chan") && line["data"].is_object() && line["data"]["type"] == "data") {
      text += line["data"]["data"].get<std::string>();
    }
  }
  EXPECT_NE(text.find("T=1:32:tcp"), std::string::npos) << text << run.err;
  EXPECT_NE(text.find("Q=" + folder + "/bin/q7"), std::string::npos) << text;
  EXPECT_NE(text.find("C=" + folder + "/bin/q7"), std::string::npos) << text;
}

}  // namespace
}  // namespace q7
