// The real `q7` program against a real control endpoint served in this test process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "cli/client_runner.h"
#include "control/client.h"
#include "control/control.h"
#include "control/control_dir.h"
#include "control/endpoint_owner.h"
#include "control/fake_windows.h"
#include "mcp/mcp.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::cli::test {
namespace {

namespace fs = std::filesystem;

// Runs the q7 program as a separate process against a control endpoint that lives in the test. The
// child finds the endpoint through env_. Some actions are answered by the endpoint itself; others
// go to the window "main", where the thread started by serve_page takes the call and sends the
// answer back with control_reply. A test that needs no page leaves that thread unstarted.
class ClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "control";
    // The endpoint, its windows and the environment for the child come from one call and belong
    // together: env_ holds the token that this endpoint accepts.
    auto live = control::test::start_live_endpoint(folder_);
    ASSERT_TRUE(live) << live.error();
    state_ = live->state;
    windows_ = live->windows;
    env_ = live->env;
  }
  void TearDown() override {
    // The flag must be set before the join, or the page's loop would not end. The join must come
    // before the thread member is destroyed, since destroying a joinable std::thread ends the
    // process.
    stop_page_ = true;
    if (page_.joinable()) page_.join();
    // Empty when a test has already stopped the endpoint and reset the pointer, or when SetUp
    // failed before setting it.
    if (state_) control::stop_control_server(*state_);
  }

  // Attaches the window "main" and answers every call handed to its page with `answer(payload)`.
  void serve_page(std::function<Json(const Json&)> answer) {
    // The window is attached before the thread starts, so a client run after serve_page returns
    // finds "main" open. If attaching fails, the assertion leaves the function and no thread
    // exists to be joined.
    CommandTable table = control::control_commands(state_);
    ASSERT_TRUE(control::test::run_command(table, windows_, "control_attach", Json::object(), "main"));
    // The thread owns the command table and the answer function, because both are locals of a
    // function that returns while the thread still runs.
    page_ = std::thread([this, table = std::move(table), answer = std::move(answer)] {
      while (!stop_page_) {
        // The wait is limited to 50 milliseconds so that an idle page looks at stop_page_ again
        // and again; TearDown then waits about that long at most for an idle thread.
        auto sent = windows_->take("control:call", std::chrono::milliseconds(50));
        if (!sent) continue;
        // The call's callId is copied into the reply whether it succeeds or is refused, since it
        // is what ties a reply to the call that is waiting for it.
        Json result = answer(sent->payload);
        // A result {"$error": {code, message}} is answered as the page's refusal.
        Json reply = result.is_object() && result.contains("$error")
                         ? Json{{"ok", false}, {"callId", sent->payload["callId"]}, {"error", result["$error"]}}
                         : Json{{"ok", true}, {"callId", sent->payload["callId"]}, {"result", result}};
        (void)control::test::run_command(table, windows_, "control_reply", Json{{"reply", reply}}, "main");
      }
    });
  }

  // Declared first and therefore destroyed last, after the fixture has let go of the state that
  // was given a folder inside it.
  q7::test::TempDir dir_;
  fs::path folder_;
  std::shared_ptr<control::ControlState> state_;
  std::shared_ptr<control::test::FakeWindows> windows_;
  std::vector<std::pair<std::string, std::string>> env_;
  // Atomic because the test's thread sets it while the page's thread reads it.
  std::atomic<bool> stop_page_{false};
  std::thread page_;
};

