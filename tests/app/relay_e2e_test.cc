// The interface page answering agents: the real q7-desktop under xvfb-run, driven by the real `q7` client and the
// real `q7 mcp`. Every action here goes agent → endpoint → "control:call" → the page → the core's commands →
// `control_reply`.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "cli/client_runner.h"
#include "desktop_process.h"
#include "mcp/mcp_process.h"
#include "support/fake_forge.h"
#include "support/fake_github.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using test::DesktopProcess;
namespace fs = std::filesystem;

class RelayE2E : public ::testing::Test {
 protected:
  void SetUp() override { start_desktop({}); }

  /// Starts the desktop with the control endpoint on, with `extra` added to its environment.
  void start_desktop(const std::vector<std::pair<std::string, std::string>>& extra) {
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    control_ = dir_ / "control";
    fs::create_directories(control_);
    fs::permissions(control_, fs::perms::owner_all, fs::perm_options::replace);
    test::write_text(control_ / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
    env_ = test::private_desktop_env();
    env_.emplace_back("Q7_CONTROL_DIR", control_.string());
    env_.emplace_back("Q7_SECRETS_BACKEND", "file");
    env_.insert(env_.end(), extra.begin(), extra.end());
    project_ = dir_ / "proj";
    fs::create_directories(project_);
    test::write_text(project_ / "a.txt", "old\n");
    ProcessSpec git;
    git.argv = {"git", "init", "-q", project_.string()};
    ASSERT_TRUE(run_process(git));
    app_ = std::make_unique<DesktopProcess>(std::vector<std::string>{}, env_);
    ASSERT_TRUE(app_->wait_ready(std::chrono::seconds(60))) << "the interface never got ready: " << app_->stderr_text();
    for (int i = 0; i < 600 && !fs::exists(control_ / "endpoint.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(control_ / "endpoint.json")) << "no control endpoint: " << app_->stderr_text();
  }

  cli::test::Ran q7(std::vector<std::string> words) { return cli::test::run_q7(words, env_); }
  // Commits every file of the project.
  bool commit_all() {
    ProcessSpec commit;
    commit.argv = {"sh", "-ec", "git add -A && git -c user.name=A -c user.email=a@b.test commit -qm first"};
    commit.cwd = project_;
    return static_cast<bool>(run_process(commit));
  }
  json q7_json(std::vector<std::string> words) {
    words.insert(words.begin(), "--json");
    auto ran = q7(words);
    EXPECT_EQ(ran.code, 0) << ran.err;
    auto parsed = json::parse(ran.out, nullptr, false);
    return parsed.is_discarded() ? json(ran.out) : parsed;
  }
  json page(const std::string& body) {
    auto answer = app_->eval(body);
    return answer ? answer->value("ok", json(answer->dump())) : json("no answer");
  }
  json audit() {
    return app_->request({{"win", "main"}, {"cmd", "control_audit"}, {"args", {{"limit", 50}}}})->at("ok");
  }

  test::TempDir dir_;
  fs::path control_, project_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<DesktopProcess> app_;
};

TEST_F(RelayE2E, ListsDescribesAndExplainsTheInterfacesActions) {
  auto listed = q7({"actions"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto native = listed.out.find("control.whoami");
  auto own = listed.out.find("terminal.run");
  EXPECT_NE(native, std::string::npos) << listed.out;
  EXPECT_NE(own, std::string::npos) << listed.out;
  EXPECT_LT(listed.out.find("app.info"), own) << "the eight native actions first";
  EXPECT_LT(native, own);

  auto described = q7({"describe", "terminal.run"});
  EXPECT_EQ(described.code, 0) << described.err;
  EXPECT_NE(described.out.find("timeoutMs"), std::string::npos) << described.out;

  auto map = q7({"help"});
  EXPECT_NE(map.out.find("## Areas"), std::string::npos) << map.out;
  EXPECT_NE(map.out.find("(`terminals`, 9 actions)"), std::string::npos) << map.out;
  auto git = q7({"help", "git"});
  EXPECT_NE(git.out.find("| `git.status` | root?, repo? |"), std::string::npos) << git.out;
  auto nope = q7({"help", "nope"});
  EXPECT_NE(nope.out.find("No area `nope`. Areas: `terminals`, `files`"), std::string::npos) << nope.out << nope.err;

  auto board = q7({"board.read"});
  EXPECT_EQ(board.code, 2);
  EXPECT_NE(board.err.find("`board.read` is not available in this interface (no boards yet)"), std::string::npos)
      << board.err;

  // Every area's actions are listed, from the interface's own records and from the browser's and web apps' schemas.
  auto all = q7_json({"actions"});
  std::set<std::string> ids;
  for (const auto& a : all) ids.insert(a.value("id", ""));
  for (const char* id :
       {"pulls.get", "pulls.inbox", "pulls.merge", "bookmarks.add", "stage.open", "view.split", "browser.select",
        "settings.open", "browser.open", "browser.snapshot", "webapps.list", "webapps.click"}) {
    EXPECT_TRUE(ids.contains(id)) << id;
  }
  EXPECT_TRUE(q7_json({"browser.tabs"}).contains("tabs"));
  EXPECT_TRUE(q7_json({"webapps.list"}).contains("apps"));
  auto bookmarked = q7_json({"bookmarks.add", "url=https://example.com/", "title=Ex"});
  EXPECT_EQ(bookmarked["node"].value("url", ""), "https://example.com/") << bookmarked;
  auto script = q7({"bookmarks.add", "url=javascript:alert(1)"});
  EXPECT_EQ(script.code, 1) << script.err;
}

// The code host through the window: `q7 pulls.get` and the inbox through `q7 mcp`'s typed tool, against a loopback
// fake host; the typed tools are the agent guide's.
TEST_F(RelayE2E, PullRequestsAndTheGuidesTypedTools) {
  test::FakeForge fake;
  test::FakeGithub github(fake);
  fake.route("GET", "/api/v3/user", test::FakeAnswer{.body = R"({"login":"octo"})"});
  test::FakeGithubPull pull;
  pull.node = {{"id", "PR_1"},
               {"number", 7},
               {"title", "Faster widgets"},
               {"repository", {{"nameWithOwner", "acme/widgets"}}},
               {"headRefOid", "a1a1a1a"},
               {"updatedAt", "2024-05-01T10:00:00Z"}};
  pull.head_sha = "a1a1a1a";
  github.put("acme/widgets", 7, pull);
  json waiting = {{"number", 7},
                  {"title", "Faster widgets"},
                  {"url", "u"},
                  {"isDraft", false},
                  {"state", "OPEN"},
                  {"updatedAt", "2024-05-01T10:00:00Z"},
                  {"createdAt", "c"},
                  {"headRefName", "f"},
                  {"baseRefName", "main"},
                  {"headRefOid", "a1a1a1a"},
                  {"baseRefOid", "b1"},
                  {"author", {{"login", "ann"}}},
                  {"repository", {{"nameWithOwner", "acme/widgets"}}}};
  json sections = json::object();
  for (const char* id : {"needsReview", "returned", "approved", "waiting", "drafts"})
    sections[id] = {{"issueCount", 0}, {"nodes", json::array()}};
  sections["needsReview"] = {{"issueCount", 1}, {"nodes", json::array({waiting})}};
  fake.graphql("search", test::FakeAnswer{.body = json{{"data", sections}}.dump()});
  auto added = app_->request({{"win", "main"},
                              {"cmd", "pr_account_add_token"},
                              {"args", {{"kind", "github"}, {"host", fake.http_url()}, {"token", "tok_abcdef"}}}});
  ASSERT_TRUE(added && added->contains("ok")) << (added ? added->dump() : "no answer");
  std::string key = fake.http_host() + "/acme/widgets#7";

  auto detail = q7_json({"run", "pulls.get", "key=" + key});
  EXPECT_EQ(detail.value("title", ""), "Faster widgets") << detail;
  EXPECT_EQ(detail.value("headSha", ""), "a1a1a1a") << detail;
  auto stranger = q7({"pulls.get", "key=127.0.0.1:1/acme/widgets#7"});
  EXPECT_EQ(stranger.code, 1);
  EXPECT_NE(stranger.err.find("no account connected for 127.0.0.1:1"), std::string::npos) << stranger.err;

  mcp::test::McpProcess mcp(env_);
  auto tools = mcp.ask(1, "tools/list");
  ASSERT_TRUE(tools);
  std::set<std::string> names;
  for (const auto& tool : (*tools)["result"]["tools"]) names.insert(tool["name"].get<std::string>());
  for (const char* name : {"terminal_run", "terminal_read", "terminal_create", "terminal_send", "terminal_wait",
                           "browser_open", "browser_snapshot", "browser_click", "browser_console", "browser_network",
                           "browser_screenshot", "git_status", "pulls_inbox", "app_screenshot"}) {
    EXPECT_TRUE(names.contains(name)) << name << " is not listed";
  }
  EXPECT_FALSE(names.contains("board_read"));
  auto inbox = mcp.ask(2, "tools/call", json{{"name", "pulls_inbox"}, {"arguments", json::object()}});
  ASSERT_TRUE(inbox);
  EXPECT_EQ((*inbox)["result"].value("isError", true), false) << *inbox;
  std::string text = (*inbox)["result"]["content"][0].value("text", "");
  EXPECT_NE(text.find("\"key\": \"" + key + "\""), std::string::npos) << text;
  mcp.close_input();
  EXPECT_EQ(mcp.wait_exit(), 0);
}

// `q7 settings open agents`, run by an agent, shows the Settings page at Connect agents; while the user types, the
// page waits as an offer in the Activity panel.
TEST_F(RelayE2E, SettingsOpenShowsThePageOrOffersIt) {
  auto shown = q7({"settings", "open", "agents"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("q7 shows Settings \u203a Connect agents to the user"), std::string::npos) << shown.out;
  EXPECT_EQ(page("const p = document.getElementById('settings-page'); return p.hidden ? 'hidden' : p.dataset.section;"),
            "agentControl");
  EXPECT_EQ(page("return document.getElementById('control-external').checked;"), true)
      << "the switches sit on that page";
  page("document.getElementById('settings-close').click(); return null;");
  EXPECT_EQ(page("return document.getElementById('settings-page').hidden;"), true);

  page(
      "const f = document.getElementById('project-path'); f.focus();"
      "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'a'})); return null;");
  auto offered = q7_json({"settings.open", "section=browser"});
  EXPECT_EQ(offered.value("offered", false), true) << offered;
  EXPECT_EQ(page("return document.getElementById('settings-page').hidden;"), true) << "the focus stays with the user";
  EXPECT_EQ(page("return document.querySelectorAll('#offers li').length;"), 1);
  page("document.querySelector('#offers li button.take').click(); return null;");
  for (int i = 0; i < 100 && page("return document.getElementById('settings-page').dataset.section;") != "browser";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(page("const p = document.getElementById('settings-page'); return p.hidden ? 'hidden' : p.dataset.section;"),
            "browser");
}

// `settings.set` through the real q7: a setting of the schema is stored beside what the document held; a value of
// another type and a key the schema lacks are refused with what was expected, and nothing changes.
TEST_F(RelayE2E, SettingsSetStoresASchemaSettingAndRefusesAWrongTypeOrAnUnknownKey) {
  auto stored = q7_json({"settings.set", "--args", R"({"key":"browser.searchSuggest","value":true})"});
  EXPECT_EQ(stored, json({{"key", "browser.searchSuggest"}, {"value", true}}));
  EXPECT_EQ(q7_json({"settings.get", "key=browser"}), json({{"searchSuggest", true}}));
  struct Refused {
    const char* args;
    const char* says;
  };
  for (const Refused& c : {Refused{R"({"key":"browser.searchSuggest","value":"huge"})",
                                   "`browser.searchSuggest` takes a boolean, not \"huge\""},
                           Refused{R"({"key":"browser.noSuchThing","value":3})",
                                   "unknown setting `browser.noSuchThing` (did you mean `browser.searchEngine`?)"}}) {
    auto ran = q7({"settings.set", "--args", c.args});
    EXPECT_EQ(ran.code, 2) << ran.out << ran.err;
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
  }
  EXPECT_EQ(q7_json({"settings.get", "key=browser"}), json({{"searchSuggest", true}})) << "a refusal stored nothing";
}

TEST_F(RelayE2E, TerminalsRunSendWaitAndKnowTheirSession) {
  EXPECT_EQ(q7_json({"project.open", "path=" + project_.string()}).value("root", ""), project_.string());

  auto run = q7_json({"terminal.run", "command=printf hi; exit 3"});
  EXPECT_EQ(run.value("exitCode", json()), 3) << run;
  EXPECT_NE(run.value("output", "").find("hi"), std::string::npos) << run;
  // A command that reads its input reads nothing (no "exit" typed after it) and the run ends with it.
  auto reading = q7_json({"terminal.run", "command=read x; echo \"got [$x]\"; false", "timeoutMs=60000"});
  EXPECT_FALSE(reading.contains("timedOut")) << reading;
  EXPECT_EQ(reading.value("exitCode", json()), 1) << reading;
  EXPECT_NE(reading.value("output", "").find("got []"), std::string::npos) << reading;
  // Output past 1 MiB keeps its end, from a line's start, and says how much it left out.
  auto long_run = q7_json({"terminal.run", "command=seq 1 300000"});
  std::string numbers;
  for (int i = 1; i <= 300'000; ++i) numbers += std::to_string(i) + "\n";
  const std::string kept = long_run.value("output", "");
  EXPECT_EQ(long_run.value("truncated", false), true);
  EXPECT_EQ(long_run.value("truncatedBytes", size_t{0}) + kept.size(), numbers.size());
  EXPECT_TRUE(kept.size() <= size_t{1} << 20 && numbers.ends_with(kept) &&
              kept.starts_with(std::to_string(300'000 - std::count(kept.begin(), kept.end(), '\n') + 1) + "\n"))
      << kept.size();
  q7({"terminal.run", "command=true --password=hunter2"});
  bool redacted = false;
  for (const auto& entry : audit()) {
    std::string args = entry.value("args", "");
    EXPECT_EQ(args.find("hunter2"), std::string::npos) << args;
    if (entry.value("action", "") == "terminal.run" && args.find("(redacted)") != std::string::npos) redacted = true;
  }
  EXPECT_TRUE(redacted) << audit();

  auto created = q7_json({"terminal.create", "root=" + project_.string(), "title=dev"});
  std::string id = created.value("id", "");
  ASSERT_FALSE(id.empty()) << created;
  auto sent = q7_json({"terminal.send", "id=" + id, "text=echo ok\\n"});
  ASSERT_TRUE(sent.contains("cursor")) << sent;
  auto waited = q7_json({"terminal.wait", "id=" + id, "since=" + sent["cursor"].dump(), "until=output", "pattern=^ok"});
  EXPECT_EQ(waited.value("matched", false), true) << waited;

  auto before = q7_json({"terminal.send", "id=" + id, "text=q7 session-start\\n"});
  auto facts = q7_json(
      {"terminal.wait", "id=" + id, "since=" + before["cursor"].dump(), "pattern=unless asked", "timeoutMs=30000"});
  std::string text = facts.value("text", "");
  EXPECT_NE(text.find("This terminal runs inside q7, the user's IDE (workspace \"Default\", project " +
                      project_.string() + ", terminal \"dev\" (" + id + "))"),
            std::string::npos)
      << text;

  auto listed = q7_json({"terminal.list"});
  ASSERT_TRUE(listed.is_array()) << listed;
  EXPECT_EQ(listed.size(), 1u) << "the hidden terminals of terminal.run are gone: " << listed;
  auto snapshot = q7_json({"state.snapshot"});
  EXPECT_EQ(snapshot["terminals"][0].value("title", ""), "dev") << snapshot;
  // The page's answer reaches the agent as the page wrote it: its members in their written order, not sorted.
  auto printed = q7({"--json", "state.snapshot"}).out;
  auto root = printed.find("\"root\": ");
  auto name = printed.find("\"name\": \"proj\"");
  auto active = printed.find("\"active\": true");
  ASSERT_NE(active, std::string::npos) << printed;
  EXPECT_LT(root, name) << printed;
  EXPECT_LT(name, active) << printed;
  EXPECT_EQ(snapshot["projects"], json::array({{{"root", project_.string()}, {"name", "proj"}, {"active", true}}}))
      << snapshot;
}

// An agent reads a flood whole and in order whatever the view draws of it. The terminal is shown, so its page falls
// behind and gets the screen in place of most of the lines: `terminal.wait` still finds the marker in the middle,
// and a read after the flood, through `q7` and through `q7 mcp`, holds the last MiB of the program's text as any
// terminal has it for these bytes (one number a line).
TEST_F(RelayE2E, AnAgentReadsAFloodWholeAndInOrder) {
  q7_json({"project.open", "path=" + project_.string()});
  auto created = q7_json({"terminal.create", "root=" + project_.string()});
  const std::string id = created.value("id", "");
  ASSERT_FALSE(id.empty()) << created;
  ASSERT_EQ(q7({"run", "stage.open", "app=terminal"}).code, 0);
  auto mounted = [&] { return page("return !!document.querySelector('.terminal .xterm-rows');") == json(true); };
  for (int i = 0; i < 300 && !mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(mounted()) << "no terminal view on the stage";

  auto sent = q7_json({"terminal.send", "id=" + id, "text=seq 1 150000; echo MA\"\"RK; seq 1 60000; echo EN\"\"D\\n"});
  const std::string since = "since=" + sent["cursor"].dump();
  auto marker = q7_json({"terminal.wait", "id=" + id, since, "pattern=^MARK$", "timeoutMs=60000"});
  EXPECT_EQ(marker.value("matched", false), true) << marker.value("text", "").size();
  auto ended = q7_json({"terminal.wait", "id=" + id, since, "pattern=^END$", "timeoutMs=60000"});
  ASSERT_EQ(ended.value("matched", false), true);

  std::string expected;
  for (int i = 1; i <= 150'000; ++i) expected += std::to_string(i) + "\n";
  expected += "MARK\n";
  for (int i = 1; i <= 60'000; ++i) expected += std::to_string(i) + "\n";
  expected += "END\n";
  constexpr size_t kLast = 1 << 20;
  const std::string reference = expected.substr(expected.size() - kLast);
  auto last_mib = [&](const std::string& text) {
    const size_t end = text.rfind("\nEND\n");
    return end == std::string::npos || end + 5 < kLast ? std::string() : text.substr(end + 5 - kLast, kLast);
  };
  const std::string read = q7_json({"terminal.read", "id=" + id, since}).value("text", "");
  EXPECT_TRUE(last_mib(read) == reference) << "the read differs from the program's text: " << read.size() << " bytes";

  mcp::test::McpProcess mcp(env_);
  auto answer =
      mcp.ask(1, "tools/call", json{{"name", "terminal_read"}, {"arguments", {{"id", id}, {"since", sent["cursor"]}}}});
  ASSERT_TRUE(answer);
  auto result = json::parse((*answer)["result"]["content"][0].value("text", ""), nullptr, false);
  const std::string mcp_read = result.is_object() ? result.value("text", "") : "";
  EXPECT_TRUE(last_mib(mcp_read) == reference) << "the MCP read differs: " << mcp_read.size() << " bytes";
  mcp.close_input();
  EXPECT_EQ(mcp.wait_exit(), 0);

  // A log of 4 MB with an error line in its middle: a wait for the line finds it each time, though the core keeps
  // a MiB or so of text for readers that hold no place.
  std::string log;
  for (int i = 1; log.size() < 4'000'000; ++i) {
    log += "log line " + std::to_string(i) + "\n";
    if (i == 100'000) log += "ERROR: the disk is on fire\n";
  }
  test::write_text(project_ / "big.log", log);
  for (int round = 0; round < 3; ++round) {
    auto typed = q7_json({"terminal.send", "id=" + id, "text=cat big.log\\n"});
    auto found = q7_json({"terminal.wait", "id=" + id, "since=" + typed["cursor"].dump(), "pattern=^ERROR: the disk",
                          "timeoutMs=60000"});
    EXPECT_EQ(found.value("matched", false), true) << "round " << round << ": " << found.value("text", "").size();
  }
}

// `terminal.run` in each family of shells as the terminals' shell: a command with a syntax error, one whose
// expansion fails, one that reads its input, `exit 3`, a multi-line command and one that dies of SIGINT each answer
// at once with the shell's status and what the command printed, none of q7's own typing.
struct RunCase {
  std::string command;
  int status;
  std::string output;  // exact, or a part of it when `part`
  bool part = false;
};
struct RunShell {
  std::string name;
  std::string path;
  std::vector<RunCase> cases;
};

std::vector<RunShell> run_shells() {
  const std::string multi = "for i in 1 2; do\necho $i\ndone\ncd /\npwd\nfalse";  // the cd holds for the pwd
  const RunCase reads = {"cat; read x; echo \"got [$x]\"", 0, "got []\n"};
  // The shell abandons the rest of the line, as after a Ctrl+C.
  const RunCase shell_interrupted = {"echo before; kill -INT $$; echo after", 130, "before\n", true};
  const RunCase interrupted = {"python3 -c \"import os,signal; os.kill(os.getpid(), signal.SIGINT)\"; echo after", 130,
                               "KeyboardInterrupt\n", true};
  return {
      {"bash",
       "/bin/bash",
       {{"echo )", 2, "syntax error near unexpected token `)'", true},
        {"}", 2, "syntax error near unexpected token `}'", true},
        {"if true; then echo x", 2, "syntax error: unexpected end of file", true},
        {"echo \"$((1/0))\"", 1, "division by 0", true},
        reads,
        {"printf hi; exit 3", 3, "hiexit\n"},
        {multi, 1, "1\n2\n/\n"},
        interrupted,
        shell_interrupted}},
      {"zsh",
       "/usr/bin/zsh",
       {{"echo )", 1, "zsh: parse error near `)'\n"},
        {"}", 1, "zsh: parse error near `}'\n"},
        {"if true; then echo x", 1, "parse error", true},
        {"echo \"$((1/0))\"", 1, "zsh: division by zero\n"},
        {"echo /nonexistent*q7; echo after", 1, "zsh: no matches found: /nonexistent*q7\n"},
        {"echo ${nothing?is unset}; echo after", 1, "nothing: is unset\n", true},
        reads,
        {"printf hi; exit 3", 3, "hi"},
        {multi, 1, "1\n2\n/\n"},
        interrupted,
        shell_interrupted}},
      {"dash",
       "/bin/dash",
       {{"echo )", 2, "Syntax error: \")\" unexpected", true},
        {"}", 2, "Syntax error: \"}\" unexpected", true},
        {"if true; then echo x", 2, "Syntax error: end of file unexpected (expecting \"fi\")", true},
        {"echo \"$((1/0))\"; echo after", 2, "division by zero", true},
        reads,
        {"printf hi; exit 3", 3, "hi"},
        {multi, 1, "1\n2\n/\n"},
        interrupted,
        shell_interrupted}},
      {"fish",
       "/usr/bin/fish",
       {{"echo )", 123, "Unexpected ')' for unopened parenthesis", true},
        {"}", 123, "Unexpected '}' for unopened brace expansion", true},
        {"if true; then echo x", 123, "Missing end to balance this if statement", true},
        {"echo \"$((1/0))\"", 123, "fish: ", true},
        {"echo /nonexistent*q7", 124, "No matches for wildcard '/nonexistent*q7'", true},
        {"cat; read x; echo \"got [$x]\"", 0, "got []\n"},
        {"printf hi; exit 3", 3, "hi"},
        {"for i in 1 2\necho $i\nend\ncd /\npwd\nfalse", 1, "1\n2\n/\n"},
        interrupted,
        {"echo before; kill -INT $fish_pid; echo after", 130, "before\n", true}}},
      {"tcsh",
       "/usr/bin/tcsh",
       {{"echo )", 1, "Too many )'s.\n"},
        {"}", 1, "}: Command not found.\n"},
        {"if true; then echo x", 1, "if: Expression Syntax.\n", true},
        {"echo \"$((1/0))\"", 1, "Illegal variable name.\n"},
        {"echo /nonexistent*q7", 1, "echo: No match.\n"},
        {"cat; set x=$<; echo \"got [$x]\"", 0, "got []\n"},
        {"printf hi; exit 3", 3, "hi"},
        {"echo history !!", 0, "history !!\n"},
        {"foreach i (1 2)\necho $i\nend\ncd /\npwd\nfalse", 1, "1\n2\n/\n"},
        interrupted,
        shell_interrupted,
        // The word `exit` as an argument is no exit: the self-interrupt is still told from the file's end.
        {"kill -INT $$; echo exit", 130, ""}}},
  };
}

void PrintTo(const RunShell& shell, std::ostream* out) { *out << shell.path; }

class TerminalRunE2E : public RelayE2E, public ::testing::WithParamInterface<RunShell> {
 protected:
  void SetUp() override {
    if (!fs::exists(GetParam().path))
      GTEST_SKIP() << GetParam().path << " is not installed (scripts/install-deps.sh installs it)";
    start_desktop({{"SHELL", GetParam().path}});
  }
};

TEST_P(TerminalRunE2E, AnswersEachCommandWithItsStatusAndOnlyItsOutput) {
  q7_json({"project.open", "path=" + project_.string()});
  for (const auto& c : GetParam().cases) {
    auto answer = q7_json({"terminal.run", "command=" + c.command, "timeoutMs=20000"});
    SCOPED_TRACE(GetParam().name + ": " + c.command + " -> " + answer.dump());
    EXPECT_FALSE(answer.contains("timedOut")) << "the run answers at its end, not at its time-out";
    EXPECT_EQ(answer.value("exitCode", json()), c.status);
    std::string output = answer.value("output", "");
    if (c.part) {
      EXPECT_NE(output.find(c.output), std::string::npos);
    } else {
      EXPECT_EQ(output, c.output);
    }
    for (const char* typed : {"q7-run", "printf", "/dev/null", "\n> "})
      EXPECT_EQ(output.find(typed), std::string::npos);
  }
  EXPECT_EQ(q7_json({"terminal.list"}).size(), 0u) << "each run's hidden terminal is gone";
}

// The user's start-up files with the history options under which a shell writes its history as it goes (bash's
// PROMPT_COMMAND, zsh's incremental history, csh's precmd) or at an exit; fish writes every line as it runs it.
struct HistorySetup {
  std::string rc_file;  // under HOME
  std::string rc_text;
  std::string history_file;  // under HOME, or under XDG_DATA_HOME when it starts with "data:"; none for dash
};

HistorySetup history_setup(const std::string& shell) {
  if (shell == "bash") return {".bashrc", "PROMPT_COMMAND='history -a'\nshopt -s histappend\n", ".bash_history"};
  if (shell == "zsh") {
    return {".zshrc", "HISTFILE=~/.zsh_history\nSAVEHIST=1000\nHISTSIZE=1000\nsetopt INC_APPEND_HISTORY\n",
            ".zsh_history"};
  }
  if (shell == "fish") return {"", "", "data:fish/fish_history"};
  if (shell == "tcsh")
    return {".tcshrc", "set history=100\nset savehist=(100 merge)\nalias precmd 'history -S'\n", ".history"};
  return {};
}

std::string env_value(const std::vector<std::pair<std::string, std::string>>& env, const std::string& name) {
  std::string value;
  for (const auto& [key, v] : env) {
    if (key == name) value = v;
  }
  return value;
}

/// The files under `folder` whose text holds `needle`.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && test::read_text(it->path()).find(needle) != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

// After 20 runs, some of them ending the shell, the user's history holds none of q7's lines and not the token the
// agent's commands carried; the user's own line typed in a terminal still reaches it.
TEST_P(TerminalRunE2E, KeepsItsOwnLinesOutOfTheUsersHistory) {
  const fs::path home = env_value(env_, "HOME");
  const fs::path data = env_value(env_, "XDG_DATA_HOME");
  ASSERT_FALSE(home.empty() || data.empty());
  const HistorySetup setup = history_setup(GetParam().name);
  if (!setup.rc_file.empty()) test::write_text(home / setup.rc_file, setup.rc_text);
  q7_json({"project.open", "path=" + project_.string()});
  const std::string token = "planted-token-" + std::to_string(::getpid());
  for (int i = 0; i < 20; ++i) {
    const std::string command = "echo " + token + (i % 5 == 4 ? "; exit 3" : "");
    auto answer = q7_json({"terminal.run", "command=" + command, "timeoutMs=20000"});
    ASSERT_NE(answer.value("output", "").find(token), std::string::npos) << answer;
  }
  if (!setup.history_file.empty()) {
    auto created = q7_json({"terminal.create", "root=" + project_.string()});
    const std::string id = created.value("id", "");
    auto sent = q7_json({"terminal.send", "id=" + id, "text=echo user-line-\"\"42\\n"});
    auto shown = q7_json({"terminal.wait", "id=" + id, "since=" + sent["cursor"].dump(), "pattern=^user-line-42"});
    EXPECT_EQ(shown.value("matched", false), true) << shown;
    const fs::path history =
        setup.history_file.starts_with("data:") ? data / setup.history_file.substr(5) : home / setup.history_file;
    bool kept = false;
    for (int i = 0; i < 100 && !kept; ++i) {
      kept = test::read_text(history).find("user-line-") != std::string::npos;
      if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(kept) << "the user's own line is not in " << history << ": " << test::read_text(history);
    q7_json({"terminal.kill", "id=" + id});
  }
  // q7's own records (the activity log) keep the command as given; the shells' files are what is looked at.
  for (const auto& folder : {home, data / "fish"}) {
    EXPECT_EQ(files_holding(folder, token), std::vector<std::string>()) << "the token reached a file";
    EXPECT_EQ(files_holding(folder, "q7-run"), std::vector<std::string>()) << "q7's lines reached a file";
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, TerminalRunE2E, ::testing::ValuesIn(run_shells()),
                         [](const auto& info) { return info.param.name; });

// An agent's path holding a NUL reaches no file: the write is refused with why, the file its first part names keeps
// its text, and the activity log records a failed call, not a file written.
TEST_F(RelayE2E, AnAgentsPathHoldingANulWritesNoFile) {
  q7_json({"project.open", "path=" + project_.string()});
  auto refused = q7({"files.write", "--args", R"({"path":"a.txt\u0000.md","content":"new"})"});
  EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("holds a NUL character (U+0000)"), std::string::npos) << refused.err;
  EXPECT_EQ(test::read_text(project_ / "a.txt"), "old\n");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(project_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".git", "a.txt"}));
  json entry;
  for (const auto& e : audit())
    if (e.value("action", "") == "files.write") entry = e;
  ASSERT_TRUE(entry.is_object()) << audit();
  EXPECT_EQ(entry["ok"], false) << entry;
  EXPECT_FALSE(entry.contains("undo")) << entry;
}

// An agent searches the project's files as the Search view does: the ignore rules honoured, the lines and columns
// of each match, and a file holding credentials never in the answer; the action is listed and described.
TEST_F(RelayE2E, AnAgentSearchesTheFilesButNeverSeesASecretStore) {
  test::write_text(project_ / ".gitignore", "skipped.txt\n");
  test::write_text(project_ / "src/b.py", "x = 1\nprint('needle')\n");
  test::write_text(project_ / "skipped.txt", "needle\n");
  test::write_text(project_ / ".git-credentials", "https://user:needle@example.com\n");
  q7_json({"project.open", "path=" + project_.string()});
  auto found = q7_json({"files.search", "--args", R"({"query":"NEEDLE","context":1})"});
  EXPECT_EQ(found.value("matches", 0), 1) << found;
  ASSERT_EQ(found["files"].size(), 1u) << found;
  EXPECT_EQ(found["files"][0]["path"], "src/b.py");
  EXPECT_EQ(found["files"][0]["lines"].dump(),
            R"x([{"line":1,"text":"x = 1"},{"line":2,"ranges":[[7,13]],"text":"print('needle')"}])x");
  EXPECT_TRUE(found.contains("leftOut")) << found;
  auto all = q7_json({"files.search", "--args", R"({"query":"needle","ignored":true,"matchCase":true})"});
  EXPECT_EQ(all.value("matches", 0), 2) << all;
  auto bad = q7({"files.search", "--args", R"({"query":"(","regex":true})"});
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.err.find("invalid regular expression"), std::string::npos) << bad.err;
  // A pattern of empty matches on one minified 1.2 MB line stops at the limit inside the line.
  test::write_text(project_ / "dist.min.js", std::string(1200 * 1024, 'x'));
  auto spaces =
      q7_json({"files.search", "--args", R"({"query":"\\s*","regex":true,"limit":5,"include":["*.min.js"]})"});
  EXPECT_EQ(spaces.value("matches", 0), 5) << spaces.dump().substr(0, 400);
  EXPECT_EQ(spaces.value("truncated", false), true);
  auto described = q7({"describe", "files.search"});
  EXPECT_NE(described.out.find("wholeWord"), std::string::npos) << described.out;
  auto area = q7({"help", "files"});
  EXPECT_NE(area.out.find("`files.search`"), std::string::npos) << area.out;
}

// A backslash is a character of a Linux name: an agent's "lit\name.txt" is that one file at the top of the
// project, never name.txt in the folder lit beside it.
TEST_F(RelayE2E, AnAgentsBackslashIsPartOfTheFileName) {
  const fs::path real = project_ / "lit\\name.txt";
  const fs::path decoy = project_ / "lit" / "name.txt";
  test::write_text(real, "real\n");
  test::write_text(decoy, "decoy\n");
  ASSERT_TRUE(commit_all());
  q7_json({"project.open", "path=" + project_.string()});
  const std::string name = R"("lit\\name.txt")";
  EXPECT_EQ(q7_json({"files.read", "--args", R"({"path":)" + name + "}"}), "real\n");
  auto listed = q7_json({"files.list", "--args", "{}"}).dump();
  EXPECT_NE(listed.find(name), std::string::npos) << listed;
  auto shown = q7_json({"files.open", "--args", R"({"path":)" + name + "}"});
  EXPECT_EQ(shown.value("shown", false), true) << shown;
  auto written = q7_json({"files.write", "--args", R"({"path":)" + name + R"(,"content":"written\n"})"});
  EXPECT_EQ(written.value("created", true), false) << written;
  EXPECT_EQ(test::read_text(real), "written\n");
  auto diff = q7_json({"git.diff", "--args", R"({"path":)" + name + "}"}).dump();
  EXPECT_NE(diff.find("+written"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("decoy"), std::string::npos) << diff;
  auto created = q7_json({"files.write", "--args", R"({"path":"lit\\fresh.txt","content":"fresh"})"});
  EXPECT_EQ(created.value("created", false), true) << created;
  EXPECT_EQ(test::read_text(project_ / "lit\\fresh.txt"), "fresh");
  std::set<std::string> below;
  for (const auto& entry : fs::directory_iterator(project_ / "lit")) below.insert(entry.path().filename().string());
  EXPECT_EQ(below, std::set<std::string>{"name.txt"});
  EXPECT_EQ(test::read_text(decoy), "decoy\n");
}

// A name that is not UTF-8 (Latin-1 "café", shown like a name really holding U+FFFD) comes to an agent with its
// exact form, `rawPath`, and every file action takes that back as {"raw": ...}: the write and its Undo, the read,
// the diff and the view go to that file, never to the one shown alike.
TEST_F(RelayE2E, AnAgentActsOnANameThatIsNotUtf8ByItsBytes) {
  const fs::path latin = project_ / "caf\xE9.txt";
  const fs::path other = project_ / "caf\uFFFD.txt";
  test::write_text(latin, "latin\n");
  test::write_text(other, "other\n");
  ASSERT_TRUE(commit_all());
  q7_json({"project.open", "path=" + project_.string()});
  const std::string raw = R"({"raw":"caf%E9.txt"})";

  auto listed = q7_json({"files.list", "--args", "{}"}).dump();
  EXPECT_NE(listed.find(R"("rawPath":"caf%E9.txt")"), std::string::npos) << listed;
  auto found = q7_json({"files.search", "--args", R"({"query":"latin"})"});
  ASSERT_EQ(found["files"].size(), 1u) << found;
  EXPECT_EQ(found["files"][0]["path"], "caf\uFFFD.txt");
  EXPECT_EQ(found["files"][0]["rawPath"], "caf%E9.txt");
  EXPECT_EQ(q7_json({"files.read", "--args", R"({"path":)" + raw + "}"}), "latin\n");

  auto written = q7_json({"files.write", "--args", R"({"path":)" + raw + R"(,"content":"written\n"})"});
  EXPECT_EQ(written.value("rawPath", ""), "caf%E9.txt") << written;
  EXPECT_EQ(written.value("created", true), false) << written;
  EXPECT_EQ(test::read_text(latin), "written\n");
  EXPECT_EQ(test::read_text(other), "other\n");
  auto diff = q7_json({"git.diff", "--args", R"({"path":)" + raw + "}"}).dump();
  EXPECT_NE(diff.find("+written"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("other"), std::string::npos) << diff;
  auto shown = q7_json({"files.open", "--args", R"({"path":)" + raw + "}"});
  EXPECT_EQ(shown.value("shown", false), true) << shown;
  for (int i = 0; i < 100 && page("return document.querySelector('.file-body')?.textContent ?? null;") != "written\n";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(page("return document.querySelector('.file-body')?.textContent ?? null;"), "written\n");

  // The user's Undo puts that file back.
  for (int i = 0; i < 100 && page("return document.querySelectorAll('#activity button.undo').length;") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  page("document.querySelector('#activity button.undo').click(); return null;");
  for (int i = 0; i < 100 && test::read_text(latin) != "latin\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(test::read_text(latin), "latin\n");
  EXPECT_EQ(test::read_text(other), "other\n");
}

TEST_F(RelayE2E, AgentWritesUndoPauseAndConfirmation) {
  q7_json({"project.open", "path=" + project_.string()});
  auto written = q7({"files.write", "path=a.txt", "content=new"});
  ASSERT_EQ(written.code, 0) << written.err;
  EXPECT_EQ(test::read_text(project_ / "a.txt"), "new");
  json entry;
  for (const auto& e : audit())
    if (e.value("action", "") == "files.write") entry = e;
  ASSERT_TRUE(entry.contains("undo")) << audit();
  EXPECT_EQ(entry["undo"].value("label", ""), "Undo a.txt");
  for (int i = 0; i < 100 && page("return document.querySelectorAll('#activity button.undo').length;") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  page("document.querySelector('#activity button.undo').click(); return null;");
  for (int i = 0; i < 100 && test::read_text(project_ / "a.txt") != "old\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(test::read_text(project_ / "a.txt"), "old\n");

  page("document.getElementById('pause').click(); return null;");
  for (int i = 0; i < 100 && page("return document.getElementById('pause').getAttribute('aria-pressed');") != "true";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto paused = q7({"git.status"});
  EXPECT_EQ(paused.code, 4);
  EXPECT_NE(paused.err.find("paused by the user: "), std::string::npos) << paused.err;
  page("document.getElementById('pause').click(); return null;");
  for (int i = 0; i < 100 && page("return document.getElementById('pause').getAttribute('aria-pressed');") != "false";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(q7({"git.status"}).code, 0);

  page(
      "const s = document.getElementById('confirm-mode'); s.value = 'changes';"
      "s.dispatchEvent(new Event('change', {bubbles: true})); return null;");
  for (int i = 0; i < 100 && !fs::exists(control_ / "config.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 100 && test::read_text(control_ / "config.json").find("changes") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto denied = std::async(std::launch::async, [&] { return q7({"files.write", "path=a.txt", "content=never"}); });
  for (int i = 0; i < 200 && page("return document.querySelectorAll('#cards .card').length;") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  page("document.querySelector('#cards .card button.deny').click(); return null;");
  auto refused = denied.get();
  EXPECT_EQ(refused.code, 4) << refused.err;
  EXPECT_NE(refused.err.find("the q7 user declined `files.write`"), std::string::npos) << refused.err;
  auto unanswered = q7({"--timeout", "3", "files.write", "path=a.txt", "content=never"});
  EXPECT_EQ(unanswered.code, 4) << unanswered.err;
  EXPECT_NE(unanswered.err.find("the q7 user did not answer"), std::string::npos) << unanswered.err;
  EXPECT_EQ(test::read_text(project_ / "a.txt"), "old\n");
}

}  // namespace
}  // namespace q7
