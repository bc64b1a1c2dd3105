// The control tests' fixture: a real ControlState with a running server over loopback, a recording window
// shell, and helpers to say hello, run actions and answer as a window's page.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "control/control.h"
#include "control/control_state.h"
#include "fake_windows.h"
#include "line_client.h"
#include "support/test_env.h"

namespace q7::control {

using test::FakeWindows;
using test::LineClient;
using test::run_command;

class AgentTest : public ::testing::Test {
 public:
  void SetUp() override { restart(); }
  void TearDown() override { stop_control_server(*state_); }

  /// A fresh state over the same folder, with `hooks` and headless mode as given, and a running server.
  void restart(ControlHooks hooks = {}, bool headless = false) {
    if (state_) stop_control_server(*state_);
    folder_ = dir_ / "control";
    ControlOptions options;
    options.control_folder = folder_;
    options.version = "1.1.3";
    options.hooks = std::move(hooks);
    options.headless = headless;
    state_ = load_control_settings(options);
    windows_ = std::make_shared<FakeWindows>();
    set_control_windows(*state_, windows_);
    table_ = control_commands(state_);
    ASSERT_TRUE(start_control_server(state_));
  }

  uint16_t port() {
    MutexLock lock(state_->status_mutex);
    return state_->listener->port();
  }
  // A connection that said hello with a fresh terminal token of `window`.
  LineClient terminal(const std::string& window = "main", const std::string& client = "claude") {
    EnvList env;
    auto token = attach_control_env(*state_, window, env);
    EXPECT_TRUE(token);
    LineClient c(port());
    Json hello = c.ask(R"({"id":0,"method":"hello","params":{"token":")" + token.value_or("") + R"(","client":")" +
                       client + R"("}})");
    EXPECT_TRUE(hello.contains("result")) << hello;
    return c;
  }
  CommandResult command(std::string_view name, const Json& args = Json::object(), std::string window = "main") {
    return run_command(table_, windows_, name, args, std::move(window));
  }
  Json call(LineClient& c, int id, const std::string& action, const Json& args = Json::object(), int timeout_ms = 0) {
    Json params{{"action", action}, {"args", args}};
    if (timeout_ms > 0) params["timeoutMs"] = timeout_ms;
    return c.ask(to_compact(Json{{"id", id}, {"method", "actions.call"}, {"params", params}}));
  }
  // The page of `window`: answers the next control:call with `reply` (callId filled in).
  std::thread page_answers(Json reply, std::string window = "main") {
    return std::thread([this, reply, window]() mutable {
      auto sent = windows_->take("control:call");
      if (!sent) return;
      reply["callId"] = sent->payload["callId"];
      (void)command("control_reply", Json{{"reply", reply}}, window);
    });
  }

  q7::test::TempDir dir_;
  std::filesystem::path folder_;
  std::shared_ptr<ControlState> state_;
  std::shared_ptr<FakeWindows> windows_;
  CommandTable table_;
};

}  // namespace q7::control