// The steps build on each other and must keep their order: first the calls to a working endpoint,
// then the pause, then the stop. Along the way the exit codes are 0 for success, 2 for a wrong
// command or argument, 3 for an endpoint that cannot be used, and 4 for a refusal.
TEST_F(ClientE2E, ExitCodesAndNextSteps) {
  Ran info = run_q7({"app.info"}, env_);
  EXPECT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find("\"version\": \"1.1.3\""), std::string::npos) << info.out;
  // The record's members print in their declared order, not sorted.
  std::vector<std::string> keys;
  // OrderedJson keeps members in the order of the text. Json would sort them itself, and the
  // comparison below could not see the printed order.
  const OrderedJson printed = OrderedJson::parse(info.out);
  for (const auto& [key, value] : printed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "protocolVersion", "pid", "endpoint", "cli", "windows",
                                            "caller", "confirm", "paused"}));

  // Everything but the token stays right, so the client reaches the endpoint and fails on the
  // token alone. One added character is enough.
  auto altered = env_;
  for (auto& [name, value] : altered) {
    if (name == "Q7_CONTROL_TOKEN") value += "x";
  }
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // In `check=5` the value is read as the number 5, so the action refuses it for its type. After
  // an action, words must be key=value: `--version` there is refused like any other word and does
  // not print the version.
  const Case before_pause[] = {
      {{"run", "__list"}, 2, "q7: unknown action __list\nq7: next: `q7 actions <words>` lists the actions.\n"},
      {{"app.updates", "check=5"},
       2,
       "q7: app.updates: check must be boolean\nq7: next: `q7 describe <action>` shows its arguments.\n"},
      {{"app.info", "noequals"}, 2, "q7: expected key=value, got `noequals`\n"},
      {{"run", "app.info", "--version"}, 2, "q7: expected key=value, got `--version`\n"},
      {{"frobnicate"}, 2, "q7: unknown command `frobnicate`. Try `q7 --help`.\n"},
  };
  // None of these calls changes the endpoint, so they can run at the same time. They have to
  // finish before the pause below, which would change the answers.
  const auto ran_before_pause =
      run_side_by_side(std::size(before_pause), [&](size_t i) { return run_q7(before_pause[i].words, env_); });
  for (size_t i = 0; i < std::size(before_pause); ++i) {
    const Case& c = before_pause[i];
    const Ran& ran = ran_before_pause[i];
    EXPECT_EQ(ran.code, c.code) << c.words[0] << ": " << ran.err;
    EXPECT_EQ(ran.err, c.err) << c.words[0];
  }
  // A wrong token counts as "cannot connect" with code 3, not as a refusal, and the message tells
  // how to get a valid link.
  Ran bad_token = run_q7({"app.info"}, altered);
  EXPECT_EQ(bad_token.code, 3);
  EXPECT_TRUE(bad_token.err.ends_with("Or run the agent in a q7 terminal.\n")) << bad_token.err;

  // The pause is kept by the endpoint, so it also holds for the next q7 process, which is refused
  // with code 4.
  ASSERT_EQ(run_q7({"activity.pause"}, env_).code, 0);
  Ran refused = run_q7({"app.updates"}, env_);
  EXPECT_EQ(refused.code, 4) << refused.err;
  EXPECT_EQ(
      refused.err,
      "q7: paused by an agent (q7-cli (q7 terminal)): all agents are paused. Nothing ran. activity.resume resumes "
      "them; the q7 user can also resume in q7's Activity panel.\n");

  control::stop_control_server(*state_);
  // Resetting the pointer keeps TearDown from stopping the same endpoint a second time.
  state_.reset();
  // env_ still describes the endpoint that was just stopped. The message therefore speaks of a
  // link that ended, not merely of a q7 that is not running.
  Ran stale = run_q7({"app.info"}, env_);
  EXPECT_EQ(stale.code, 3) << stale.err;
  EXPECT_EQ(stale.err,
            "q7: This terminal's link to q7 ended (q7 restarted or quit, or its window closed): q7 is not running (no "
            "control endpoint). Open q7, then try again.\n");
  // The same word gave code 2 while the endpoint was alive. Without an endpoint the lost link is
  // reported first, with exactly the text of the call before.
  Ran unknown_closed = run_q7({"frobnicate"}, env_);
  EXPECT_EQ(unknown_closed.code, 3) << unknown_closed.err;
  EXPECT_EQ(unknown_closed.err, stale.err);
}

