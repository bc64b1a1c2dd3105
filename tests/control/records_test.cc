// The activity log and its call records: what an agent call leaves behind, in memory, in activity.jsonl and
// after a restart, with every secret redacted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "control/control.h"
#include "control/control_state.h"
#include "control/handoff_internal.h"
#include "fake_windows.h"
#include "line_client.h"
#include "support/test_env.h"

namespace q7::control {
namespace {

using test::FakeWindows;
using test::LineClient;

constexpr uint64_t kRotateBytes = 4u * 1024 * 1024;

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(path)) return lines;
  std::string text = q7::test::read_text(path);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = dir_ / "control"; }
  void TearDown() override {
    if (state_) stop_control_server(*state_);
  }
  void load() {
    if (state_) stop_control_server(*state_);
    ControlOptions options;
    options.control_folder = folder_;
    options.version = "1.1.3";
    state_ = load_control_settings(options);
    windows_ = std::make_shared<FakeWindows>();
    set_control_windows(*state_, windows_);
    table_ = control_commands(state_);
  }
  CommandResult command(std::string_view name, const Json& args = Json::object()) {
    return test::run_command(table_, windows_, name, args, "main");
  }
  AuditEntry entry(std::string action, std::optional<std::string> effect = std::nullopt) {
    AuditEntry e;
    e.id = ++state_->sequence;
    e.at = 1700000000000;
    e.caller = "Agent (q7 terminal)";
    e.action = std::move(action);
    e.effect = std::move(effect);
    return e;
  }
  AuditEntry last() {
    MutexLock lock(state_->activity_mutex);
    return state_->activity.back();
  }

  q7::test::TempDir dir_;
  std::filesystem::path folder_;
  std::shared_ptr<ControlState> state_;
  std::shared_ptr<FakeWindows> windows_;
  CommandTable table_;
};

TEST_F(RecordsTest, SecretsOfARealCallNeverReachTheLog) {
  load();
  ASSERT_TRUE(start_control_server(state_));
  uint16_t port = 0;
  {
    MutexLock lock(state_->status_mutex);
    port = state_->listener->port();
  }
  EnvList env;
  auto token = attach_control_env(*state_, "main", env);
  ASSERT_TRUE(token);
  LineClient c(port);
  ASSERT_TRUE(c.ask(R"x({"id":0,"method":"hello","params":{"token":")x" + *token + R"x("}})x").contains("result"));
  attach_window(*state_, "main");

  // The page answers the hand-off with a failure whose text carries a URL password.
  std::thread page([this] {
    auto sent = windows_->take("control:call");
    ASSERT_TRUE(sent);
    Json reply{{"callId", sent->payload["callId"]},
               {"ok", false},
               {"error", {{"code", -32000}, {"message", "cannot reach https://bob:pw@h/x"}}},
               {"meta", {{"summary", "ran with Authorization: Bearer abc"}}}};
    ASSERT_TRUE(command("control_reply", Json{{"reply", reply}}));
  });
  Json args{{"command", "mysql -u root -psecret db && curl -H \"Authorization: Bearer abc\" h"},
            {"cfg", {{"apiKey", "s"}}},
            {"url", "https://bob:pw@h/x?t=1"}};
  Json answer = c.ask(to_compact(
      Json{{"id", 1}, {"method", "actions.call"}, {"params", {{"action", "terminal.run"}, {"args", args}}}}));
  page.join();
  EXPECT_TRUE(answer.contains("error")) << answer;

  Json audit = c.ask(R"x({"id":2,"method":"actions.call","params":{"action":"control.audit","args":{"limit":1}}})x");
  ASSERT_EQ(audit["result"].size(), 1u) << audit;
  Json logged = audit["result"][0];
  EXPECT_EQ(logged["action"], "terminal.run");
  EXPECT_EQ(logged["caller"], "Agent (q7 terminal)");
  EXPECT_EQ(logged["ok"], false);
  EXPECT_EQ(logged["error"], "cannot reach https://bob:(redacted)@h/x");
  EXPECT_EQ(logged["summary"], "ran with Authorization: Bearer (redacted)");
  Json logged_args = Json::parse(logged["args"].get<std::string>());
  EXPECT_EQ(logged_args["cfg"]["apiKey"], "(redacted)");
  EXPECT_EQ(logged_args["url"], "https://bob:(redacted)@h/x?t=(redacted)");
  EXPECT_EQ(logged_args["command"], "mysql -u root -p(redacted) db && curl -H \"Authorization: Bearer (redacted)\" h");
  // Nothing of the secrets reached the file either.
  std::string file = q7::test::read_text(folder_ / "activity.jsonl");
  for (const char* secret : {"secret", "abc", "pw@", "\"s\""})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
}

