// End to end with the real application core: `q7-harness` (the desktop application's areas on the recording
// shell) publishes its control endpoint; the real client connects over loopback while the test plays the page of
// window "main" through harness lines.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "control/client.h"
#include "control/control_dir.h"
#include "core/app_dirs.h"
#include "line_client.h"
#include "support/harness_client.h"
#include "support/harness_process.h"
#include "support/test_env.h"

namespace q7::control {
namespace {

using namespace std::chrono_literals;

using Harness = q7::test::HarnessProcess;

// Polls up to 500 times with a 10 ms sleep, so about five seconds, until the file's existence
// equals `present`; passing false waits for a removal. Running out of time gives false instead of
// failing the test, so each caller has to check the result. It says nothing about the file's
// content.
bool wait_for_file(const std::filesystem::path& path, bool present) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path) == present) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One harness and one agent connection run through the whole test, and the steps build on each
// other: the page attaches before calls are handed to it, "main" closes before "w2" opens, and
// turning control off comes last because it revokes the agent's token.
TEST(HarnessEndToEnd, AgentsReachThePageThroughTheEndpoint) {
  q7::test::TempDir dir;
  auto folder = dir / "control";
  ASSERT_TRUE(create_owner_only_dir(folder));
  q7::test::write_text(folder / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
  // Removing a file that is not there is no error, so this holds either way. A leftover endpoint
  // file would satisfy the wait below before this harness had published its own.
  std::filesystem::remove(folder / "endpoint.json");  // the first run's, which took no outside agents
  Harness harness(folder);
  ASSERT_TRUE(wait_for_file(folder / "endpoint.json", true));
  auto target = endpoint_file_target(folder);
  ASSERT_TRUE(target) << target.error();

  // The exact line of a ping, after a refused hello; a connection that opens with anything else is closed.
  auto port = std::get<TcpAddress>(target->address).port;
  // A refused hello leaves the connection open, which is why the same client can go on to ping.
  // The second client pings first and must be closed without a byte: `at_eof` is true only when no
  // full line came and the stream ended, and the empty `unread` rules out a partial line.
  test::LineClient raw(port);
  EXPECT_EQ(raw.ask(R"({"id":0,"method":"hello","params":{"token":"nope"}})")["error"]["code"], -32001);
  EXPECT_EQ(raw.ask(R"({"id":1,"method":"ping"})").dump(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  test::LineClient pinging(port);
  pinging.send_line(R"({"id":1,"method":"ping"})");
  EXPECT_TRUE(pinging.at_eof());
  EXPECT_EQ(pinging.unread(), "");

  // The test plays the page here: `win` names the window the command comes from. The answer is
  // awaited before the agent connects, so that "main" is attached by the time calls arrive.
  harness.send(Json{{"id", 1}, {"win", "main"}, {"cmd", "control_attach"}, {"args", Json::object()}});
  ASSERT_TRUE(harness.answer(1));
  auto agent = client_connect(*target, "e2e-agent", "tester");
  ASSERT_TRUE(agent) << agent.error().message;
  auto info = agent->call_action("app.info", Json::object());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ((*info)["windows"][0]["label"], "main");
  EXPECT_EQ((*info)["caller"]["kind"], "external");

  // The window facts come from the shell, read on the main thread while the harness waits for input.
  harness.send(Json{{"id", 7}, {"cmd", "window_fullscreen"}, {"args", {{"label", "main"}, {"on", true}}}});
  harness.send(Json{{"id", 8}, {"cmd", "window_list"}, {"args", Json::object()}});
  auto listed = harness.answer(8);
  ASSERT_TRUE(listed);
  auto windows = agent->call_action("app.windows", Json::object());
  ASSERT_TRUE(windows) << windows.error().message;
  // The title is taken from the shell's own `window_list` answer, so the test compares two views
  // of the same window and does not depend on the title's wording.
  EXPECT_EQ(*windows, (Json::array({{{"label", "main"},
                                     {"title", (*listed)["ok"][0]["title"]},
                                     {"focused", true},
                                     {"kind", "main"},
                                     {"fullScreen", true}}})));

  // A call handed to the page and answered through control_reply.
  auto pending = std::async(std::launch::async, [&] {
    // The call blocks until the page replies, and this test thread is the page, so the call has to
    // run on another thread. Made directly, it would keep the reply below from being sent.
    return agent->call_action("files.read", Json{{"path", "a.txt"}});
  });
  auto call = harness.event("control:call");
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["payload"]["action"], "files.read");
  EXPECT_EQ((*call)["payload"]["caller"]["label"], "e2e-agent (outside q7)");
  // The `callId` copied from the event ties this reply to the waiting call. What stands under
  // `result` is what the agent's call returns.
  Json reply{{"callId", (*call)["payload"]["callId"]}, {"ok", true}, {"result", {{"text", "hi"}}}};
  harness.send(Json{{"id", 2}, {"win", "main"}, {"cmd", "control_reply"}, {"args", {{"reply", reply}}}});
  auto read = pending.get();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["text"], "hi");

  // A silent page past the time limit: -32004 for the agent, control:cancel for the page.
  auto late = agent->call_action("files.read", Json::object(), std::nullopt, 300);
  EXPECT_EQ(late.error(), rpc_error(-32004, "`files.read` did not finish in time"));
  // The call that timed out had reached the page first, so its `control:call` is expected ahead of
  // the cancel.
  ASSERT_TRUE(harness.event("control:call"));
  auto cancel = harness.event("control:cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["win"], "main");

  // The window closes during a call.
  auto closing = std::async(std::launch::async, [&] { return agent->call_action("files.read", Json::object()); });
  // Seeing the event first makes sure the call is already with the page when the window closes.
  // Closing earlier would test a call that never found a window.
  ASSERT_TRUE(harness.event("control:call"));
  harness.send(Json{{"id", 3}, {"ctl", "close_window"}, {"label", "main"}});
  auto closed = closing.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "the q7 window `main` closed during the call and no other q7 window is open");
  EXPECT_EQ(closed.error().code, -32005);

  // Turning agent control off withdraws the endpoint and the tokens.
  harness.send(Json{{"id", 4}, {"ctl", "open_window"}, {"label", "w2"}});
  // "main" is gone by now, so another window must be open before a page can send
  // `control_configure`.
  ASSERT_TRUE(harness.answer(4));
  harness.send(
      Json{{"id", 5}, {"win", "w2"}, {"cmd", "control_configure"}, {"args", {{"patch", {{"enabled", false}}}}}});
  auto configured = harness.answer(5);
  ASSERT_TRUE(configured);
  EXPECT_EQ((*configured)["ok"]["running"], false) << *configured;
  EXPECT_TRUE(wait_for_file(folder / "endpoint.json", false));
  // The agent still uses the connection it opened at the start: it gets a proper answer naming the
  // revoked token, not just a broken link.
  EXPECT_EQ(agent->call_action("app.info", Json::object()).error(),
            rpc_error(-32001, "this connection's token was revoked"));
  EXPECT_EQ(connect_target_from_env().error().size() > 0, true);
}

TEST(HarnessEndToEnd, SilentAndTricklingConnectionsLeaveRoomForARealClient) {
  q7::test::TempDir dir;
  auto folder = dir / "control";
  ASSERT_TRUE(create_owner_only_dir(folder));
  q7::test::write_text(folder / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
  Harness harness(folder);
  ASSERT_TRUE(wait_for_file(folder / "endpoint.json", true));
  auto target = endpoint_file_target(folder);
  ASSERT_TRUE(target) << target.error();
  auto port = std::get<TcpAddress>(target->address).port;

  // As many connections as the server has slots: every other one sends a blank byte now and then, none says hello.
  std::vector<std::unique_ptr<test::LineClient>> crowd;
  // Odd numbers send a blank and even ones stay silent, which gives 128 of each. The vector keeps
  // every client alive, as destroying one would close its socket and free the place the test wants
  // taken.
  for (int i = 0; i < 256; ++i) {
    crowd.push_back(std::make_unique<test::LineClient>(port));
    if (i % 2 == 1) crowd.back()->send(" ");
  }
  // The results of these sends are ignored on purpose, since the server may have closed some of
  // the crowd by now. `send` passes MSG_NOSIGNAL, so writing to a closed connection returns false
  // and does not kill the test process.
  for (size_t i = 1; i < crowd.size(); i += 2) crowd[i]->send(" ");
  auto agent = client_connect(*target, "e2e-agent", std::nullopt);
  ASSERT_TRUE(agent) << agent.error().message;
  EXPECT_TRUE(agent->call_action("control.whoami", Json::object())) << "the admitted client is served";
  for (size_t i = 1; i < crowd.size(); i += 2) crowd[i]->send(" ");
  // The first agent is still connected and the crowd has just sent more blanks, so a second client
  // getting in shows that the room made for the first was no one-off.
  auto second = client_connect(*target, "e2e-agent-2", std::nullopt);
  ASSERT_TRUE(second) << second.error().message;
}

TEST(HarnessEndToEnd, HeadlessActionsPassThePauseAndNamedWindowsAreAwaited) {
  q7::test::TempDir dir;
  auto folder = dir / "control";
  ASSERT_TRUE(create_owner_only_dir(folder));
  // Neither `enabled` nor `confirm` is given here, yet with Q7_HEADLESS=1 the endpoint is expected
  // to appear.
  q7::test::write_text(folder / "config.json", R"({"external":true})");
  Harness harness(folder, {"Q7_HEADLESS=1"});
  ASSERT_TRUE(wait_for_file(folder / "endpoint.json", true));
  auto target = endpoint_file_target(folder);
  ASSERT_TRUE(target) << target.error();
  harness.send(Json{{"id", 1}, {"win", "main"}, {"cmd", "control_attach"}, {"args", Json::object()}});
  harness.send(Json{{"id", 2}, {"win", "main"}, {"cmd", "control_pause"}, {"args", {{"paused", true}}}});
  // The agent's calls travel over another channel than the harness lines, so without waiting for
  // this answer they could arrive before the pause holds.
  ASSERT_TRUE(harness.answer(2));
  auto agent = client_connect(*target, "e2e-agent", std::nullopt);
  ASSERT_TRUE(agent) << agent.error().message;

  // Paused by the user, yet the headless actions answer, and leave no entry.
  auto status = agent->call_action("headless.updates", Json::object());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->contains("phase")) << *status;
  auto memory = agent->call_action("headless.memory", Json{{"op", "status"}});
  ASSERT_TRUE(memory) << memory.error().message;
  EXPECT_EQ((*memory)["tabs"], Json::array()) << *memory;
  EXPECT_GT((*memory)["q7"].get<uint64_t>(), 0u) << "q7's own share is measured";
  auto png = (dir / "ui.png").string();
  // A named window that does not exist is an error and does not fall back to another one. Leaving
  // the name out, as the next call does, picks "main".
  EXPECT_EQ(agent->call_action("headless.screenshot", Json{{"path", png}, {"window", "nope"}}).error().message,
            "no window nope");
  auto shot = agent->call_action("headless.screenshot", Json{{"path", png}});
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(*shot, (Json{{"path", png}, {"window", "main"}}));
  // The prefix is the eight-byte PNG signature. It holds no zero byte, so the comparison with a C
  // string covers all of it.
  EXPECT_TRUE(q7::test::read_text(png).starts_with("\x89PNG\r\n\x1a\n")) << "the window's picture, written whole";
  auto refused = agent->call_action("files.read", Json::object());
  EXPECT_EQ(refused.error().code, -32009);
  EXPECT_TRUE(refused.error().message.starts_with("paused by the user: ")) << refused.error().message;
  // An agent cannot lift the user's pause itself. `control.audit`, in contrast, is answered while
  // the pause lasts.
  EXPECT_EQ(agent->call_action("activity.resume", Json::object()).error().code, -32003);
  auto audit = agent->call_action("control.audit", Json{{"limit", 50}});
  ASSERT_TRUE(audit) << audit.error().message;
  for (const auto& entry : *audit) EXPECT_FALSE(entry["action"].get<std::string>().starts_with("headless.")) << entry;

  // An unknown window is refused at once; one that is open but not attached yet is waited for.
  harness.send(Json{{"id", 3}, {"win", "main"}, {"cmd", "control_pause"}, {"args", {{"paused", false}}}});
  harness.send(Json{{"id", 4}, {"ctl", "open_window"}, {"label", "w2"}});
  ASSERT_TRUE(harness.answer(4));
  // The message lists only "main" although "w2" has been opened: a window counts here once its
  // page has attached.
  EXPECT_EQ(agent->call_action("files.read", Json::object(), std::string("zzz")).error().message,
            "no q7 window `zzz` (open: main)");
  // This line stands before the attach in the harness's input, so the agent's call has about a
  // second to arrive while "w2" is still unattached. Without it the attach could win and nothing
  // would be waited for.
  harness.send(Json{{"id", 11}, {"ctl", "wait"}, {"ms", 1000}});
  auto pending = std::async(std::launch::async,
                            [&] { return agent->call_action("files.read", Json::object(), std::string("w2")); });
  harness.send(Json{{"id", 5}, {"win", "w2"}, {"cmd", "control_attach"}, {"args", Json::object()}});
  auto call = harness.event("control:call");
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["win"], "w2");
  // The result is a bare number this time: it need not be an object and reaches the agent
  // unchanged.
  Json reply{{"callId", (*call)["payload"]["callId"]}, {"ok", true}, {"result", 7}};
  harness.send(Json{{"id", 6}, {"win", "w2"}, {"cmd", "control_reply"}, {"args", {{"reply", reply}}}});
  auto answered = pending.get();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(*answered, 7);
}