// Checks the commands that describe q7 instead of acting, with the page's part of the answers
// fixed by the function below so that the output can be compared exactly.
TEST_F(ClientE2E, StatusActionsDescribeHelpAndGuide) {
  // The window's page answers every listing with one action of its own, and the area help.
  serve_page([](const Json& payload) {
    // The help for one area is answered as a normal result that holds an `error` member, not as a
    // refusal by the page. The client has to notice that member itself to end with code 2, as the
    // last check of this test expects.
    if (payload["action"] == "app.help") {
      return payload["args"].contains("area")
                 ? Json{{"error", "no area nosuch"}, {"areas", Json::array({"git"})}}
                 : Json{{"areas", Json::array({{{"title", "Git"},
                                                {"area", "git"},
                                                {"actions", 1},
                                                {"summary", "Repositories"},
                                                {"start", Json::array({"git.status"})}}})}};
    }
    // The fall-through answer serves every other action, so running `git.status` itself prints
    // this listing as well. That is why its output below contains "git.status".
    return Json{{"actions", Json::array({{{"id", "git.status"},
                                          {"title", "Git status"},
                                          {"description", "Working tree"},
                                          {"confirm", true},
                                          {"available", false}}})}};
  });

  Ran status = run_q7({"status"}, env_);
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("q7 1.1.3 is running (protocol ")) << status.out;
  EXPECT_NE(status.out.find("You are: terminal "), std::string::npos) << status.out;
  // With --json the same command prints an object, which is parsed here so that its members can be
  // checked without relying on the layout.
  Ran status_json = run_q7({"status", "--json"}, env_);
  auto parsed = parse_json(status_json.out);
  ASSERT_TRUE(parsed) << status_json.out;
  EXPECT_EQ((*parsed)["connected"], true);
  EXPECT_TRUE((*parsed)["hello"].is_object());

  // The desktop program's client roads reach the same client.
  Ran via_desktop = run_q7_program(q7::test::desktop_binary(), {"ctl", "status"}, env_);
  EXPECT_EQ(via_desktop.code, 0) << via_desktop.err;
  EXPECT_TRUE(via_desktop.out.starts_with("q7 1.1.3 is running (protocol ")) << via_desktop.out;
  Ran id_direct = run_q7({"git.status"}, env_);
  // An action's id as the desktop program's first word is passed to the client without `ctl`, and
  // must print the same as the direct call.
  Ran id_via_desktop = run_q7_program(q7::test::desktop_binary(), {"git.status"}, env_);
  EXPECT_EQ(id_via_desktop.code, 0) << id_via_desktop.err;
  EXPECT_EQ(id_via_desktop.out, id_direct.out);
  EXPECT_NE(id_via_desktop.out.find("git.status"), std::string::npos) << id_via_desktop.out;

  // The capital letters test that words match without regard to case: "APP" finds `app.info`.
  Ran actions = run_q7({"actions", "APP"}, env_);
  EXPECT_EQ(actions.code, 0) << actions.err;
  EXPECT_NE(actions.out.find("app.info"), std::string::npos) << actions.out;
  // The id column is as wide as the widest id: every title starts in the same column.
  {
    std::vector<std::string> lines;
    // Cuts the output at its line breaks. `at` moves just past each break, so text after the last
    // break would not be collected.
    for (size_t at = 0, end; (end = actions.out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(actions.out.substr(at, end - at));
    }
    ASSERT_GE(lines.size(), 2u) << actions.out;
    // The widest id ends at the largest position of a first space. If that is 11, each line must
    // have spaces at 11 and 12 and its title at 13, counted from 0.
    size_t width = 0;
    for (const auto& line : lines) width = std::max(width, line.find(' '));
    for (const auto& line : lines) {
      EXPECT_EQ(line.substr(width, 2), "  ") << line;
      EXPECT_NE(line[width + 2], ' ') << line;
    }
  }
  // The count and the hint go to standard error, so standard output holds nothing but the list.
  EXPECT_NE(actions.err.find(" actions. `q7 describe <action>` shows arguments.\n"), std::string::npos) << actions.err;
  // Several words narrow the listing together, and --json prints the actions as an array.
  Ran actions_json = run_q7({"actions", "app", "info", "--json"}, env_);
  auto list = parse_json(actions_json.out);
  ASSERT_TRUE(list && list->is_array()) << actions_json.out;
  ASSERT_FALSE(list->empty());
  EXPECT_EQ((*list)[0]["id"], "app.info");

  Ran described = run_q7({"describe", "app.info"}, env_);
  EXPECT_EQ(described.code, 0) << described.err;
  EXPECT_EQ((*parse_json(described.out))["id"], "app.info");
  // Asked for help, an action is described, not run.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"app.info", "--help"}, {"app.info", "x=1", "-h"}}) {
    // The second form has an argument before -h and must still give the description; the output
    // equals that of `describe` in both.
    Ran help = run_q7(words, env_);
    EXPECT_EQ(help.code, 0) << words[0] << help.err;
    EXPECT_EQ(help.out, described.out) << words[0];
  }
  // "TREE" occurs in neither the id nor the title, only in the page's description "Working tree",
  // so descriptions are searched too. The two marks come from `confirm` being true and `available`
  // being false.
  Ran git = run_q7({"actions", "git", "TREE"}, env_);
  EXPECT_EQ(git.out, "git.status  Git status  [asks user]  [not available now]\n");
  EXPECT_EQ(git.err, "1 actions. `q7 describe <action>` shows arguments.\n");
  Ran missing = run_q7({"describe", "browser.nosuch"}, env_);
  EXPECT_EQ(missing.code, 2);
  // The suggestion uses the text before the dot: "browser" from "browser.nosuch".
  EXPECT_EQ(missing.err, "q7: no action browser.nosuch. `q7 actions browser` lists similar ones.\n");

  // The text expected from the page's single area: its title, id, number of actions and summary on
  // one line, then its starting actions. `guide` and `help` both end with it.
  const std::string map = "## Areas\n\n- **Git** (`git`, 1 actions): Repositories\n  Start with `git.status`.\n";
  Ran guide = run_q7({"guide"}, env_);
  EXPECT_EQ(guide.code, 0) << guide.err;
  EXPECT_EQ(guide.out, std::string(mcp::agent_guide()) + "\n\n" + map + "\n");
  Ran help = run_q7({"help"}, env_);
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_TRUE(help.out.ends_with(
      "refused (agents paused, a hard limit, or a no when the user opted in to being asked).\n" + map + "\n"))
      << help.out;
  // The page's error and its list of areas become one line on standard output, while the exit code
  // still marks a failure.
  Ran unknown_area = run_q7({"guide", "nosuch"}, env_);
  EXPECT_EQ(unknown_area.code, 2);
  EXPECT_EQ(unknown_area.out, "no area nosuch. Areas: `git`\n\n");
}

