// Agent control end to end inside one process: the real server and state, real loopback connections, and a
// recording window shell whose "page" answers through the real control_reply command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent_fixture.h"
#include "control/actions_internal.h"
#include "control/client.h"
#include "control/control.h"
#include "control/control_dir.h"
#include "control/control_state.h"
#include "control/handoff_internal.h"
#include "fake_windows.h"
#include "line_client.h"
#include "support/test_env.h"

namespace q7::control {
namespace {

using namespace std::chrono_literals;
using test::FakeWindows;
using test::LineClient;
using test::run_command;

TEST_F(AgentTest, StartPublishesThePrivateEndpointAndConfigurationFollows) {
  auto file = read_endpoint_file(folder_);
  ASSERT_TRUE(file) << file.error();
  // While outside agents are off, the file gives the address but no token, so
  // `endpoint_file_target` refuses to build a target from it.
  EXPECT_FALSE(file->external);
  EXPECT_FALSE(file->token);
  EXPECT_EQ(file->endpoint, "tcp:127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(endpoint_file_target(folder_).error(), kOutsideAgentsRefused);
  // The launcher for q7's terminals runs this program as the client.
  std::string launcher = q7::test::read_text(folder_ / "bin" / "q7");
  EXPECT_TRUE(launcher.starts_with("#!/bin/sh\nexec \"")) << launcher;
  EXPECT_TRUE(launcher.ends_with("\" ctl \"$@\"\n")) << launcher;
  EXPECT_EQ(command("control_status").value()["cliPath"], (folder_ / "bin" / "q7").string());
  // A second start changes nothing.
  std::string before = q7::test::read_text(folder_ / "endpoint.json");
  // Starting a running server succeeds without rewriting the file, so a client that has already
  // read it keeps a valid address.
  ASSERT_TRUE(start_control_server(state_));
  EXPECT_EQ(q7::test::read_text(folder_ / "endpoint.json"), before);

  // A patch may also be an array, read by position in the order enabled, external, confirm. Here
  // `null` leaves `enabled` as it was, `true` sets `external`, and the absent third place leaves
  // `confirm` alone.
  auto status = command("control_configure", Json{{"patch", Json::parse("[null, true]")}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(to_compact((*status)["config"]), R"({"enabled":true,"external":true,"confirm":"none"})");
  EXPECT_EQ(q7::test::read_text(folder_ / "config.json"),
            "{\n  \"enabled\": true,\n  \"external\": true,\n  \"confirm\": \"none\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "config.json").c_str(), &st), 0);
  // The file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(windows_->take("control:config"));
  auto target = endpoint_file_target(folder_);
  ASSERT_TRUE(target) << target.error();
  // An outside token exists by now, since `target` holds it, but the count covers terminals and
  // none has been attached yet.
  EXPECT_EQ((*status)["terminalTokens"], 0);
  EXPECT_FALSE(status->dump().find(target->token) != std::string::npos);  // never reported

  auto outside = client_connect(*target, "codex", std::nullopt);
  ASSERT_TRUE(outside) << outside.error().message;
  EXPECT_EQ(outside->call_action("control.whoami", Json::object()).value()["label"], "codex (outside q7)");

  // Opened before the switch-off, so that one connection of each kind is live when the tokens are
  // revoked.
  LineClient inside = terminal();
  auto off = command("control_configure", Json{{"patch", Json{{"enabled", false}}}});
  ASSERT_TRUE(off);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "endpoint.json"));
  EXPECT_EQ((*off)["running"], false);
  // The open connection is not simply dropped: it still gets an answer, saying that its token was
  // revoked.
  EXPECT_EQ(call(inside, 1, "app.info")["error"]["message"], "this connection's token was revoked");
  auto revoked = outside->call_action("app.info", Json::object());
  EXPECT_EQ(revoked.error(), rpc_error(-32001, "this connection's token was revoked"));

  auto bad =
      command("control_configure", Json{{"patch", Json{{"enabled", true}, {"enabled2", 1}, {"confirm", "maybe"}}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `patch` for command `control_configure`")) << bad.error();
  auto on = command("control_configure", Json{{"patch", Json{{"enabled", true}, {"confirm", "never"}}}});
  ASSERT_TRUE(on);
  // `never` is accepted on input and stored as `none`, while `maybe` above fails the patch.
  EXPECT_EQ((*on)["config"]["confirm"], "none");
  EXPECT_EQ((*on)["running"], true);
}

TEST_F(AgentTest, DamagedSettingsAreMovedAsideWithANotice) {
  // The fixture's server uses the same folder, so it stops before the file is replaced. `TearDown`
  // stops it again, so stopping twice has to be harmless.
  stop_control_server(*state_);
  ASSERT_TRUE(create_owner_only_dir(folder_));
  // This is well-formed JSON with one unacceptable value, `sometimes`. The whole file is set
  // aside: the valid `enabled` and `external` are not kept either, and the state equals a default
  // `Config`.
  q7::test::write_text(folder_ / "config.json", R"({"enabled":false,"external":true,"confirm":"sometimes"})");
  ControlOptions options;
  options.control_folder = folder_;
  auto state = load_control_settings(options);
  EXPECT_EQ(state->config, Config{});
  ASSERT_TRUE(state->config_notice);
  EXPECT_TRUE(state->config_notice->starts_with("Agent settings could not be read, so the defaults apply"))
      << *state->config_notice;
  EXPECT_NE(state->config_notice->find("kept as "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "config.json"));
}

TEST_F(AgentTest, NativeActionsAndThePauseGate) {
  LineClient c = terminal("main", "claude");
  attach_window(*state_, "main");
  Json info = call(c, 1, "app.info")["result"];
  EXPECT_EQ(info["app"], "q7");
  EXPECT_EQ(info["caller"], Json::parse(R"({"client":"claude","kind":"terminal","window":"main"})"));
  EXPECT_EQ(info["windows"][0]["label"], "main");
  EXPECT_EQ(info["windows"][0]["focused"], true);
  EXPECT_EQ(info["paused"], nullptr);
  EXPECT_EQ(call(c, 2, "control.whoami")["result"]["label"], "claude (q7 terminal)");
  // The name exists for internal use, yet an agent is told that it is unknown.
  EXPECT_EQ(call(c, 3, "__list")["error"]["message"], "unknown action __list");
  // The search for the forbidden key goes into nested arrays and objects, and the message gives
  // the path to it: index 1 of `a`.
  EXPECT_EQ(call(c, 4, "x.y", Json::parse(R"({"a":[1,{"__proto__":1}]})"))["error"]["message"],
            "args.a[1].__proto__: `__proto__` is not allowed in arguments (send plain JSON objects)");
  // Arguments are checked before the action runs: a wrong type here, an unknown name next. The
  // call with no arguments passes both checks and reaches the action's own error.
  Json updates = call(c, 5, "app.updates", Json{{"check", "yes"}});
  EXPECT_EQ(updates["error"]["message"], "app.updates: check must be boolean");
  EXPECT_EQ(call(c, 6, "app.updates", Json{{"force", true}})["error"]["message"],
            "app.updates: unknown argument force (expected: check)");
  EXPECT_EQ(call(c, 7, "app.updates")["error"]["message"], "the updater is not loaded yet; try again in a moment");

  Json paused = call(c, 8, "activity.pause")["result"];
  EXPECT_EQ(paused["paused"]["by"], "agent");
  EXPECT_EQ(paused["paused"]["who"], "claude (q7 terminal)");
  EXPECT_TRUE(windows_->take("control:paused"));
  // While paused, a second pause is turned away by the gate like other calls, with code -32009.
  EXPECT_EQ(call(c, 9, "activity.pause")["error"]["code"], -32009);
  EXPECT_EQ(call(c, 10, "files.read")["error"]["message"],
            "paused by an agent (claude (q7 terminal)): all agents are paused. Nothing ran. activity.resume resumes "
            "them; the q7 user can also resume in q7's Activity panel.");
  // The gate lets `activity.resume` through, or an agent could not lift a pause made by an agent.
  // Resuming when nothing is paused succeeds and says `already`.
  EXPECT_EQ(call(c, 11, "activity.resume")["result"], Json::parse(R"({"paused":null})"));
  EXPECT_EQ(call(c, 12, "activity.resume")["result"], Json::parse(R"({"already":true,"paused":null})"));

  auto user = command("control_pause", Json{{"paused", true}});
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)["by"], "user");
  EXPECT_EQ((*user)["who"], "You");
  // A pause set by the user outranks agents: the call gets its own code, -32003, and the pause
  // stays in force, as the next call shows.
  EXPECT_EQ(call(c, 13, "activity.resume")["error"]["code"], -32003);
  EXPECT_TRUE(call(c, 14, "app.updates")["error"]["message"].get<std::string>().starts_with("paused by the user: "));
  // Reading the log stays possible during a pause.
  EXPECT_TRUE(call(c, 15, "activity.list").contains("result"));
  EXPECT_EQ(command("control_pause", Json{{"paused", false}}).value(), nullptr);

  // The log: reads of the log are not logged; everything else is, with the caller's name.
  Json audit = call(c, 16, "control.audit", Json{{"limit", 0}})["result"];
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["action"], "activity.resume");
  EXPECT_EQ(audit[0]["actor"], "user");
  // The filter finds `claude` although it is written `Claude`, and `failed` keeps the entries
  // whose `ok` is false.
  Json listed = call(c, 17, "activity.list", Json{{"actor", "Claude"}, {"failed", true}})["result"];
  ASSERT_GE(listed["entries"].size(), 3u);
  for (const auto& entry : listed["entries"]) EXPECT_EQ(entry["ok"], false);
  // A negative limit is refused as an invalid parameter, whereas 0 above was adjusted.
  EXPECT_EQ(call(c, 18, "activity.list", Json{{"limit", -1}})["error"]["code"], -32602);
  // A limit this large is accepted from the interface; the entries it yields must still leave out
  // reads of the log.
  auto from_ui = command("control_audit", Json{{"limit", 5000u}});
  ASSERT_TRUE(from_ui) << from_ui.error();
  for (const auto& entry : *from_ui) {
    EXPECT_NE(entry["action"], "control.audit");
    EXPECT_NE(entry["action"], "activity.list");
    EXPECT_NE(entry["action"], "__list");
  }
}

// An agent's text cut inside an emoji (a lone surrogate escape, as JavaScript writes it) reaches the page with
// U+FFFD in its place, and the call is answered under its id.
TEST_F(AgentTest, ALoneSurrogateEscapeReachesThePageAsTheReplacementCharacter) {
  LineClient c = terminal();
  attach_window(*state_, "main");
  // Returns the received `path` as the result, so the agent's answer shows exactly what text the
  // page was given.
  std::thread page([this] {
    auto sent = windows_->take("control:call");
    if (!sent) return;
    Json reply{{"ok", true}, {"callId", sent->payload["callId"]}, {"result", sent->payload["args"]["path"]}};
    (void)command("control_reply", Json{{"reply", reply}});
  });
  // The request is sent as raw text, because the half pair has to arrive as an escape. A JSON
  // string value cannot hold it as valid UTF-8 and be written out again.
  Json read =
      c.ask(R"({"id":7,"method":"actions.call","params":{"action":"files.read","args":{"path":"fix the \ud83c"}}})");
  page.join();
  EXPECT_EQ(read["id"], 7) << read;
  // The three bytes are U+FFFD in UTF-8.
  EXPECT_EQ(read["result"], "fix the \xEF\xBF\xBD") << read;
}

TEST_F(AgentTest, HandOffAnswersTimesOutAndLosesWindows) {
  LineClient c = terminal("w3");  // a window that never attaches nor closes: the token outlives the others
  attach_window(*state_, "main");
  // `call` blocks until the answer arrives, so the page has to reply from a second thread that is
  // already waiting.
  auto page = page_answers(
      Json{{"ok", true}, {"result", {{"text", "hello"}}}, {"meta", {{"summary", "read a.txt"}, {"effect", "read"}}}});
  Json read = call(c, 1, "files.read", Json{{"path", "a.txt"}});
  page.join();
  EXPECT_EQ(read["result"], Json::parse(R"({"text":"hello"})"));
  // A call that was answered must not be withdrawn afterwards.
  EXPECT_EQ(windows_->count("control:cancel"), 0u);

  // A silent window past the time limit: -32004 and a control:cancel; a late reply finds nothing.
  Json late = call(c, 2, "files.read", Json::object(), 300);
  EXPECT_EQ(to_compact(late["error"]), R"({"code":-32004,"message":"`files.read` did not finish in time"})");
  auto sent = windows_->take("control:call");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->payload["timeoutMs"], 300);
  EXPECT_EQ(sent->payload["caller"]["label"], "claude (q7 terminal)");
  auto cancel = windows_->take("control:cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->payload["callId"], sent->payload["callId"]);
  std::string call_id = sent->payload["callId"];
  // This reply comes as an array, read by position as call id and `ok`. The call was removed when
  // it timed out, so its id matches nothing.
  EXPECT_EQ(command("control_reply", Json{{"reply", Json::array({call_id, true})}}).error(),
            "no pending agent call " + call_id);

  // ok false without an error, and an error with data, pass through.
  auto failing = page_answers(Json{{"ok", false}});
  // With no error given, the caller gets the general code -32000; an error that the page does
  // supply keeps its code, message and data.
  EXPECT_EQ(to_compact(call(c, 3, "files.write")["error"]), R"({"code":-32000,"message":"the action failed"})");
  failing.join();
  auto erroring =
      page_answers(Json{{"ok", false}, {"error", {{"code", -32602}, {"message", "bad path"}, {"data", 7}}}});
  EXPECT_EQ(to_compact(call(c, 4, "files.write")["error"]), R"({"code":-32602,"data":7,"message":"bad path"})");
  erroring.join();

  // A window closing mid-call: -32005 alone, -32006 naming the others.
  std::thread closer([this] {
    // Waits for the call to arrive before closing the window, so the close falls in the middle of
    // the call.
    if (windows_->take("control:call")) control_window_closed(*state_, "main");
  });
  // The token belongs to `w3`, but that window never attached, so `main` was the last one open.
  EXPECT_EQ(call(c, 5, "files.read")["error"]["message"],
            "the q7 window `main` closed during the call and no other q7 window is open");
  closer.join();
  // `main` attaches after `w2` and receives the next call. Closing it leaves `w2` to be named in
  // the error, and the agent is told to choose a window rather than being moved to another.
  attach_window(*state_, "w2");
  attach_window(*state_, "main");
  std::thread closer2([this] {
    if (windows_->take("control:call")) control_window_closed(*state_, "main");
  });
  Json gone = call(c, 6, "files.read", Json::object());
  closer2.join();
  EXPECT_EQ(
      to_compact(gone["error"]),
      R"({"code":-32006,"message":"window `main` closed during the call; app.windows lists the open ones (w2): pass `window` to target one"})");
  // A window that has closed has no page left to tell, so no cancel is sent. The one from the
  // timeout was already taken.
  EXPECT_EQ(windows_->count("control:cancel"), 0u);

  // Makes the shell report `w2` as having no loaded page, though the state still lists it as open.
  windows_->unreachable.insert("w2");
  EXPECT_EQ(call(c, 7, "files.read")["error"]["message"],
            "the q7 window `w2` could not be reached (the page is not loaded) and no other q7 window is open");
  // Failing to reach the window does not remove it: the second try fails in the same way, and the
  // next error still lists `w2`.
  EXPECT_EQ(call(c, 8, "files.read", Json::object())["error"]["code"], -32005);
  Json named = c.ask(R"({"id":9,"method":"actions.call","params":{"action":"files.read","window":"nope"}})");
  EXPECT_EQ(named["error"]["message"], "no q7 window `nope` (open: w2)");
}

// A page that goes (a reload, its process ended) loses no call: one it had not begun, or that only read, goes to
// the page loaded in its place once that attaches; one that had begun a change is answered that it may have been
// done; one whose window never comes back is answered that nothing was done.
TEST_F(AgentTest, ACallWhoseWindowReloadsGoesToTheNextPageOrIsAnsweredWhatBecameOfIt) {
  LineClient c = terminal();
  attach_window(*state_, "main");
  // The page's side runs on a second thread, since the agent's call below blocks. A failed
  // `ASSERT` in the lambda leaves just this thread's function, and the call then ends in an error
  // or a timeout.
  std::thread reload([this] {
    auto first = windows_->take("control:call");
    ASSERT_TRUE(first);
    control_page_gone(*state_, "main");
    // The call is held while the window has no page; it goes out again when one attaches.
    EXPECT_FALSE(windows_->take("control:call", std::chrono::milliseconds(200))) << "handed on before the page came";
    attach_window(*state_, "main");
    auto again = windows_->take("control:call");
    ASSERT_TRUE(again);
    // The id stays the same across the reload, so the second page's reply finds the waiting call.
    EXPECT_EQ(again->payload["callId"], first->payload["callId"]);
    EXPECT_EQ(again->payload["args"], first->payload["args"]);
    (void)command("control_reply",
                  Json{{"reply", {{"callId", again->payload["callId"]}, {"ok", true}, {"result", 7}}}});
  });
  // The first page reported no effect before it went, so running the call a second time cannot
  // repeat a change.
  EXPECT_EQ(call(c, 1, "terminal.read", Json{{"id", "t1"}})["result"], 7);
  reload.join();

  std::thread begun([this] {
    auto sent = windows_->take("control:call");
    ASSERT_TRUE(sent);
    (void)command("control_call_effect", Json{{"callId", sent->payload["callId"]}, {"effect", "irreversible"}});
    // The effect reported just before marks the call as begun. Without that report this case would
    // look like the first one, and the text would be sent to the terminal twice.
    control_page_gone(*state_, "main");
    attach_window(*state_, "main");
  });
  EXPECT_EQ(call(c, 2, "terminal.send", Json{{"id", "t1"}, {"text", "ls\n"}})["error"]["message"],
            "the window reloaded during the call, after it had begun: it may have been done; look before you try "
            "again");
  begun.join();
  // A new page did attach, so silence here shows that the call was answered and not just held.
  EXPECT_FALSE(windows_->take("control:call", std::chrono::milliseconds(200))) << "a begun change was sent again";

  std::thread gone([this] {
    if (windows_->take("control:call")) control_page_gone(*state_, "main");
  });
  // No page attaches again, so the 600 ms limit bounds the wait. The answer speaks of the reload
  // instead of the ordinary timeout, because the agent can then try again knowing that nothing
  // ran.
  EXPECT_EQ(call(c, 3, "terminal.send", Json{{"id", "t1"}, {"text", "ls\n"}}, 600)["error"]["message"],
            "the window reloaded; nothing was done \u2014 try again");
  gone.join();
}

TEST_F(AgentTest, ReplyFromAnotherWindowIsRefusedAndTheCallKeepsWaiting) {
  LineClient c = terminal();
  attach_window(*state_, "main");
  std::thread page([this] {
    auto sent = windows_->take("control:call");
    ASSERT_TRUE(sent);
    Json reply{{"callId", sent->payload["callId"]}, {"ok", true}, {"result", 1}};
    // The call belongs to `main`, so `w2` gets the same answer as for an id that does not exist,
    // and the call stays pending.
    EXPECT_EQ(command("control_reply", Json{{"reply", reply}}, "w2").error(),
              "no pending agent call " + sent->payload["callId"].get<std::string>());
    // A reply without `ok` fails while it is decoded, before it can use up the pending call.
    auto missing_ok = command("control_reply", Json{{"reply", Json{{"callId", sent->payload["callId"]}}}});
    EXPECT_TRUE(missing_ok.error().find("`ok`") != std::string::npos) << missing_ok.error();
    // An unknown extra field does not spoil a reply. This third attempt is the one that ends the
    // call.
    reply["extra"] = true;
    EXPECT_TRUE(command("control_reply", Json{{"reply", reply}}));
  });
  EXPECT_EQ(call(c, 1, "files.read")["result"], 1);
  page.join();
}

TEST_F(AgentTest, HangingUpWithdrawsTheCallAndLogsItCancelled) {
  {
    LineClient c = terminal();
    attach_window(*state_, "main");
    // Sends without waiting for an answer, because the connection is about to end before there is
    // one.
    c.send_line(R"({"id":1,"method":"actions.call","params":{"action":"files.read"}})");
    // Waiting for the page's event makes sure the call is pending; hanging up sooner might leave
    // nothing to withdraw.
    ASSERT_TRUE(windows_->take("control:call"));
    c.shutdown_send();
  }
  auto cancel = windows_->take("control:cancel");
  ASSERT_TRUE(cancel);
  std::optional<Json> entry;
  // The log entry is written after the hang-up on the server's side, so this looks up to 100 times
  // with 10 ms between, about one second.
  for (int i = 0; i < 100 && !entry; ++i) {
    for (const auto& e : newest_entries_json(*state_, 10)) {
      // g++ 12 reports an access past a temporary once it inlines this JSON comparison: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
      if (e["action"] == "files.read") entry = e;
#pragma GCC diagnostic pop
    }
    if (!entry) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["ok"], false);
  EXPECT_EQ((*entry)["error"],
            "cancelled: the agent hung up or cancelled before q7 answered (the action may have run)");
}

TEST_F(AgentTest, ListingPutsTheCatalogueFirstAndFiltersByPrefix) {
  LineClient c = terminal();
  attach_window(*state_, "main");
  // One action fits the prefix, one does not, and the number 5 is no action at all. The last two
  // disappear from the result, and the number raises no warning.
  Json actions = Json::array({Json{{"id", "activity.extra"}}, Json{{"id", "files.read"}}, Json(5)});
  auto page = page_answers(Json{{"ok", true}, {"result", Json{{"actions", actions}}}});
  Json listed = c.ask(R"({"id":1,"method":"actions.list","params":{"prefix":"activity."}})");
  page.join();
  std::vector<std::string> ids;
  for (const auto& a : listed["result"]["actions"]) ids.push_back(a["id"]);
  // The three native actions come first, followed by the page's own match.
  EXPECT_EQ(ids, (std::vector<std::string>{"activity.list", "activity.pause", "activity.resume", "activity.extra"}));
  EXPECT_FALSE(listed["result"].contains("warning"));

  Json catalogue = native_action_catalogue();
  ASSERT_EQ(catalogue.size(), 8u);
  // An action without arguments still carries an object schema with empty `properties`.
  EXPECT_EQ(to_compact(catalogue[2]["params"]), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(to_compact(catalogue[3]["params"]["properties"]["limit"]),
            R"({"description":"Default 50","maximum":500,"minimum":1,"type":"integer"})");
  for (const auto& d : catalogue) {
    bool tool = d["id"] == "app.info" || d["id"] == "activity.list";
    // The flag is left out where it does not apply, so a reader has to treat a missing `tool` as
    // false.
    EXPECT_EQ(d.contains("tool"), tool) << d["id"];
    // Pausing and resuming change state; the other six entries are read-only.
    EXPECT_EQ(d["readOnly"], d["id"] != "activity.pause" && d["id"] != "activity.resume");
  }
}

TEST_F(AgentTest, CommandsOfTheInterface) {
  EXPECT_TRUE(command("control_attach").value().is_null());
  EXPECT_TRUE(command("control_attach", Json::object(), "w2"));
  EXPECT_TRUE(command("control_attach", Json::object(), "main"));
  // `main` attached twice but is listed once.
  EXPECT_EQ(command("control_status").value()["windows"], Json::parse(R"(["main","w2"])"));
  // Detaching a window that never attached is no error.
  EXPECT_TRUE(command("control_detach", Json::object(), "never"));
  // A timeout of 0 asks for the present state without waiting.
  EXPECT_EQ(command("control_window_ready", Json{{"label", "w2"}, {"timeoutMs", 0u}}).value(), true);
  EXPECT_EQ(command("control_window_ready", Json{{"label", "w3"}, {"timeoutMs", 0u}}).value(), false);
  std::thread later([this] {
    std::this_thread::sleep_for(100ms);
    attach_window(*state_, "w3");
  });
  // The window attaches after about 100 ms, so true here means that the wait noticed it within its
  // two seconds.
  EXPECT_EQ(command("control_window_ready", Json{{"label", "w3"}, {"timeoutMs", 2000u}}).value(), true);
  later.join();
  EXPECT_FALSE(command("control_window_ready", Json::object()));

  std::string version_before = make_control_host(state_)->actions_version_text();
  command("control_actions_changed");
  command("control_actions_changed");
  EXPECT_EQ(state_->actions_revision, 2u);
  // The version text has to change with the revision, so that a change in the page's actions can
  // be noticed.
  EXPECT_NE(make_control_host(state_)->actions_version_text(), version_before);

  // One pushed entry and the error it must give. The rows cover both sides of the length limit, 80
  // characters accepted and 81 refused, and an empty id passes.
  struct Push {
    Json entry;
    std::string outcome;  // "" for success
  } pushes[] = {
      {Json{{"action", "files.open"}, {"summary", std::string(300, 's')}, {"other", 1}}, ""},
      {Json{{"action", std::string(80, 'a')}}, ""},
      {Json{{"action", ""}}, ""},
      {Json{{"action", std::string(81, 'a')}}, "bad action id"},
      {Json{{"action", "bad id"}}, "bad action id"},
      {Json{{"action", "bad!"}}, "bad action id"},
  };
  for (const auto& push : pushes) {
    auto result = command("control_activity_push", Json{{"entry", push.entry}});
    EXPECT_EQ(result ? "" : result.error(), push.outcome) << push.entry;
  }
  Json audit = command("control_audit", Json{{"limit", 3u}}).value();
  ASSERT_EQ(audit.size(), 3u);
  // Entries come oldest first: index 0 is the first accepted push and index 2 the last. The
  // summary of 300 characters is cut to 240 and an ellipsis is added.
  EXPECT_EQ(audit[0]["summary"], std::string(240, 's') + "\u2026");
  EXPECT_EQ(audit[0]["effect"], "change");
  EXPECT_EQ(audit[0]["caller"], "You");
  // Missing fields get defaults, such as `{}` for the arguments and 0 for `ms`, while an absent
  // summary is left out altogether.
  EXPECT_EQ(to_compact(audit[2]),
            "{\"action\":\"\",\"actor\":\"user\",\"args\":\"{}\",\"at\":" + audit[2]["at"].dump() +
                ",\"caller\":\"You\",\"effect\":\"change\",\"id\":" + audit[2]["id"].dump() +
                ",\"ms\":0,\"ok\":true,\"window\":\"main\"}");
  // Here 0 means no entries, unlike the agents' `control.audit`, which returned one.
  EXPECT_EQ(command("control_audit", Json{{"limit", 0u}}).value(), Json::array());

  // The file keeps the declared key order; clearing empties memory and files.
  std::string line;
  auto lines = [&line] { return std::count(line.begin(), line.end(), '\n'); };
  // The file may lag behind the commands, so this waits up to 500 times 10 ms for three complete
  // lines; a line counts once its newline is there.
  for (int i = 0; i < 500 && lines() < 3; ++i) {  // the three accepted pushes, appended in order
    line = q7::test::read_text(folder_ / "activity.jsonl");
    if (lines() < 3) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(lines(), 3);
  EXPECT_TRUE(line.starts_with("{\"id\":")) << line;
  EXPECT_NE(line.find("\"caller\":\"You\",\"action\":\"files.open\",\"args\":\"{}\",\"window\":\"main\",\"ok\":true"),
            std::string::npos)
      << line;
  EXPECT_TRUE(command("control_activity_clear"));
  // The interface is told as well, so that a window showing the log can empty it.
  EXPECT_TRUE(windows_->take("control:activity-cleared"));
  EXPECT_EQ(command("control_audit").value(), Json::array());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "activity.jsonl"));
  EXPECT_FALSE(command("control_nope"));
}

TEST_F(AgentTest, UndoRecordsKeepCheckAndForget) {
  std::string root = (dir_ / "project").string();
  // One record and the error it must give. The token is checked first: the row with an empty
  // token, an unknown kind and an empty root reports the token. A token of 64 characters is
  // accepted and one of 65 is not.
  struct Put {
    Json record;
    std::string outcome;
  } puts[] = {
      {Json{{"token", "t1"}, {"kind", "write"}, {"label", ""}, {"root", root}, {"path", "a.txt"}, {"written", "new"}},
       ""},
      {Json{{"token", "t2"},
            {"kind", "rename"},
            {"label", "mv"},
            {"root", root},
            {"from", "a"},
            {"to", "b"},
            {"before", "x"}},
       ""},
      {Json{{"token", std::string(64, 'a')},
            {"kind", "rename"},
            {"label", "l"},
            {"root", root},
            {"from", "a"},
            {"to", "b"}},
       ""},
      {Json{{"token", ""}, {"kind", "Write"}, {"label", "l"}, {"root", ""}}, "bad undo token"},
      {Json{{"token", ".hidden"}, {"kind", "write"}, {"label", "l"}, {"root", root}}, "bad undo token"},
      {Json{{"token", std::string(65, 'a')}, {"kind", "write"}, {"label", "l"}, {"root", root}}, "bad undo token"},
      {Json{{"token", "a/b"}, {"kind", "write"}, {"label", "l"}, {"root", root}}, "bad undo token"},
      {Json{{"token", "t\u00e9"}, {"kind", "write"}, {"label", "l"}, {"root", root}}, "bad undo token"},
      {Json{{"token", "t3"}, {"kind", "write"}, {"label", "l"}, {"root", ""}}, "bad undo record"},
      {Json{{"token", "t3"}, {"kind", "Write"}, {"label", "l"}, {"root", root}}, "unknown undo kind Write"},
      {Json{{"token", "t3"}, {"kind", "write"}, {"label", "l"}, {"root", root}, {"path", "p"}},
       "a write Undo needs path and written"},
      {Json{{"token", "t3"}, {"kind", "rename"}, {"label", "l"}, {"root", root}, {"from", "p"}},
       "a rename Undo needs from and to"},
  };
  for (const auto& put : puts) {
    auto result = command("control_undo_put", Json{{"record", put.record}});
    EXPECT_EQ(result ? "" : result.error(), put.outcome) << put.record;
  }
  // Three records were accepted, and a refused one must not be announced.
  EXPECT_EQ(windows_->count("control:undo-kept"), 3u);
  OrderedJson view = command("control_undo_get", Json{{"token", "t1"}, {"current", "new"}}).value();
  // `written` equals the `current` text passed in, so the file counts as unchanged since the
  // write. The record has no text from before, which is reported as `created`.
  EXPECT_EQ(to_compact(view), "{\"kind\":\"write\",\"label\":\"\",\"root\":\"" + root +
                                  "\",\"path\":\"a.txt\",\"before\":null,\"created\":true,\"unchanged\":true,\"at\":" +
                                  view["at"].dump() + "}");
  EXPECT_EQ(command("control_undo_get", Json{{"token", "t1"}, {"current", "other"}}).value()["unchanged"], false);
  // Without the current text the write cannot be confirmed, so it counts as changed.
  EXPECT_EQ(command("control_undo_get", Json{{"token", "t1"}}).value()["unchanged"], false);
  Json rename = command("control_undo_get", Json{{"token", "t2"}, {"current", nullptr}}).value();
  // A rename holds no written text to compare with, so a null `current` still gives true.
  EXPECT_EQ(rename["unchanged"], true);
  EXPECT_EQ(rename["before"], nullptr);  // always present, null when the record has no text before
  // An ill-formed token reads as not found, where storing under one is an error.
  EXPECT_EQ(command("control_undo_get", Json{{"token", "../x"}}).value(), nullptr);
  auto tokens = command("control_undo_tokens").value();
  EXPECT_EQ(tokens.size(), 3u);
  // Forgetting a token that cannot exist succeeds too, and the event is still sent.
  EXPECT_TRUE(command("control_undo_forget", Json{{"token", "nope/"}}));
  EXPECT_TRUE(windows_->take("control:undo-forgotten"));
  EXPECT_TRUE(command("control_undo_forget", Json{{"token", "t1"}}));
  EXPECT_EQ(command("control_undo_get", Json{{"token", "t1"}}).value(), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "undo").c_str(), &st), 0);
  // The folder is open to its owner alone, and the records inside are readable and writable by the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder_ / "undo" / "t2.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An expired or damaged record is deleted on read.
  q7::test::write_text(folder_ / "undo" / "old.json",
                       R"({"token":"old","kind":"rename","label":"l","root":"r","from":"a","to":"b","at":1})");
  q7::test::write_text(folder_ / "undo" / "bad.json", "{");
  // `at` is 1 in the first file, far in the past, so the record has expired; the second is cut-off
  // JSON. Both read as not found instead of failing.
  EXPECT_EQ(command("control_undo_get", Json{{"token", "old"}}).value(), nullptr);
  EXPECT_EQ(command("control_undo_get", Json{{"token", "bad"}}).value(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "undo" / "old.json"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "undo" / "bad.json"));
}

// The interface's app.help lists the native actions from `control_native_actions`; the golden file is what it
// must get (the Node tests read the same file), and each line names the listing's action and tool flag.
TEST(NativeActions, TheInterfaceGetsTheGoldenHelpLines) {
  std::ifstream in(Q7_TEST_DATA_DIR "/native_help.json");
  std::stringstream text;
  text << in.rdbuf();
  auto help = native_action_help();
  EXPECT_EQ(help, Json::parse(text.str()));
  auto catalogue = native_action_catalogue();
  // Equal sizes matter because the loop looks up help lines in the catalogue; a catalogue entry
  // with no help line would otherwise go unnoticed.
  ASSERT_EQ(help.size(), catalogue.size());
  for (const auto& line : help) {
    auto listed = std::ranges::find_if(catalogue, [&](const Json& d) { return d["id"] == line["id"]; });
    // Has to stop the test on a miss, since the lines below dereference `listed`.
    ASSERT_NE(listed, catalogue.end()) << line["id"];
    // The catalogue leaves out `tool` when it is false, so the default of false makes the two
    // comparable.
    EXPECT_EQ(line["tool"], listed->value("tool", false)) << line["id"];
    size_t names = (*listed)["params"]["properties"].size();
    // The argument text must be empty exactly when the schema has no properties, so adding a
    // parameter without its help text fails here.
    EXPECT_EQ(line["args"].get<std::string>().empty(), names == 0) << line["id"];
  }
}

}  // namespace
}  // namespace q7::control
