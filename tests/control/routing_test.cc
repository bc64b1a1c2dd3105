// Routing of agent calls through the real server: call ids, window choice, the closing of windows with their
// terminals' tokens, and the pause from the menu and the interface.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "agent_fixture.h"
#include "control/actions_internal.h"
#include "control/handoff_internal.h"
#include "util/runtime_asio.h"

namespace q7::control {
namespace {

using namespace std::chrono_literals;

const std::string kPausedByUserText =
    "paused by the user: the q7 user paused all agents (q7's Activity panel). Nothing ran. Wait until they resume "
    "\u2014 every call is refused until then; do not retry in a loop, tell the user what you were about to do.";

// The control:call events handed to windows, in order, answered with `ok` true and the call id as result.
std::thread answer_calls(AgentTest& test, FakeWindows& windows, int count, std::vector<Json>& seen) {
  return std::thread([&test, &windows, count, &seen] {
    for (int i = 0; i < count; ++i) {
      auto sent = windows.take("control:call");
      if (!sent) return;
      seen.push_back(
          Json{{"window", sent->window}, {"callId", sent->payload["callId"]}, {"action", sent->payload["action"]}});
      Json reply{{"callId", sent->payload["callId"]}, {"ok", true}, {"result", sent->payload["callId"]}};
      if (sent->payload["action"] == "__list") reply["result"] = Json::object();
      (void)test.command("control_reply", Json{{"reply", reply}}, sent->window);
    }
  });
}

TEST_F(AgentTest, CallIdsCountHandOffsOnlyAndShortIdsAreNotReserved) {
  LineClient c = terminal("w3");
  attach_window(*state_, "main");
  std::vector<Json> seen;
  auto page = answer_calls(*this, *windows_, 4, seen);
  Json first = call(c, 1, "files.read");
  EXPECT_EQ(call(c, 2, "app.info")["result"]["app"], "q7");  // answered by the core: no call id
  EXPECT_EQ(call(c, 3, "__x")["error"], Json::parse(R"({"code":-32002,"message":"unknown action __x"})"));
  Json second = call(c, 4, "_");  // one underscore: an ordinary id, handed to the window
  Json listed = c.ask(R"({"id":5,"method":"actions.list","params":{}})");
  Json third = call(c, 6, "files.write");
  page.join();
  ASSERT_EQ(seen.size(), 4u);
  std::string base = first["result"];
  uint64_t n = std::stoull(base.substr(1));
  EXPECT_EQ(second["result"], "c" + std::to_string(n + 1));
  EXPECT_EQ(seen[2]["action"], "__list");
  EXPECT_EQ(seen[2]["callId"], "c" + std::to_string(n + 2));
  EXPECT_EQ(third["result"], "c" + std::to_string(n + 3));
  EXPECT_FALSE(listed["result"].contains("warning"));
  // Refused reserved ids leave no entry.
  for (const auto& entry : newest_entries_json(*state_, 100)) EXPECT_NE(entry["action"], "__x");
}

TEST_F(AgentTest, WindowChoiceFollowsTheCallersTerminalThenItsWindow) {
  std::map<std::string, std::pair<std::string, bool>> terminals{{"p1", {"w2", false}}, {"p9", {"gone", false}}};
  ControlHooks hooks;
  hooks.pty_session_window = [&terminals](std::string_view id) -> std::optional<std::pair<std::string, bool>> {
    auto it = terminals.find(std::string(id));
    if (it == terminals.end()) return std::nullopt;
    return it->second;
  };
  hooks.is_satellite_window = [](std::string_view label) { return label == "view1"; };
  restart(hooks);
  attach_window(*state_, "main");
  attach_window(*state_, "w2");
  attach_window(*state_, "view1");  // most recent, but a satellite
  auto pick = [&](ControlCaller caller) {
    auto w =
        asio::co_spawn(runtime_io_context(), pick_call_window(*state_, caller, std::nullopt, 100ms), asio::use_future)
            .get();
    return w ? std::optional<std::string>(*w) : std::nullopt;
  };
  EXPECT_EQ(pick(ControlCaller{"main", "p1"}), "w2");    // the terminal's owner now
  EXPECT_EQ(pick(ControlCaller{"main", "p9"}), "main");  // owner not ready: the caller's own window
  EXPECT_EQ(pick(ControlCaller{"nope", "p7"}), "w2");    // first ready window that is not a satellite
  Json windows = list_ready_windows(*state_);
  EXPECT_EQ(windows[0]["label"], "view1");
  EXPECT_EQ(windows[0]["kind"], "view");
  EXPECT_EQ(windows[0]["focused"], true);
  EXPECT_EQ(windows[1]["kind"], "main");
  EXPECT_EQ(windows[1]["focused"], false);
}

TEST_F(AgentTest, ClosingAWindowRevokesItsTerminalsTokensButNotHandedOffOnes) {
  std::map<std::string, std::pair<std::string, bool>> terminals{
      {"p1", {"main", false}}, {"p2", {"main", true}}, {"p3", {"w2", false}}};
  ControlHooks hooks;
  hooks.pty_session_window = [&terminals](std::string_view id) -> std::optional<std::pair<std::string, bool>> {
    auto it = terminals.find(std::string(id));
    if (it == terminals.end()) return std::nullopt;
    return it->second;
  };
  restart(hooks);
  ASSERT_TRUE(command("control_configure", Json{{"patch", Json{{"external", true}}}}));
  auto& tokens = *state_->tokens;
  tokens.register_token("t-p1", ControlTokenEntry{"w2", "p1", false});      // adopted by main since
  tokens.register_token("t-p2", ControlTokenEntry{"main", "p2", false});    // handed off: keeps running
  tokens.register_token("t-p3", ControlTokenEntry{"main", "p3", false});    // moved to w2
  tokens.register_token("t-gone", ControlTokenEntry{"main", "p8", false});  // unknown terminal: its window counts
  tokens.register_token("t-w2", ControlTokenEntry{"w2", std::nullopt, false});
  const size_t before = tokens.size();
  control_window_closed(*state_, "main");
  EXPECT_FALSE(tokens.find("t-p1"));
  EXPECT_TRUE(tokens.find("t-p2"));
  EXPECT_TRUE(tokens.find("t-p3"));
  EXPECT_FALSE(tokens.find("t-gone"));
  EXPECT_TRUE(tokens.find("t-w2"));
  EXPECT_EQ(tokens.size(), before - 2);  // the outside agents' token stays
  EXPECT_EQ(command("control_status").value()["terminalTokens"], 3);
}

TEST_F(AgentTest, PauseFromTheMenuAndTheInterface) {
  std::vector<bool> marks;
  std::mutex marks_mutex;
  set_pause_menu_item(*state_, [&](bool paused) {
    std::lock_guard lock(marks_mutex);
    marks.push_back(paused);
  });
  LineClient c = terminal("w3", "worker-2");
  EXPECT_EQ(call(c, 1, "activity.pause")["result"]["paused"]["who"], "worker-2 (q7 terminal)");
  toggle_agents_pause(*state_);  // an agent's pause: the menu resumes
  EXPECT_EQ(control_status(*state_)["paused"], nullptr);
  toggle_agents_pause(*state_);  // and pauses again, as the user
  EXPECT_EQ(control_status(*state_)["paused"]["by"], "user");
  EXPECT_EQ(call(c, 2, "activity.resume")["error"], rpc_error_json(agents_paused_error()));
  EXPECT_EQ(call(c, 3, "files.read")["error"],
            Json::parse(to_compact(rpc_error_json(rpc_error(-32009, kPausedByUserText)))));
  // An agent's pause under a user's: the user's wins.
  EXPECT_EQ(command("control_pause", Json{{"paused", false}}).value(), nullptr);
  call(c, 4, "activity.pause");
  EXPECT_EQ(command("control_pause", Json{{"paused", true}}).value()["who"], "You");
  EXPECT_EQ(call(c, 5, "activity.resume")["error"]["code"], -32003);
  // Resuming while running still announces and logs.
  EXPECT_EQ(command("control_pause", Json{{"paused", false}}).value(), nullptr);
  while (windows_->take("control:paused", 0ms)) {
  }
  EXPECT_EQ(command("control_pause", Json{{"paused", false}}).value(), nullptr);
  auto event = windows_->take("control:paused");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, Json::parse(R"({"paused":null})"));
  Json audit = newest_entries_json(*state_, 1);
  EXPECT_EQ(audit[0]["summary"], "resume agents");
  EXPECT_EQ(audit[0]["window"], "main");
  {
    std::lock_guard lock(marks_mutex);
    EXPECT_EQ(marks, (std::vector<bool>{true, false, true, false, true, true, false, false}));
  }
  // The menu's entry names no window.
  toggle_agents_pause(*state_);
  EXPECT_FALSE(newest_entries_json(*state_, 1)[0].contains("window"));
}

}  // namespace
}  // namespace q7::control