// Checks how results are printed and how options reach the action, by letting the page echo what
// it received. The rows share one page and run together, so none of them may depend on another.
TEST_F(ClientE2E, RunPrintsResultsAndTakesItsOptions) {
  struct Seen {
    std::mutex mutex;
    Json settings_args;
  };
  // Shared by pointer because the page's function holds its own copy. The mutex is needed since
  // the page's thread writes the arguments and the test's thread reads them.
  auto seen = std::make_shared<Seen>();
  serve_page([seen](const Json& payload) {
    if (payload["action"] == "settings.open") {
      std::lock_guard lock(seen->mutex);
      seen->settings_args = payload["args"];
    }
    if (payload["action"] == "test.text") return Json("page text");
    if (payload["action"] == "test.null") return Json(nullptr);
    // Actions without a special case return their own arguments and time limit, which makes the
    // values sent by the client visible in the output.
    return Json{{"args", payload["args"]}, {"timeoutMs", payload["timeoutMs"]}};
  });
  struct Case {
    std::vector<std::string> words;
    std::string input;
    int code;
    std::string out;
    std::string err;
  };
  // A text result is printed bare, and with --json in quotes; a null result prints nothing, and
  // with --json the word null. An empty `err` means the text is not compared, so the rows for
  // broken input and for a surplus word check the exit code and the empty output.
  const Case cases[] = {
      {{"test.text"}, "", 0, "page text\n", ""},
      {{"test.text", "--json"}, "", 0, "\"page text\"\n", ""},
      {{"run", "test.null"}, "", 0, "", ""},
      {{"call", "test.null", "--json"}, "", 0, "null\n", ""},
      // Standard input for --args, a later word replacing its member, the last --window, seconds as milliseconds.
      {{"run", "test.echo", "--args", "-", "b=2", "--window", "nosuch", "--timeout", "2.5", "--window", "main"},
       R"({"a": 1, "b": 1})",
       0,
       "{\n  \"args\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"timeoutMs\": 2500\n}\n",
       ""},
      {{"test.text", "--window", "nosuch"},
       "",
       2,
       "",
       "q7: no q7 window `nosuch` (open: main)\nq7: next: `q7 app.windows` lists the windows; pass one label as "
       "--window.\n"},
      {{"test.echo", "--args", "[1]"}, "", 2, "", "q7: --args must be a JSON object\n"},
      {{"test.echo", "--args", "-"}, "{\"a\":", 2, "", ""},
      {{"test.echo", "=x"}, "", 2, "", "q7: empty key in `=x`\n"},
      {{"run"}, "", 2, "", "q7: run <action> [key=value...]\n"},
      {{"describe"}, "", 2, "", "q7: describe <action>\n"},
      // An agent (no terminal on standard input) asks the running q7 to show the page; no link is opened.
      {{"settings", "open", "connect-agents"},
       "",
       0,
       "q7 shows Settings \u203a Connect agents to the user (while they are typing, it waits as an offer in q7's "
       "Activity panel).\nOnly the user turns on \"Allow agents outside q7\" there; this command does not change it.\n",
       ""},
      {{"settings", "open", "agents", "extra"}, "", 2, "", ""},
  };
  // Each child gets its row's `input` as standard input, which the rows with `--args -` read as
  // the arguments. Results are matched to their rows by index.
  const auto ran_cases =
      run_side_by_side(std::size(cases), [&](size_t i) { return run_q7(cases[i].words, env_, cases[i].input); });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Ran& ran = ran_cases[i];
    const std::string name = c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
    EXPECT_EQ(ran.code, c.code) << name << ": " << ran.err;
    EXPECT_EQ(ran.out, c.out) << name;
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err) << name;
    }
    // Even where the exact message is left open, a failure with code 2 must begin with the
    // program's name.
    if (c.code == 2) {
      EXPECT_TRUE(ran.err.starts_with("q7: ")) << name << ": " << ran.err;
    }
  }
  std::lock_guard lock(seen->mutex);
  // The name typed by the user differs from the one sent to the page: `connect-agents` arrives as
  // the section `agentControl`.
  EXPECT_EQ(seen->settings_args, (Json{{"section", "agentControl"}}));
}