TEST(HarnessEndToEnd, TheMenuItemPausesAndResumesAsTheUser) {
  // `pick + 1` skips the opening brace, so an id can be put in front: `{"id":1,` joined to
  // `"win":"main",...` makes one object. The same menu item is picked twice, and the first pick
  // pauses while the second resumes.
  auto pick = R"({"win":"main","cmd":"app_menu_pick","args":{"id":"agents_pause"}})";
  auto run = q7::test::run_harness({
      std::string(R"({"id":1,)") + (pick + 1),
      R"({"id":2,"win":"main","cmd":"control_status","args":{}})",
      R"({"id":3,"win":"main","cmd":"app_menu_items","args":{}})",
      std::string(R"({"id":4,)") + (pick + 1),
      R"({"id":5,"win":"main","cmd":"control_status","args":{}})",
      R"({"id":6,"win":"main","cmd":"app_menu_items","args":{}})",
      R"({"id":7,"win":"main","cmd":"control_audit","args":{"limit":2}})",
  });
  // A missing answer or menu item gives a null value, which equals neither true nor false, so both
  // checks below fail instead of passing by accident.
  auto checked = [&](int id) {
    auto items = q7::test::answer_of(run, id);
    if (!items) return Json();
    for (const auto& item : (*items)["ok"]) {
      if (item["id"] == "agents_pause") return item["checked"];
    }
    return Json();
  };
  auto paused = q7::test::answer_of(run, 2);
  ASSERT_TRUE(paused) << run.err;
  EXPECT_EQ((*paused)["ok"]["paused"]["by"], "user");
  EXPECT_EQ((*paused)["ok"]["paused"]["who"], "You");
  EXPECT_EQ(checked(3), true);
  EXPECT_EQ(q7::test::answer_of(run, 5).value()["ok"]["paused"], nullptr);
  EXPECT_EQ(checked(6), false);
  auto events = q7::test::events_named(run, "control:paused");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["payload"], Json::parse(R"({"paused":null})"));
  Json audit = q7::test::answer_of(run, 7).value()["ok"];
  // The limit of 2 leaves just the two picks, oldest first: the pause, then the resume.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["summary"], "pause all agents");
  EXPECT_EQ(audit[1]["summary"], "resume agents");
  EXPECT_FALSE(audit[0].contains("window"));  // the menu names no window
}

