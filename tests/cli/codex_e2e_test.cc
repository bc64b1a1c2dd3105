// The real Codex from the project's agent-program lock (tests/cli/agents_node) with the entry `q7 agent setup`
// writes: its doctor outside q7, and the `q7 mcp` it starts from a q7 terminal's shell.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cli/client_runner.h"
#include "control/control.h"
#include "control/fake_windows.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::cli::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port nothing listens on: Codex's model requests fail at once, after it has started its MCP servers.
constexpr const char* kOfflineModel = R"(model_provider = "offline"
model = "none"

[model_providers.offline]
name = "offline"
base_url = "http://127.0.0.1:9/v1"
wire_api = "responses"
env_key = "OFFLINE_KEY"
request_max_retries = 0
stream_max_retries = 0

)";

TEST(CodexE2E, DoctorHasNoQ7WarningAndTheServerItStartsFindsTheTerminalsWindow) {
  const fs::path codex = fs::path(Q7_AGENTS_NODE_DIR) / "node_modules/.bin/codex";
  if (!fs::exists(codex)) GTEST_SKIP() << "Codex is not installed: run scripts/install-deps.sh";
  const fs::path home = q7::test::sandbox_dir() / "home";
  const std::string path = env_value("PATH").value_or("/usr/bin:/bin");
  const std::vector<std::pair<std::string, std::string>> outside = {
      {"HOME", home.string()}, {"CODEX_HOME", (home / ".codex").string()},
      {"PATH", path},          {"XDG_DATA_HOME", env_value("XDG_DATA_HOME").value_or("")},
      {"OFFLINE_KEY", "none"},
  };
  Ran setup = run_q7({"agent", "setup", "codex", "--yes"}, {});
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  const fs::path config = home / ".codex/config.toml";
  q7::test::write_text(config, kOfflineModel + q7::test::read_text(config));

  auto run_codex = [&](std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
                       const std::atomic<bool>* cancel) {
    ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.inherit_env = false;
    spec.env_set = std::move(env);
    spec.cwd = home;
    spec.timeout = 45s;
    spec.cancel = cancel;
    auto ran = run_process(spec);
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : ProcessOutput{};
  };

  // Outside q7: no word about the q7 terminal's variables.
  ProcessOutput doctor = run_codex({codex.string(), "doctor", "--no-color"}, outside, nullptr);
  EXPECT_NE(doctor.out.find("1 server (1 stdio)"), std::string::npos) << "the doctor checks q7's server:\n"
                                                                      << doctor.out;
  EXPECT_EQ(doctor.out.find("env var Q7_"), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("env var XDG_DATA_HOME"), std::string::npos) << doctor.out;

  // Inside a q7 terminal: a shell holding the terminal's variables starts Codex, which clears them for q7.
  q7::test::TempDir dir;
  auto live = control::test::start_live_endpoint(dir / "control");
  ASSERT_TRUE(live) << live.error();
  CommandTable table = control::control_commands(live->state);
  ASSERT_TRUE(control::test::run_command(table, live->windows, "control_attach", Json::object(), "main"));
  std::atomic<bool> reached{false};
  std::atomic<bool> codex_ended{false};
  std::mutex mutex;
  std::vector<std::string> callers;
  std::thread page([&] {
    const auto deadline = std::chrono::steady_clock::now() + 50s;
    while (!reached && !codex_ended && std::chrono::steady_clock::now() < deadline) {
      auto sent = live->windows->take("control:call", 50ms);
      if (!sent) continue;
      const Json& call = sent->payload;
      {
        std::lock_guard lock(mutex);
        callers.push_back(call["caller"]["kind"].get<std::string>() + " " + call["action"].get<std::string>());
      }
      Json answer{{"ok", true}, {"callId", call["callId"]}, {"result", Json{{"actions", Json::array()}}}};
      (void)control::test::run_command(table, live->windows, "control_reply", Json{{"reply", answer}}, "main");
      if (call["caller"]["kind"] == "terminal") reached = true;
    }
  });
  std::vector<std::pair<std::string, std::string>> terminal = outside;
  for (const auto& [name, value] : live->env) {
    if (name != "Q7_CONTROL_DIR") terminal.emplace_back(name, value);
  }
  // The shell stays while Codex runs, so it is the process above Codex that has the variables.
  ProcessOutput ran = run_codex(
      {"/bin/sh", "-c", "\"$0\" exec --skip-git-repo-check hello </dev/null; :", codex.string()}, terminal, &reached);
  codex_ended = true;
  page.join();
  control::stop_control_server(*live->state);
  std::lock_guard lock(mutex);
  std::string seen;
  for (const auto& caller : callers) seen += caller + "\n";
  EXPECT_TRUE(reached) << "calls seen by the window:\n" << seen << "codex:\n" << ran.out << ran.err;
}

}  // namespace
}  // namespace q7::cli::test