// A key=value word whose text reads as a number or true takes its text as written for an argument the action
// refuses as not a string; arguments of other types keep their JSON, and a call the action takes goes once.
TEST_F(ClientE2E, AStringArgumentTakesItsTextAsWritten) {
  // Counts the calls that reach the page, so the test can tell a repeated call from a single one.
  // It is atomic because the page's thread increases it.
  auto calls = std::make_shared<std::atomic<int>>(0);
  serve_page([calls](const Json& payload) -> Json {
    ++*calls;
    const Json& args = payload["args"];
    for (const char* key : {"query", "path"}) {
      // The refusal names one argument at a time and looks at `query` first. A call with a number
      // in both is refused for `path` only after its `query` has become a string.
      if (args.contains(key) && !args[key].is_string()) {
        return Json{
            {"$error", {{"code", -32602}, {"message", std::string("test.search: `") + key + "` must be a string"}}}};
      }
    }
    return args;
  });
  // `query=404` and `path=12` first count as numbers, are refused, and end as the strings "404"
  // and "12". The page has no objection to `limit` and `flag`, so they stay the number 5 and the
  // boolean true.
  auto ran = run_q7({"run", "test.search", "query=404", "limit=5", "path=12", "flag=true", "--json"}, env_);
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(Json::parse(ran.out), Json::parse(R"({"query":"404","limit":5,"path":"12","flag":true})"));
  ran = run_q7({"test.search", "query=false", "--json"}, env_);
  EXPECT_EQ(Json::parse(ran.out), Json::parse(R"({"query":"false"})"));
  // Taken after the earlier runs have ended, so the difference below belongs to the next call
  // alone. "words" is not JSON and is a string from the start, which leaves nothing to refuse or
  // repeat.
  const int before = *calls;
  ran = run_q7({"test.search", "query=words", "--json"}, env_);
  EXPECT_EQ(Json::parse(ran.out), Json::parse(R"({"query":"words"})"));
  EXPECT_EQ(*calls, before + 1) << "a call the action took went more than once";
}