// Documents nested 20,000 deep, where a recursive reader or copy would run out of stack: every store refuses
// them as it refuses any unreadable file, the activity log skips the line, and the endpoint answers and goes on.
TEST(HarnessEndToEnd, DeepDocumentsAreRefusedWhereverTheyComeFrom) {
  // The brackets balance, so this is well-formed JSON and only its depth can be the reason for a
  // refusal. `deep_object` wraps it for the stores whose document is an object.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string deep_object = R"({"a":)" + deep + "}";
  q7::test::TempDir dir;
  auto folder = dir / "control";
  ASSERT_TRUE(create_owner_only_dir(folder));
  auto config_dir = app_config_dir();
  auto data_dir = app_data_dir();
  ASSERT_TRUE(config_dir && data_dir);
  q7::test::write_text(*config_dir / "settings.json", deep_object);
  q7::test::write_text(*data_dir / "store" / "ui.json", deep);
  q7::test::write_text(*data_dir / "store" / "workspaces.json", deep_object);
  q7::test::write_text(folder / "config.json", R"({"enabled":true,"external":true,"confirm":"none","x":)" + deep + "}");
  // The deep line comes first and the good one second, so finding the good one shows that reading
  // went on past the refused line. The raw string needs the `j` delimiter because `q7)"` inside it
  // would end a plain one.
  q7::test::write_text(
      folder / "activity.jsonl",
      deep_object + "\n" +
          R"j({"id":5,"at":1,"caller":"Agent (outside q7)","action":"app.info","args":"{}","ok":true,"ms":1})j"
          "\n");

  auto run = q7::test::run_harness(
      {
          R"({"id":1,"win":"main","cmd":"settings_load","args":{}})",
          R"({"id":2,"win":"main","cmd":"settings_patch","args":{"patch":{"theme":"dark"}}})",
          R"({"id":3,"win":"main","cmd":"kv_load","args":{"key":"ui"}})",
          R"({"id":4,"win":"main","cmd":"ws_catalog_load","args":{}})",
          R"({"id":5,"win":"main","cmd":"ws_init","args":{"catalog":{"items":{"w1":{"name":"W"}},"order":["w1"]},"session":{}}})",
          R"({"id":6,"win":"main","cmd":"control_audit","args":{}})",
      },
      {{"Q7_CONTROL_DIR", folder.string()}});
  // A stack overflow would have ended the process by a signal, so a zero exit code already shows
  // that every document was survived.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto answer = [&](int id) { return q7::test::answer_of(run, id).value_or(Json()); };
  EXPECT_EQ(answer(1), Json({{"id", 1}, {"ok", Json::object()}}));
  // The patch is applied to empty settings, as the unreadable file counts as none: the result
  // holds the theme and nothing else.
  EXPECT_EQ(answer(2)["ok"], Json({{"theme", "dark"}})) << answer(2);
  EXPECT_NE(run.err.find("q7: settings.json is corrupt: nesting too deep"), std::string::npos) << run.err;
  EXPECT_EQ(answer(3), Json({{"id", 3}, {"ok", nullptr}}));
  EXPECT_EQ(answer(4), Json({{"id", 4}, {"ok", nullptr}}));
  // `ws_init` still goes through, but tells the page that a catalog was there and could not be
  // read, which an absent one would not be.
  EXPECT_EQ(answer(5)["ok"]["catalogUnreadable"], true) << answer(5);
  EXPECT_NE(run.err.find("q7: store key ui cannot be read (nesting too deep"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("q7: workspaces cannot be read; kept as "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("is corrupt (nesting too deep"), std::string::npos) << run.err;
  Json audit = answer(6)["ok"];
  ASSERT_EQ(audit.size(), 1u) << audit;
  EXPECT_EQ(audit[0]["action"], "app.info");
  // Each unreadable store file is still there under its moved-aside name.
  std::vector<std::string> kept;
  // The four are settings.json in the config folder, ui.json and workspaces.json in the store, and
  // config.json in the control folder. The activity log is not among them, since only its bad line
  // is skipped.
  for (const auto& folder_of : {*config_dir, *data_dir / "store", folder}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder_of)) {
      if (entry.path().filename().string().find("corrupt") != std::string::npos) {
        kept.push_back(entry.path().filename().string());
      }
    }
  }
  EXPECT_EQ(kept.size(), 4u) << ::testing::PrintToString(kept);

  // The endpoint, before and after hello.
  q7::test::write_text(folder / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
  std::filesystem::remove(folder / "endpoint.json");  // the first run's, which took no outside agents
  Harness harness(folder);
  ASSERT_TRUE(wait_for_file(folder / "endpoint.json", true));
  auto target = endpoint_file_target(folder);
  ASSERT_TRUE(target) << target.error();
  test::LineClient raw(std::get<TcpAddress>(target->address).port);
  const char* parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  EXPECT_EQ(raw.ask(R"({"id":0,"method":"hello","params":{"token":"nope"}})")["error"]["code"], -32001);
  // The id of a document that cannot be parsed is unknown, so the answer carries null, even where
  // a readable id stood in front of the deep part. `[[1]]` is shallow enough to parse and fails
  // later, as an invalid request, because an array is no valid id.
  EXPECT_EQ(raw.ask(R"({"id":)" + deep + R"(,"method":"ping"})").dump(), parse_error);
  EXPECT_EQ(raw.ask(R"({"id":[[1]],"method":"ping"})")["error"]["code"], -32600);
  EXPECT_EQ(raw.ask(R"({"id":1,"method":"ping","params":)" + deep + "}").dump(), parse_error);
  // Dumping the token as JSON adds its quotes and any escapes. This hello is accepted on the
  // connection that was refused and sent bad documents before.
  EXPECT_EQ(raw.ask(R"({"id":2,"method":"hello","params":{"token":)" + Json(target->token).dump() + "}}")["id"], 2);
  EXPECT_EQ(
      raw.ask(R"({"id":3,"method":"actions.call","params":{"action":"app.info","args":{"a":)" + deep + "}}}").dump(),
      parse_error);
  // The matching id shows that each refused line got exactly one answer; a surplus one would be
  // read here instead.
  EXPECT_EQ(raw.ask(R"({"id":4,"method":"ping"})").dump(), R"({"id":4,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace q7::control