TEST_F(RecordsTest, CallRecordsSummariseArgumentsAndCleanTheOutcome) {
  load();
  ControlCaller terminal{"main", "pty-3", std::nullopt, std::nullopt, CallerKind::kTerminal};
  ControlCaller outside{std::nullopt, std::nullopt, "codex", std::nullopt, CallerKind::kExternal};
  struct Case {
    std::string action;
    Json args;
    std::string recorded;
  } cases[] = {
      {"x.y", Json{{"text", "h\u00e9llo"}, {"n", 1}, {"o", {{"text", "keep"}}}},
       R"x({"n":1,"o":{"text":"keep"},"text":"(5 characters)"})x"},
      {"x.y", Json{{"text", 5}}, R"x({"text":5})x"},
      {"browser.type", Json{{"value", "hello world"}}, R"x({"value":"(11 characters)"})x"},
      {"browser.fill", Json{{"ref", "e3"}, {"value", "hello world"}}, R"x({"ref":"e3","value":"(11 characters)"})x"},
      {"browser.fill", Json::parse(R"({"fields":[{"ref":"e1","value":"hunter2"},{"ref":"e2","value":true},"x"]})"),
       R"x({"fields":[{"ref":"e1","value":"(7 characters)"},{"ref":"e2","value":true},"x"]})x"},
      {"x.run", Json{{"argv", {"db", "--password", "pw", "-h", "host"}}},
       R"x({"argv":["db","--password","(redacted)","-h","host"]})x"},
      {"terminal.keys", Json{{"keys", {"Enter", "Tab"}}}, R"x({"keys":"(2 keys)"})x"},
      {"terminal.keys", Json{{"keys", "Enter"}}, R"x({"keys":"Enter"})x"},
      {"terminal.create", Json{{"command", "tool --password=pw"}}, R"x({"command":"tool --password=(redacted)"})x"},
      {"x.y", Json{{"a", std::string(300, 'a')}}, std::string(R"x({"a":")x") + std::string(234, 'a') + "\u2026"},
  };
  for (const auto& c : cases) {
    record_call_outcome(*state_, terminal, c.action, c.args, "main", Json(nullptr), 5, std::nullopt, std::nullopt);
    EXPECT_EQ(last().args, c.recorded) << c.action;
  }
  EXPECT_EQ(last().caller, "Agent (terminal pty-3)");
  EXPECT_EQ(last().pty, "pty-3");
  EXPECT_FALSE(last().effect);

  struct Outcome {
    std::string action;
    Meta meta;
    std::optional<std::string> effect;
    std::optional<Json> target;
    std::optional<Json> undo;
  } outcomes[] = {
      {"app.info", Meta{std::nullopt, std::nullopt, "Read", std::nullopt}, "read", std::nullopt, std::nullopt},
      {"browser.open", Meta{std::nullopt, std::nullopt, "Read", std::nullopt}, std::nullopt, std::nullopt,
       std::nullopt},
      {"files.write",
       Meta{"wrote", Json{{"kind", "file"}, {"path", ""}, {"size", 3}}, "change",
            Json{{"token", std::string(64, 't')}}},
       "change", Json{{"kind", "file"}}, Json{{"label", "Undo"}, {"token", std::string(64, 't')}}},
      {"files.write", Meta{"wrote", Json{{"kind", ""}}, "view", Json{{"token", std::string(65, 't')}, {"label", "u"}}},
       "view", std::nullopt, std::nullopt},
  };
  for (const auto& o : outcomes) {
    record_call_outcome(*state_, outside, o.action, Json::object(), std::nullopt, Json(nullptr), 0, "c-1", o.meta);
    AuditEntry e = last();
    EXPECT_EQ(e.effect, o.effect) << o.action;
    EXPECT_EQ(e.target, o.target) << o.action;
    EXPECT_EQ(e.undo, o.undo) << o.action;
    EXPECT_EQ(e.caller, "codex (outside q7)");
    EXPECT_EQ(e.call_id, "c-1");
  }
  // An abandoned call: failed, with the cancellation text and no outcome fields.
  record_call_outcome(*state_, outside, "browser.open", Json::object(), std::nullopt,
                      std::unexpected(RpcError{-32003, "the agent hung up"}), 0, std::nullopt, std::nullopt);
  EXPECT_FALSE(last().ok);
  EXPECT_EQ(last().error, "the agent hung up");
  EXPECT_FALSE(last().summary || last().target || last().effect || last().undo);
}

TEST_F(RecordsTest, WritesGoToTheFileRotateAt4MiBAndIdsContinueAfterARestart) {
  load();
  log_activity_entry(*state_, entry("app.info", "read"));
  log_activity_entry(*state_, entry("files.write", "change"));
  EXPECT_TRUE(windows_->take("control:audit"));
  EXPECT_TRUE(windows_->take("control:audit"));
  auto lines = file_lines(folder_ / "activity.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"x({"id":2,"at":1700000000000,"caller":"Agent (q7 terminal)","action":"files.write","args":"{}",)x"
            R"x("ok":true,"ms":0,"effect":"change","actor":"agent"})x");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "activity.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Exactly 4 MiB: still appended to; one byte more: rotated first.
  q7::test::write_text(folder_ / "activity.jsonl",
                       lines[0] + "\n" + std::string(kRotateBytes - lines[0].size() - 2, 'x') + "\n");
  ASSERT_EQ(std::filesystem::file_size(folder_ / "activity.jsonl"), kRotateBytes);
  log_activity_entry(*state_, entry("files.rename"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "activity.1.jsonl"));
  log_activity_entry(*state_, entry("files.delete"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "activity.1.jsonl"));
  lines = file_lines(folder_ / "activity.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("files.delete"), std::string::npos);

  // After a restart the read entry is gone and numbering goes on from the highest stored id.
  load();
  Json audit = command("control_audit").value();
  ASSERT_EQ(audit.size(), 3u) << audit;  // the padding line is skipped
  EXPECT_EQ(audit[0]["action"], "files.write");
  EXPECT_EQ(audit[1]["action"], "files.rename");
  EXPECT_EQ(audit[2]["id"], 4);
  log_activity_entry(*state_, entry("files.copy"));
  EXPECT_EQ(last().id, 5u);

  // A clear empties memory and files but the numbering goes on.
  ASSERT_TRUE(command("control_activity_clear"));
  EXPECT_EQ(command("control_audit").value(), Json::array());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "activity.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "activity.1.jsonl"));
  log_activity_entry(*state_, entry("files.copy"));
  EXPECT_EQ(last().id, 6u);
}

TEST_F(RecordsTest, ALogFileThatIsALinkIsNotWrittenThroughButTheEntryStays) {
  load();
  ASSERT_TRUE(std::filesystem::create_directories(folder_));
  ::chmod(folder_.c_str(), 0700);
  q7::test::write_text(dir_ / "elsewhere", "");
  std::filesystem::create_symlink(dir_ / "elsewhere", folder_ / "activity.jsonl");
  testing::internal::CaptureStderr();
  log_activity_entry(*state_, entry("files.write"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("q7 control: cannot keep the activity log: "), std::string::npos) << err;
  EXPECT_EQ(q7::test::read_text(dir_ / "elsewhere"), "");
  EXPECT_TRUE(windows_->take("control:audit"));
  EXPECT_EQ(command("control_audit").value().size(), 1u);
}

TEST_F(RecordsTest, LoadingSkipsBadLinesAndStopsAFileAtInvalidUtf8) {
  ASSERT_TRUE(std::filesystem::create_directories(folder_));
  auto line = [](int id, std::string extra = "") {
    return R"x({"id":)x" + std::to_string(id) +
           R"x(,"at":1,"caller":"c","action":"a.b","args":"{}","ok":true,"ms":0)x" + extra + "}";
  };
  q7::test::write_text(folder_ / "activity.1.jsonl",
                       line(7) + "\r\n" + line(8, R"x(,"actor":"user")x") + "\n" + "\n" +
                           R"x({"id":9,"at":1,"caller":"c","action":"a","args":"{}","ok":true})x" + "\n" + line(10) +
                           " x\n" + line(11, R"x(,"callerKind":"robot")x") + "\n" + line(12, R"x(,"id":13)x") + "\n" +
                           line(14, R"x(,"pty":null)x") + "\n" + "\xff\n" + line(99) + "\n");
  q7::test::write_text(folder_ / "activity.jsonl", line(3) + "\n" + line(4));
  load();
  Json audit = command("control_audit").value();
  std::vector<uint64_t> ids;
  for (const auto& e : audit) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<uint64_t>{7, 8, 14, 3, 4}));
  EXPECT_EQ(audit[0]["actor"], "agent");
  EXPECT_EQ(audit[1]["actor"], "user");
  EXPECT_FALSE(audit[2].contains("pty"));
  EXPECT_EQ(state_->sequence, 14u);
}

TEST_F(RecordsTest, TheActivityQueryFiltersAndWordsItsItems) {
  load();
  auto add = [&](std::string action, std::string actor, std::string caller, bool ok, std::optional<std::string> effect,
                 uint64_t at, std::optional<std::string> error = std::nullopt) {
    AuditEntry e = entry(std::move(action), std::move(effect));
    e.actor = std::move(actor);
    e.caller = std::move(caller);
    e.ok = ok;
    e.at = at;
    e.error = std::move(error);
    log_activity_entry(*state_, std::move(e));
  };
  add("window.focus", "user", "You", true, "view", 10);
  add("ai.ask", "agent", "Claude (q7 terminal)", false, std::nullopt, 20);
  add("settings.set", "agent", "codex (outside q7)", false, "change", 30, "denied");
  add("files.read", "agent", "Claude (q7 terminal)", true, "read", 40);
  add("nodot", "agent", "Claude (q7 terminal)", true, "change", 50);

  auto ids = [&](Json query) {
    auto read = read_activity_query(query);
    EXPECT_TRUE(read);
    std::vector<uint64_t> out;
    for (const auto& item : collect_activity_entries(*state_, *read)) out.push_back(item["id"]);
    return out;
  };
  using V = std::vector<uint64_t>;
  EXPECT_EQ(ids(Json::object()), (V{1, 2, 3, 5}));
  EXPECT_EQ(ids(Json{{"limit", 0}}), (V{5}));
  EXPECT_EQ(ids(Json{{"reads", true}, {"limit", 10000}}), (V{1, 2, 3, 4, 5}));
  EXPECT_EQ(ids(Json{{"actor", "ME"}}), (V{1}));
  EXPECT_EQ(ids(Json{{"actor", "Agents"}}), (V{2, 3, 5}));
  EXPECT_EQ(ids(Json{{"actor", "CODEX"}}), (V{3}));
  EXPECT_EQ(ids(Json{{"area", "views"}}), (V{1}));
  EXPECT_EQ(ids(Json{{"area", "terminal"}}), (V{2}));
  EXPECT_EQ(ids(Json{{"area", "q7"}}), (V{3}));
  EXPECT_EQ(ids(Json{{"area", "nodot"}}), (V{5}));
  EXPECT_EQ(ids(Json{{"area", "Files"}, {"reads", true}}), (V{}));
  EXPECT_EQ(ids(Json{{"area", ""}, {"since", 30}}), (V{3, 5}));
  EXPECT_EQ(ids(Json{{"failed", true}}), (V{2, 3}));

  Json items = collect_activity_entries(*state_, *read_activity_query(Json{{"failed", true}}));
  EXPECT_EQ(items[0]["text"], "Claude (q7 terminal): ai.ask \u2014 failed");
  EXPECT_EQ(items[1]["text"], "codex (outside q7): settings.set \u2014 failed: denied");
  EXPECT_EQ(items[0]["summary"], nullptr);
  EXPECT_EQ(items[0]["target"], nullptr);
  EXPECT_EQ(items[0]["effect"], nullptr);
  EXPECT_EQ(items[1]["who"], "codex (outside q7)");
}

}  // namespace
}  // namespace q7::control