// Checks usage texts and option errors without a running q7. This also shows which commands must
// work without an endpoint: each form of --help below ends with 0.
TEST(ClientUsage, UsageAndOptionErrors) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out_start;
    std::string err;
  };
  // No q7 runs, and there is no display to start one on.
  const std::vector<std::pair<std::string, std::string>> none = {
      {"Q7_CONTROL_DIR", (q7::test::sandbox_dir() / "c").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  // `out_start` is compared as a beginning, so an empty one accepts any output, and an empty `err`
  // is not compared. The time limit must be a plain positive number: "0x10" and " 5" are refused,
  // though common number parsers take them. `ls` shows the usage of `actions`, and "VS-Code" is
  // accepted despite its capitals.
  const Case cases[] = {
      {{}, 2, "q7 \u2014 drive the running q7 app", ""},
      {{"--help"}, 0, "q7 \u2014 drive the running q7 app", ""},
      {{"-V"}, 0, "q7 1.1.3\n", ""},
      {{"--timeout", "0", "status"}, 2, "", "q7: --timeout needs seconds\n"},
      {{"--timeout", "-1", "status"}, 2, "", "q7: --timeout needs seconds\n"},
      {{"--timeout", "abc"}, 2, "", "q7: --timeout needs seconds\n"},
      {{"--timeout", "0x10", "status"}, 2, "", "q7: --timeout needs seconds\n"},
      {{"--timeout", " 5", "status"}, 2, "", "q7: --timeout needs seconds\n"},
      {{"--out"}, 2, "", "q7: --out needs a file name\n"},
      {{"--window"}, 2, "", "q7: --window needs a window label (see `q7 status`)\n"},
      {{"status"}, 3, "", "q7: q7 is not running (no control endpoint). Open q7, then try again.\n"},
      {{"setup"}, 2, "", "q7: setup <claude-code|codex|opencode|gemini|cursor|vscode|claude-desktop>\n"},
      {{"setup", "VS-Code"}, 0, "# VS Code \u2014 Open this link", ""},
      {{"settings"}, 2, "", ""},
      {{"settings", "open", "nosuch"}, 2, "", ""},
      {{"settings", "open", "agents"},
       3,
       "",
       "q7: q7 is not running, and this session has no display to start it on. Open q7, then Settings \u203a Connect "
       "agents.\n"},
      {{"agent"}, 2, "q7 agent \u2014 connect AI agents", ""},
      {{"agent", "--help"}, 0, "q7 agent \u2014 connect AI agents", ""},
      {{"agent", "setup", "--help"}, 0, "q7 agent \u2014 connect AI agents", ""},
      {{"agent", "status", "-h"}, 0, "q7 agent \u2014 connect AI agents", ""},
      {{"mcp", "--help"}, 0, "Usage:\n  q7 mcp   ", ""},
      {{"mcp", "--nosuch"}, 2, "", "q7: `q7 mcp` takes no arguments (got `--nosuch`). Try `q7 mcp --help`.\n"},
      {{"status", "extra-arg"},
       2,
       "",
       "q7: `q7 status` takes no arguments (got `extra-arg`). Try `q7 status --help`.\n"},
      {{"run", "terminal.run", "--help"}, 0, "Usage:\n  q7 run <action> [key=value...]", ""},
      {{"ls", "-h"}, 0, "Usage:\n  q7 actions [words...]", ""},
      {{"status", "--help"}, 0, "Usage:\n  q7 status   ", ""},
      {{"guide", "git", "--help"}, 0, "Usage:\n  q7 guide [area]", ""},
      {{"settings", "open", "--help"}, 0, "Usage:\n  q7 settings open [section]", ""},
      {{"setup", "--help"}, 0, "Usage:\n  q7 setup <agent>", ""},
      {{"session-start", "--help"}, 0, "Usage:\n  q7 session-start", ""},
      {{"help", "--help"}, 0, "Usage:\n  q7 help [area]", ""},
      {{"describe", "--help"}, 0, "Usage:\n  q7 describe <action>", ""},
      {{"agent", "frobnicate"}, 2, "", "q7: unknown command `agent frobnicate`. See `q7 agent --help`.\n"},
      {{"agent", "setup", "nosuch"},
       2,
       "",
       "q7: unknown agent `nosuch` (claude-code, codex, opencode, gemini, cursor, vscode, claude-desktop)\n"},
      {{"--json", "agent", "status"}, 3, "", ""},
  };
  // The rows run at the same time, each in its own process and with the same environment.
  const auto ran_cases = run_side_by_side(std::size(cases), [&](size_t i) { return run_q7(cases[i].words, none); });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Ran& ran = ran_cases[i];
    // The row with no words has no first element to take a name from.
    std::string name = c.words.empty() ? "(none)" : c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
    EXPECT_EQ(ran.code, c.code) << name << ": " << ran.err;
    EXPECT_TRUE(ran.out.starts_with(c.out_start)) << name << ": " << ran.out;
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err) << name;
    }
  }
  // endpoint.json left behind by a q7 that is gone: the next step, and the exit code of "not reachable".
  auto stale_folder = q7::test::sandbox_dir() / "stale";
  // The file itself is complete and readable, but nothing is expected to listen at its address.
  // The client gets as far as connecting and must then report a leftover endpoint, not a missing
  // one.
  ASSERT_TRUE(control::write_endpoint_file(stale_folder,
                                           {"tcp:127.0.0.1:1", 1, "v", 1, true, "00112233445566778899aabbccddeeff"}));
  Ran stale = run_q7({"status"}, {{"Q7_CONTROL_DIR", stale_folder.string()}});
  EXPECT_EQ(stale.code, 3);
  EXPECT_EQ(stale.err, "q7: " + std::string(control::kStaleEndpointText) + "\n");
  // Plain `help` still succeeds without q7 and replaces the map of areas with a note. With --json
  // it ends with 3 and says `connected` is false.
  Ran help = run_q7({"help"}, none);
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(
      help.out.ends_with("\n\n(The map of actions by area needs a running q7: q7 is not running (no control "
                         "endpoint). Open q7, then try again.)\n"))
      << help.out;
  Ran help_json = run_q7({"help", "--json"}, none);
  EXPECT_EQ(help_json.code, 3);
  EXPECT_EQ((*parse_json(help_json.out))["connected"], false);
  // The general guide is built into the program, so it works without q7. Asking for one area needs
  // the running q7 and therefore ends with 3 instead of a shortened text.
  Ran guide = run_q7({"guide"}, none);
  EXPECT_EQ(guide.code, 0);
  EXPECT_EQ(guide.out, std::string(mcp::agent_guide()) +
                           "\n\n(The map of actions by area needs the running q7: q7 is not running (no control "
                           "endpoint). Open q7, then try again.)\n\n");
  Ran area = run_q7({"guide", "git"}, none);
  EXPECT_EQ(area.code, 3);
  EXPECT_EQ(area.err,
            "q7: `q7 guide git` needs a running q7 (q7 is not running (no control endpoint). Open q7, then "
            "try again.); `q7 guide` alone works without it.\n");
  // Succeeds without an endpoint: the facts are printed with code 0.
  Ran facts = run_q7({"session-start"}, none);
  EXPECT_EQ(facts.code, 0);
  EXPECT_TRUE(facts.out.starts_with("This terminal runs inside q7, the user's IDE (project /")) << facts.out;
}

// Follows one agent through refusal, dry run, connection, status and removal. Each step relies on
// the files left by the one before.
TEST(ClientUsage, AgentSetupNeedsYesWithoutATerminal) {
  // The agent's settings folder is created empty, so the later check for settings.json can show
  // whether q7 wrote anything.
  fs::create_directories(q7::test::sandbox_dir() / "home/.gemini");
  // A fixed PATH, so that agents installed on the machine running the tests are not found through
  // its own PATH.
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/bin:/bin"}};
  // Standard input is no terminal here, so there is nobody to ask. The plan is still printed, but
  // the command ends with 2 and writes nothing.
  Ran refused = run_q7({"agent", "setup", "gemini"}, env);
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.out.find("Gemini CLI: connect (not connected yet)\n  write   "), std::string::npos) << refused.out;
  EXPECT_EQ(refused.err, "q7: nothing changed. Run again with --yes to connect (or in a terminal, to be asked).\n");
  EXPECT_FALSE(fs::exists(q7::test::sandbox_dir() / "home/.gemini/settings.json"));

  // A dry run needs no consent because it changes nothing, so it ends with 0 without -y.
  Ran dry = run_q7({"agent", "setup", "gemini", "--dry-run", "--json"}, env);
  EXPECT_EQ(dry.code, 0);
  EXPECT_EQ((*parse_json(dry.out))[0]["agent"], "gemini");

  Ran yes = run_q7({"agent", "setup", "gemini", "-y"}, env);
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_NE(yes.out.find("Gemini CLI: Connected: Gemini CLI can use q7 (new sessions).\n"), std::string::npos)
      << yes.out;
  Ran status = run_q7({"agent", "status"}, env);
  EXPECT_NE(status.out.find("Gemini CLI           connected (MCP, skill)  [by q7: `q7 agent remove` undoes it]\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\nAgents in q7 terminals can use q7 now."), std::string::npos);
  // Without an agent's name, everything q7 has connected is removed. Only Gemini CLI was, and the
  // second call below finds nothing left.
  Ran removed = run_q7({"agent", "remove"}, env);
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed: Gemini CLI no longer has what q7 installed.\n");
  EXPECT_EQ(run_q7({"agent", "remove"}, env).out, "q7 has not connected any agent.\n");
}

// An undo command of the agent's that fails keeps everything as it was: `q7 agent remove` fails and says what is
// left, q7 keeps its record and the marketplace folder, and a second removal, once the command works, finishes.
TEST(ClientUsage, AFailedUninstallIsAFailureThatASecondRemovalRetries) {
  const fs::path bin = q7::test::sandbox_dir() / "bin";
  // The existence of this file is the switch: while it is there, the script below fails `plugin
  // uninstall`, and once it is gone the same command succeeds.
  const fs::path failing = q7::test::sandbox_dir() / "uninstall-fails";
  fs::create_directories(bin);
  q7::test::write_text(bin / "claude",
                       "#!/bin/sh\n"
                       "case \"$1 $2\" in\n"
                       "  \"plugin uninstall\") if [ -f '" +
                           failing.string() +
                           "' ]; then\n"
                           "    echo 'error: timed out reaching the plugin registry' >&2; exit 1; fi; exit 0 ;;\n"
                           "esac\n"
                           "exit 0\n");
  // The script needs the right to be executed, or it could not be started as `claude`.
  fs::permissions(bin / "claude", fs::perms::owner_all);
  // The script's folder comes first, so it is found before any other `claude` in the system
  // folders.
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
  Ran set_up = run_q7({"agent", "setup", "claude-code", "-y"}, env);
  ASSERT_EQ(set_up.code, 0) << set_up.err << set_up.out;
  // Where q7 keeps the marketplace its plugin comes from (the sandbox's data folder).
  fs::path marketplace;
  // The folder is searched for by name, so the test does not depend on where in the sandbox q7
  // puts it.
  for (const auto& entry : fs::recursive_directory_iterator(q7::test::sandbox_dir())) {
    if (entry.path().filename() == "claude-marketplace") marketplace = entry.path();
  }
  // Without this check an empty path would pass the last line of the test, since an empty path
  // does not exist.
  ASSERT_FALSE(marketplace.empty());
  // The switch is turned on only now, after setup has succeeded, so the failure can come from
  // nothing but the removal.
  q7::test::write_text(failing, "");

  Ran failed = run_q7({"agent", "remove", "claude-code"}, env);
  EXPECT_EQ(failed.code, 1) << failed.out;
  EXPECT_EQ(failed.out.find("Removed"), std::string::npos) << failed.out;
  // The message carries the command that failed together with what that command printed on
  // standard error.
  EXPECT_NE(failed.err.find("`claude plugin uninstall q7@q7` failed: error: timed out reaching the plugin registry"),
            std::string::npos)
      << failed.err;
  EXPECT_NE(failed.err.find("Nothing was removed"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("q7 agent remove claude-code"), std::string::npos) << failed.err;
  // The agent must still be listed as connected by q7, because the record is what a second removal
  // works from.
  Ran status = run_q7({"agent", "status"}, env);
  EXPECT_NE(status.out.find("Claude Code"), std::string::npos);
  EXPECT_EQ(status.out.find("q7 was not connected"), std::string::npos) << status.out;
  EXPECT_TRUE(fs::is_directory(marketplace)) << "the plugin's marketplace stays while the plugin does";

  fs::remove(failing);
  // Nothing but the switch has changed since the failed call. The same command now finishes the
  // work, and the marketplace folder goes with it.
  Ran retried = run_q7({"agent", "remove", "claude-code"}, env);
  EXPECT_EQ(retried.code, 0) << retried.err;
  EXPECT_TRUE(retried.out.starts_with("Removed: Claude Code no longer has what q7 installed")) << retried.out;
  EXPECT_FALSE(fs::exists(marketplace));
}

// q7's Codex entry written in a form q7 does not edit: setup and removal both refuse, and print the snippet the
// refusal points at.
TEST(ClientUsage, CodexEntryInAnotherFormGetsTheSnippet) {
  const fs::path config = q7::test::sandbox_dir() / "home/.codex/config.toml";
  // A valid entry written as an inline table on one line, unlike the [mcp_servers.q7] section that
  // q7 writes itself.
  const std::string inline_table = "mcp_servers = { q7 = { command = \"/x\" } }\n";
  q7::test::write_text(config, inline_table);
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/bin:/bin"}};
  // Setup and removal must refuse alike; their messages differ only in the verb. The removal also
  // starts from an unchanged file, because the setup before it has written nothing.
  for (const auto& [words, verb] : {std::pair{std::vector<std::string>{"agent", "setup", "codex", "-y"}, "update"},
                                    std::pair{std::vector<std::string>{"agent", "remove", "codex"}, "remove"}}) {
    Ran ran = run_q7(words, env);
    EXPECT_EQ(ran.code, 1) << words[1];
    const std::string refusal = "q7: Codex (CLI and app): q7 is set up in " + config.string() +
                                " in a form q7 does not edit; " + verb +
                                " the q7 entry by hand (see the snippet below)\n";
    // Only the beginning is compared here, and the rest is checked on its own below. A failure
    // then shows the whole output.
    EXPECT_EQ(ran.err.substr(0, refusal.size()), refusal) << ran.err;
    // The smaller of the two lengths is used because substr throws when its start lies past the
    // end, which would happen if the message were shorter than expected.
    const std::string rest = ran.err.substr(std::min(refusal.size(), ran.err.size()));
    EXPECT_TRUE(rest.starts_with("Add to ~/.codex/config.toml (the Codex CLI and the Codex app share it).")) << rest;
    EXPECT_NE(rest.find("\n\n# Added by q7 (Settings > Connect agents)\n[mcp_servers.q7]\ncommand = \"/"),
              std::string::npos)
        << rest;
    EXPECT_TRUE(rest.ends_with("]\n")) << "the block's last line, env_vars: " << rest;
    // Checked after each command: a refusal leaves the user's file exactly as it was.
    EXPECT_EQ(q7::test::read_text(config), inline_table);
  }
  // The dry run shows the snippet its plan points at, right after the plan.
  Ran dry = run_q7({"agent", "setup", "codex", "--dry-run"}, env);
  EXPECT_EQ(dry.code, 0) << dry.err;
  const size_t refusal = dry.out.find("(see the snippet below)\n");
  ASSERT_NE(refusal, std::string::npos) << dry.out;
  const size_t snippet = dry.out.find("\n# Added by q7 (Settings > Connect agents)\n[mcp_servers.q7]\n");
  // Compares positions, because the snippet is of use only after the line that points to it. If it
  // were missing, find would give npos, the largest value, and this check would pass; the search
  // for its heading on the next line is a separate one.
  EXPECT_GT(snippet, refusal) << dry.out;
  EXPECT_NE(dry.out.find("Add to ~/.codex/config.toml", refusal), std::string::npos) << dry.out;
  EXPECT_EQ(q7::test::read_text(config), inline_table);
}

}  // namespace
}  // namespace q7::cli::test
