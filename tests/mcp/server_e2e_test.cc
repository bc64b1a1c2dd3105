// The real `q7 mcp` program: first with no q7 running, then against a real control endpoint served in this test
// process, whose window page the test plays.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <thread>

#include "cli/cli_output.h"
#include "cli/client_runner.h"
#include "control/client.h"
#include "control/control.h"
#include "control/fake_windows.h"
#include "mcp/mcp.h"
#include "mcp_process.h"
#include "support/test_env.h"

namespace q7::mcp::test {
namespace {

namespace fs = std::filesystem;

Json parse(std::string_view text) { return *parse_json(text); }

std::map<std::string, Json> replies_by_id(const std::string& out) {
  std::map<std::string, Json> replies;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    Json line = parse(out.substr(start, end - start));
    EXPECT_FALSE(replies.contains(to_compact(line["id"]))) << "two replies for " << line["id"];
    replies[to_compact(line["id"])] = line;
  }
  return replies;
}

std::string text_of(const Json& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }

TEST(McpWithoutQ7, FramingMethodsAndTheUnreachableApplication) {
  q7::test::TempDir dir;
  std::string input =
      "{\n"
      "\n"
      " \t \n"
      "[1,2]\n"
      "\"text\"\n"
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})"
      "\n"
      R"({"id":3,"method":"tools/list"})"
      "\n"
      R"({"id":4,"method":"tools/call","params":{"name":"q7_status"}})"
      "\n"
      R"({"id":null,"method":"ping"})"
      "\n"
      R"({"id":5,"method":7})"
      "\n"
      R"({"id":6,"result":{}})"
      "\n"
      R"({"id":7,"method":"notifications/initialized"})"
      "\n"
      R"({"id":8,"method":"tools/call","params":{"name":"files_read"}})"
      "\n"
      R"({"id":9,"method":"resources/list"})"
      "\n"
      R"({"id":10,"method":"resources/read","params":{"uri":"q7://guide/browser"}})"
      "\n"
      R"({"id":11,"method":"resources/read","params":{"uri":5}})"
      "\n"
      R"({"id":12,"method":"prompts/list"})"
      "\n"
      R"({"id":13,"method":"ping","params":[1]})"
      "\r\n"
      R"({"id":"13","method":"logging/setLevel","params":{"level":"debug"}})"
      "\n"
      R"({"id":14,"method":"resources/templates/list"})"
      "\n"
      R"({"id":16,"method":"tools/call","params":{"name":"q7_actions","arguments":{"area":["git"]}}})"
      "\n"
      R"({"id":17,"method":"tools/call","params":{"name":"q7_actions","arguments":{"query":null,"prefix":7}}})"
      "\n"
      R"({"id":15,"method":"resources/read","params":{"uri":"q7://guide"}})";  // no final line feed
  auto ran = cli::test::run_q7({"mcp"}, {{"Q7_CONTROL_DIR", (dir / "control").string()}}, input);
  EXPECT_EQ(ran.code, 0) << ran.err;
  // Replies to messages without a usable id carry `id` null; a batch before `initialize` is refused.
  const std::string unnamed =
      R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})"
      "\n"
      R"({"error":{"code":-32600,"message":"Invalid Request: JSON-RPC batches are not part of this protocol version"},"jsonrpc":"2.0"})"
      "\n"
      R"({"error":{"code":-32600,"message":"Invalid Request: not a request object"},"jsonrpc":"2.0"})"
      "\n";
  ASSERT_TRUE(ran.out.starts_with(unnamed)) << ran.out;
  auto replies = replies_by_id(ran.out.substr(unnamed.size()));
  EXPECT_EQ(replies.size(), 17u);
  EXPECT_EQ(replies["1"]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(replies["2"]["result"]["protocolVersion"], "2025-11-25");

  Json tools = replies["3"]["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  const char* base[] = {"q7_actions", "q7_run", "q7_status"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tools[i]["name"], base[i]);
    EXPECT_TRUE(tools[i]["description"].get<std::string>().starts_with("(q7: q7 is not running")) << tools[i];
  }

  Json status = replies["4"]["result"];
  EXPECT_EQ(status["isError"], false);
  EXPECT_EQ(status["structuredContent"]["running"], false);
  std::string status_text = text_of(replies["4"]);
  EXPECT_TRUE(status_text.starts_with("q7 is not reachable: ")) << status_text;
  EXPECT_NE(status_text.find("\nNext: "), std::string::npos);

  EXPECT_EQ(
      to_compact(replies["5"]),
      R"({"error":{"code":-32600,"message":"Invalid Request: `method` must be a string"},"id":5,"jsonrpc":"2.0"})");
  EXPECT_EQ(replies["7"]["error"]["message"], "Method not found: notifications/initialized");
  EXPECT_EQ(replies["8"]["result"]["isError"], true);
  EXPECT_TRUE(text_of(replies["8"]).starts_with("Error (q7 not reachable): ")) << text_of(replies["8"]);
  EXPECT_EQ(replies["9"]["result"]["resources"].size(), 3u);
  EXPECT_TRUE(replies["10"]["result"]["contents"][0]["text"].get<std::string>().starts_with(
      "Area browser: q7 is not reachable ("));
  EXPECT_EQ(
      to_compact(replies["11"]["error"]),
      R"j({"code":-32002,"message":"Resource not found:  (resources/list and resources/templates/list show what exists)"})j");
  EXPECT_EQ(replies["12"]["result"]["prompts"].size(), 7u);
  EXPECT_EQ(replies["13"]["result"], Json::object());
  EXPECT_EQ(replies["\"13\""]["result"], Json::object());
  EXPECT_EQ(replies["14"]["result"]["resourceTemplates"].size(), 3u);
  std::string guide = replies["15"]["result"]["contents"][0]["text"];
  EXPECT_TRUE(guide.starts_with(std::string(agent_guide()) + "\n\n(The map of actions by area needs the running q7: "));
  EXPECT_EQ(replies["15"]["result"]["contents"][0]["mimeType"], "text/markdown");
  // Arguments of the wrong type are refused as such, even with q7 away, not answered with the map.
  for (auto [id, refusal] : {std::pair{"16", "`area` must be a string"}, {"17", "`prefix` must be a string"}}) {
    EXPECT_EQ(replies[id]["result"]["isError"], true) << replies[id];
    EXPECT_TRUE(text_of(replies[id]).starts_with("Error (invalid arguments): " + std::string(refusal))) << replies[id];
  }

  // A line that is not UTF-8 is refused as unreadable, and the session goes on with the next one.
  auto stray = cli::test::run_q7({"mcp"}, {}, "\xff\xfe\n{\"id\":\"x\xc3\"}\n{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(stray.code, 0);
  const std::string unreadable = R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})";
  EXPECT_EQ(stray.out, unreadable + "\n" + unreadable + "\n" + R"({"id":1,"jsonrpc":"2.0","result":{}})" + "\n");
}

TEST(McpWithoutQ7, HostileLinesAreRefusedAndTheSessionGoesOn) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})";
  std::string input = R"({"id":)" + deep +
                      R"(,"method":"ping"})"
                      "\n"
                      R"({"id":1,"method":"ping","params":)" +
                      deep +
                      "}\n"
                      R"({"id":[1],"method":"ping"})"
                      "\n"
                      R"({"id":{"a":1},"method":"notifications/cancelled"})"
                      "\n"
                      R"({"id":2,"method":"ping","method":"initialize"})"
                      "\n"
                      R"({"id":3,"method":"ping","params":{"a":{"b":1,"b":2}}})"
                      "\n" +
                      std::string("{\"id\":4,\"method\":\"ping\"}\0{}\n", 28) +
                      R"({"id":5,"method":"ping"})"
                      "\n";
  auto ran = cli::test::run_q7({"mcp"}, {}, input);
  EXPECT_EQ(ran.code, 0) << ran.err;
  const std::string bad_id =
      R"({"error":{"code":-32600,"message":"Invalid Request: `id` must be a string or an integer"},"jsonrpc":"2.0"})";
  EXPECT_EQ(ran.out, parse_error + "\n" + parse_error + "\n" + bad_id + "\n" + bad_id + "\n" + parse_error + "\n" +
                         parse_error + "\n" + parse_error + "\n" +
                         R"({"id":5,"jsonrpc":"2.0","result":{}})"
                         "\n");
}

// The pipe or socket that is descriptor `fd` of process `owner` ("pipe:[…]"); empty when there is none.
fs::path file_of(pid_t owner, int fd) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(owner) + "/fd/" + std::to_string(fd), ec);
  return ec ? fs::path() : target;
}

// How many descriptors of process `holder` name `target`.
int count_holders(pid_t holder, const fs::path& target) {
  if (target.empty()) return 0;
  std::error_code ec;
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(holder) + "/fd", ec)) {
    std::error_code read_ec;
    if (fs::read_symlink(entry.path(), read_ec) == target) ++count;
  }
  return count;
}

// The threads of this process.
int thread_count() {
  std::error_code ec;
  int count = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// How many descriptors of process `holder` name the pipe or socket that is descriptor `fd` of process `owner`.
int count_same_file(pid_t holder, pid_t owner, int fd) { return count_holders(holder, file_of(owner, fd)); }

// Whether process `holder` comes to serve the session of `mcp` (it then holds the agent's input), waiting up to
// 20 s. A test process that writes that input holds it once more.
bool comes_to_serve(pid_t holder, pid_t mcp, int already_held = 0) {
  for (int i = 0; i < 2000; ++i) {
    if (count_same_file(holder, mcp, 0) == already_held + 1) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool is_list_changed(const Json& line) { return line.value("method", "") == "notifications/tools/list_changed"; }

// A control folder that lets agents from outside q7's terminals in.
void make_outside_folder(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  q7::test::write_text(folder / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
}

// A live endpoint whose window "main" is played by a thread of the test.
class McpLive : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "control";
    if (outside_) {
      fs::create_directories(folder_);
      fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
      q7::test::write_text(folder_ / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
    }
    control::ControlHooks hooks;
    // Sessions are served in this process, as q7 serves them, unless the test keeps the relay.
    if (serve_sessions_) {
      hooks.serve_mcp_session = [](control::HandedMcpSession session) {
        start_handed_mcp_session(std::move(session), cli::render_area_help);
      };
    }
    auto live = control::test::start_live_endpoint(folder_, std::move(hooks));
    ASSERT_TRUE(live) << live.error();
    state_ = live->state;
    windows_ = live->windows;
    env_ = live->env;
    table_ = control::control_commands(state_);
    if (attach_at_start_) attach_main();
    page_ = std::thread([this] { play_page(); });
  }
  void TearDown() override {
    stop_ = true;
    page_.join();
    if (state_) control::stop_control_server(*state_);
  }

  void attach_main() {
    ASSERT_TRUE(control::test::run_command(table_, windows_, "control_attach", Json::object(), "main"));
  }

  // True when the call was still pending.
  bool reply(const Json& call_id, bool ok, const Json& value) {
    Json answer{{"ok", ok}, {"callId", call_id}};
    answer[ok ? "result" : "error"] = value;
    return control::test::run_command(table_, windows_, "control_reply", Json{{"reply", answer}}, "main").has_value();
  }

  // Answers each call by its action; `slow.*` calls wait in `held_` for the test.
  void play_page() {
    while (!stop_) {
      auto sent = windows_->take("control:call", std::chrono::milliseconds(50));
      if (!sent) continue;
      const Json& call = sent->payload;
      std::string action = call["action"];
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(call);
      }
      const Json& id = call["callId"];
      if (action == "__list") {
        reply(id, true, parse(R"({"actions":[
            {"id":"files.read","title":"Read a file","tool":true,"params":{}},
            {"id":"shot.take","title":"Screenshot","tool":true,"readOnly":true,
             "params":{"type":"object","properties":{"x":{"type":"string"}}}},
            {"id":"slow.wait","title":"Waits","tool":true},
            {"id":"hidden.thing","title":"Not a typed tool"}]})"));
      } else if (action == "app.help" && call["args"].contains("area") && call["args"]["area"] != "files") {
        reply(id, true,
              Json{{"error", "No area `" + call["args"]["area"].get<std::string>() + "`"},
                   {"areas", Json::array({"files"})}});
      } else if (action == "app.help") {
        reply(id, true, parse(R"({"areas":[{"area":"files","title":"Files","actions":1,"summary":"Read files",
                                            "start":["files.read"]}]})"));
      } else if (action == "files.read" || action == "hidden.thing") {
        reply(id, true, Json{{"args", call["args"]}});
      } else if (action == "shot.take") {
        reply(id, true, parse(R"({"mimeType":"image/png","data":"iVBORw0KGgo=","width":1})"));
      } else if (action == "terminal.list") {
        reply(id, true, parse(R"({"terminals":[{"id":"t1","title":"dev","state":"running"},{"id":"../x"}]})"));
      } else if (action == "browser.tabs") {
        reply(id, true, parse(R"({"tabs":[{"id":"tab-1","title":"Home","url":"http://127.0.0.1:1/"}]})"));
      } else if (action == "terminal.read") {
        reply(id, true, parse(R"({"text":"hello\n","status":"idle","program":"zsh"})"));
      } else if (action == "state.snapshot") {
        reply(id, true, parse(R"({"workspace":"w","terminals":[{"id":"t1","pid":9}]})"));
      } else if (action.starts_with("slow.") || (action == "browser.console" && call["args"]["tab"] == "slow")) {
        std::lock_guard lock(mutex_);
        held_.push_back(id);
      } else {
        reply(id, false, parse(R"({"code":-32602,"message":"no such thing here"})"));
      }
    }
  }

  std::optional<Json> held_call(std::chrono::milliseconds wait = 5s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (!held_.empty()) {
          Json id = held_.front();
          held_.erase(held_.begin());
          return id;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::vector<Json> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  bool attach_at_start_ = true;
  bool serve_sessions_ = true;
  bool outside_ = false;  // agents from outside q7's terminals allowed
  q7::test::TempDir dir_;
  fs::path folder_;
  std::shared_ptr<control::ControlState> state_;
  std::shared_ptr<control::test::FakeWindows> windows_;
  std::vector<std::pair<std::string, std::string>> env_;
  CommandTable table_;
  std::thread page_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Json> held_;
  std::vector<Json> seen_;
};

TEST_F(McpLive, ToolsRunThroughTheEndpoint) {
  McpProcess mcp(env_);
  ASSERT_TRUE(mcp.ask(1, "initialize", Json{{"clientInfo", {{"name", "tester"}, {"version", "1.0"}}}}));
  auto listed = mcp.ask(2, "tools/list");
  ASSERT_TRUE(listed);
  // The page's typed tools come after q7's own, in list order; the base tools close the list.
  std::vector<std::string> names;
  for (const auto& tool : (*listed)["result"]["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool;
  }
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()),
            (std::vector<std::string>{"files_read", "shot_take", "slow_wait", "q7_actions", "q7_run", "q7_status"}));

  auto read = mcp.ask(3, "tools/call", parse(R"({"name":"files_read","arguments":{"path":"a.txt"}})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(text_of(*read), "{\n  \"args\": {\n    \"path\": \"a.txt\"\n  }\n}");
  Json last = seen().back();
  EXPECT_TRUE(last["caller"]["label"].get<std::string>().starts_with("tester 1.0")) << last;

  auto unknown = mcp.ask(4, "tools/call", parse(R"({"name":"nope"})"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["result"]["isError"], true);
  EXPECT_EQ(text_of(*unknown),
            "Error (unknown action): Unknown q7 tool: nope. Use q7_actions to see what exists. Next: `q7_actions "
            "{query: \"words\"}` lists the actions.");

  // Not a typed tool, but an action of the list: still called by its tool name.
  auto hidden = mcp.ask(5, "tools/call", parse(R"({"name":"hidden_thing","arguments":{"a":1}})"));
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)["result"]["isError"], false);

  auto shot = mcp.ask(6, "tools/call", parse(R"({"name":"shot_take"})"));
  ASSERT_TRUE(shot);
  EXPECT_EQ((*shot)["result"]["content"][1], parse(R"({"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"})"));

  auto run = mcp.ask(7, "tools/call", parse(R"({"name":"q7_run","arguments":{"action":"files.read","args":[1]}})"));
  ASSERT_TRUE(run);
  EXPECT_EQ(text_of(*run), "{\n  \"args\": {}\n}");
  auto no_action = mcp.ask(8, "tools/call", parse(R"({"name":"q7_run","arguments":{"action":5}})"));
  ASSERT_TRUE(no_action);
  EXPECT_TRUE(text_of(*no_action).starts_with("Error (invalid arguments): `action` is required Next: "));
  auto refused = mcp.ask(9, "tools/call", parse(R"({"name":"q7_run","arguments":{"action":"x.y"}})"));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(text_of(*refused).contains("no such thing here")) << *refused;
  EXPECT_FALSE((*refused)["result"].contains("structuredContent")) << *refused;

  auto status = mcp.ask(10, "tools/call", parse(R"({"name":"q7_status"})"));
  ASSERT_TRUE(status);
  Json structured = (*status)["result"]["structuredContent"];
  EXPECT_EQ(structured["running"], true);
  EXPECT_EQ(structured["version"], "1.1.3");
  EXPECT_EQ(structured["terminals"], parse(R"([{"id":"t1"}])"));
  EXPECT_EQ(structured["browserTabs"][0]["title"], "Home");
  EXPECT_EQ(structured["caller"]["client"], "tester 1.0");

  auto map = mcp.ask(11, "tools/call", parse(R"({"name":"q7_actions","arguments":{"query":"  "}})"));
  ASSERT_TRUE(map);
  EXPECT_TRUE(text_of(*map).starts_with("## Areas\n\n- **Files** (`files`, 1 actions): Read files")) << text_of(*map);
  auto found = mcp.ask(12, "tools/call", parse(R"({"name":"q7_actions","arguments":{"query":"SCREENSHOT"}})"));
  ASSERT_TRUE(found);
  auto records = parse_json(text_of(*found));
  ASSERT_TRUE(records && records->size() == 1) << text_of(*found);
  EXPECT_EQ((*records)[0]["id"], "shot.take");
}

TEST_F(McpLive, ResourcesAndPrompts) {
  McpProcess mcp(env_);
  auto listed = mcp.ask(1, "resources/list");
  ASSERT_TRUE(listed);
  Json resources = (*listed)["result"]["resources"];
  ASSERT_EQ(resources.size(), 5u) << resources;
  EXPECT_EQ(resources[3]["description"], "Last lines of q7 terminal t1 (dev, running).");
  EXPECT_EQ(resources[4]["uri"], "q7://browser/tab-1/console");

  auto output = mcp.ask(2, "resources/read", parse(R"({"uri":"q7://terminal/t1/output"})"));
  ASSERT_TRUE(output);
  EXPECT_EQ((*output)["result"]["contents"][0]["text"], "[terminal t1 \u00b7 idle \u00b7 zsh]\nhello\n");
  Json terminal_call = seen().back();
  EXPECT_EQ(terminal_call["args"], parse(R"({"id":"t1","lines":200})"));

  auto state = mcp.ask(3, "resources/read", parse(R"({"uri":"q7://state"})"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["result"]["contents"][0]["mimeType"], "application/json");
  auto board = mcp.ask(4, "resources/read", parse(R"({"uri":"q7://board/current"})"));
  ASSERT_TRUE(board);
  EXPECT_EQ(
      to_compact((*board)["error"]),
      R"j({"code":-32002,"message":"Resource not found: q7://board/current: no such thing here (resources/list shows what exists)"})j");

  auto guide = mcp.ask(5, "resources/read", parse(R"({"uri":"q7://guide"})"));
  ASSERT_TRUE(guide);
  EXPECT_EQ((*guide)["result"]["contents"][0]["text"],
            std::string(agent_guide()) +
                "\n\n## Areas\n\n- **Files** (`files`, 1 actions): Read files\n  Start with `files.read`.\n");
  // An area the application does not know is a resource that does not exist, not a page saying so.
  auto nosuch = mcp.ask(7, "resources/read", parse(R"({"uri":"q7://guide/nosuch"})"));
  ASSERT_TRUE(nosuch);
  EXPECT_FALSE(nosuch->contains("result")) << *nosuch;
  EXPECT_EQ(
      to_compact((*nosuch)["error"]),
      R"j({"code":-32002,"message":"Resource not found: q7://guide/nosuch: No area `nosuch`. Areas: `files` (resources/templates/list shows what exists)"})j");
  auto started = mcp.ask(6, "prompts/get", parse(R"({"name":"getting-started"})"));
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["result"]["messages"][0]["content"]["text"], (*guide)["result"]["contents"][0]["text"]);
}

TEST_F(McpLive, CancellationOrderingAndEndOfInput) {
  McpProcess mcp(env_);
  mcp.send(parse(R"({"id":1,"method":"tools/call","params":{"name":"slow_wait"}})"));
  ASSERT_TRUE(held_call());
  // The reading thread never waits for a request.
  ASSERT_TRUE(mcp.ask(2, "ping"));
  mcp.send(parse(R"({"method":"notifications/cancelled","params":{"requestId":"1"}})"));  // another key: no effect
  mcp.send(parse(R"({"method":"notifications/cancelled","params":{"requestId":1}})"));
  // The broken connection withdraws the call from the page.
  EXPECT_TRUE(windows_->take("control:cancel"));
  ASSERT_TRUE(mcp.ask(3, "ping"));
  EXPECT_FALSE(mcp.reply(1, 300ms));
  // The next call is served as ever: the broken connection was not kept.
  auto after = mcp.ask(30, "tools/call", parse(R"({"name":"q7_run","arguments":{"action":"files.read"}})"));
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["result"]["isError"], false) << *after;

  // A cancelled resource read runs to its end; only its reply is dropped.
  mcp.send(parse(R"({"id":5,"method":"resources/read","params":{"uri":"q7://browser/slow/console"}})"));
  auto read = held_call();
  ASSERT_TRUE(read);
  mcp.send(parse(R"({"method":"notifications/cancelled","params":{"requestId":5}})"));
  ASSERT_TRUE(mcp.ask(6, "ping"));
  EXPECT_FALSE(windows_->take("control:cancel", 200ms));
  EXPECT_TRUE(reply(*read, true, "console"));
  EXPECT_FALSE(mcp.reply(5, 300ms));

  // End of input while a call runs: its reply still comes, then the process exits with 0.
  mcp.send(parse(R"({"id":4,"method":"tools/call","params":{"name":"q7_run","arguments":{"action":"slow.other"}}})"));
  auto held = held_call();
  ASSERT_TRUE(held);
  mcp.close_input();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(reply(*held, true, "late"));
  auto late = mcp.reply(4);
  ASSERT_TRUE(late);
  EXPECT_EQ(text_of(*late), "late");
  EXPECT_EQ(mcp.wait_exit(), 0);
}

// Sixteen calls under way in one session leave its input read, on both roads: a ping is answered at once, a
// cancellation is honoured at once, and a call past the sixteen is answered "busy" under its own id.
TEST_F(McpLive, SixteenCallsUnderWayLeaveTheInputRead) {
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relayed by q7 mcp" : "handed to the endpoint");
    auto env = env_;
    if (relay) env.emplace_back("Q7_MCP_RELAY", "1");
    McpProcess mcp(env);
    ASSERT_TRUE(mcp.ask(0, "initialize", Json{{"clientInfo", {{"name", "tester"}, {"version", "1.0"}}}}));
    for (int id = 1; id <= 16; ++id) {
      mcp.send(Json{{"id", id}, {"method", "tools/call"}, {"params", {{"name", "slow_wait"}}}});
    }
    std::vector<Json> calls;
    for (int i = 0; i < 16; ++i) {
      auto held = held_call(10s);
      ASSERT_TRUE(held) << "only " << i << " calls reached the page";
      calls.push_back(*held);
    }
    const auto asked = std::chrono::steady_clock::now();
    auto busy = mcp.ask(17, "tools/call", Json{{"name", "slow_wait"}}, 2s);
    ASSERT_TRUE(busy) << "the call past the sixteen was not read";
    EXPECT_EQ((*busy)["error"]["code"], -32000) << *busy;
    EXPECT_TRUE((*busy)["error"]["message"].get<std::string>().starts_with("busy: 16 requests of this session"))
        << *busy;
    EXPECT_TRUE(mcp.ask(18, "ping", nullptr, 2s)) << "the ping waited for a call";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    mcp.send(parse(R"({"method":"notifications/cancelled","params":{"requestId":1}})"));
    EXPECT_TRUE(windows_->take("control:cancel", 2s)) << "the cancellation waited for a call";
    EXPECT_FALSE(mcp.reply(1, 300ms));
    // The cancelled call's place is free again.
    mcp.send(Json{{"id", 19}, {"method", "tools/call"}, {"params", {{"name", "slow_wait"}}}});
    auto next = held_call(5s);
    ASSERT_TRUE(next);
    calls.push_back(*next);
    for (const auto& call : calls) reply(call, true, "done");
    for (int id = 2; id <= 16; ++id) EXPECT_TRUE(mcp.reply(id)) << id;
    auto last = mcp.reply(19);
    ASSERT_TRUE(last);
    EXPECT_EQ(text_of(*last), "done");
    mcp.close_input();
    EXPECT_EQ(mcp.wait_exit(), 0);
  }
}

// A line that is not UTF-8 written with the handshake, before the session goes over to the running q7 or after:
// it is answered -32700 without an id, and the session goes on to answer the ping behind it, every time.
TEST_F(McpLive, ABadLineWithTheHandshakeIsAnsweredAndTheSessionGoesOn) {
  const std::string lines =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
      "\n";
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relayed by q7 mcp" : "handed to the endpoint");
    auto env = env_;
    if (relay) env.emplace_back("Q7_MCP_RELAY", "1");
    for (int session = 0; session < 50; ++session) {
      SCOPED_TRACE("session " + std::to_string(session));
      McpProcess mcp(env);
      mcp.send_raw(lines);
      ASSERT_TRUE(mcp.reply(1));
      auto refused = mcp.wait_for([](const Json& line) { return line.contains("error"); }, 10s);
      ASSERT_TRUE(refused) << "the bad line got no answer";
      EXPECT_EQ(to_compact(*refused), R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})");
      ASSERT_TRUE(mcp.reply(2, 10s)) << "the ping behind it got no answer";
      mcp.close_input();
      EXPECT_EQ(mcp.wait_exit(), 0);
    }
  }
}

// A request whose string was cut inside an emoji (a lone surrogate escape, as JavaScript writes it) is read with
// U+FFFD in its place and answered under its id, on both roads.
TEST_F(McpLive, ALoneSurrogateEscapeIsReadAsTheReplacementCharacter) {
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relayed by q7 mcp" : "handed to the endpoint");
    auto env = env_;
    if (relay) env.emplace_back("Q7_MCP_RELAY", "1");
    McpProcess mcp(env);
    mcp.send_raw(
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"files_read","arguments":{"path":"fix the \ud83c"}}})"
        "\n");
    auto read = mcp.reply(7);
    ASSERT_TRUE(read) << "no answer under the request's id";
    EXPECT_EQ((*read)["result"]["isError"], false) << *read;
    EXPECT_EQ(text_of(*read), "{\n  \"args\": {\n    \"path\": \"fix the \xEF\xBF\xBD\"\n  }\n}");
    mcp.send_raw(R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"\udc00":1}})"
                 "\n");
    EXPECT_TRUE(mcp.reply(8));
    // In the id itself it cannot be answered as sent: a parse error with `id` null, not a reply to "a\ufffd".
    mcp.send_raw(R"({"jsonrpc":"2.0","id":"a\ud800","method":"ping"})"
                 "\n");
    auto refused = mcp.wait_for([](const Json& line) { return line.contains("error") || line.contains("result"); }, 5s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(to_compact(*refused),
              R"({"error":{"code":-32700,"message":"Parse error: a lone surrogate in an id"},"jsonrpc":"2.0"})");
    // A byte that is not UTF-8 spoils its own line only.
    mcp.send_raw("{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\",\"params\":{\"a\":\"\xff\"}}\n");
    auto stray = mcp.wait_for([](const Json& line) { return line.contains("error") || line.contains("result"); }, 5s);
    ASSERT_TRUE(stray);
    EXPECT_EQ((*stray)["error"]["code"], -32700) << *stray;
    mcp.send_raw(R"({"jsonrpc":"2.0","id":10,"method":"ping"})"
                 "\n");
    EXPECT_TRUE(mcp.reply(10)) << "the next request is answered";
    mcp.close_input();
    EXPECT_EQ(mcp.wait_exit(), 0);
  }
}

TEST_F(McpLive, OneListChangedWhenQ7Goes) {
  McpProcess mcp(env_);
  ASSERT_TRUE(mcp.ask(1, "tools/list"));
  control::stop_control_server(*state_);
  auto is_change = [](const Json& line) { return line.value("method", "") == "notifications/tools/list_changed"; };
  auto changed = mcp.wait_for(is_change, 4500ms);
  ASSERT_TRUE(changed);
  EXPECT_EQ(to_compact(*changed), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_FALSE(mcp.wait_for(is_change, 2300ms));
}

TEST_F(McpLive, AStoppingEndpointAnswersItsCallsAndHandsTheSessionBack) {
  McpProcess mcp(env_);
  mcp.send(parse(R"({"id":1,"method":"tools/call","params":{"name":"q7_run","arguments":{"action":"slow.wait"}}})"));
  ASSERT_TRUE(held_call());
  control::stop_control_server(*state_);
  auto lost = mcp.reply(1);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(text_of(*lost).starts_with("Error (q7 not reachable): q7 closed the connection")) << text_of(*lost);
  // `q7 mcp` reads on by itself: the endpoint lets go of its input (it may answer just before it closes its copy).
  int holders = 0;
  for (int i = 0; i < 500 && (holders = count_same_file(::getpid(), mcp.pid(), 0)) != 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(holders, 1);
  ASSERT_TRUE(mcp.ask(2, "ping"));
}

// An agent that goes while a call waits on q7 (its `q7 mcp` killed, or the agent's own ends of both pipes closed)
// ends its session in q7 at once: the calls are withdrawn from the page, and q7 lets go of the agent's input and
// of the session's threads.
TEST_F(McpLive, ASessionEndsAsSoonAsItsAgentGoesWithACallPending) {
  for (bool kill_the_client : {true, false}) {
    SCOPED_TRACE(kill_the_client ? "q7 mcp killed" : "the agent's pipes closed");
    const int threads_before = thread_count();
    McpProcess mcp(env_, false);
    int holders = 0;
    for (int i = 0; i < 2000 && (holders = count_same_file(::getpid(), mcp.pid(), 0)) != 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(holders, 2) << "the session was handed to this process";
    const fs::path input = file_of(mcp.pid(), 0);
    mcp.send(parse(R"({"id":1,"method":"tools/call","params":{"name":"q7_run","arguments":{"action":"slow.wait"}}})"));
    mcp.send(parse(R"({"id":2,"method":"tools/call","params":{"name":"slow_wait"}})"));
    // Not a tool call: cancelling it only drops its reply, but an agent that is gone takes its work with it.
    mcp.send(parse(R"({"id":3,"method":"resources/read","params":{"uri":"q7://browser/slow/console"}})"));
    for (int call = 0; call < 3; ++call) ASSERT_TRUE(held_call());
    if (kill_the_client) {
      ::kill(mcp.pid(), SIGKILL);
    } else {
      mcp.close_output();
      mcp.close_input();
    }
    for (int call = 0; call < 3; ++call) {
      EXPECT_TRUE(windows_->take("control:cancel", 20s)) << "pending call " << call << " was not withdrawn";
    }
    // Only the agent's own end of its input is left (none once it closed it).
    const int left = kill_the_client ? 1 : 0;
    for (int i = 0; i < 2000 && (holders = count_holders(::getpid(), input)) != left; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(holders, left);
    int threads = 0;
    for (int i = 0; i < 2000 && (threads = thread_count()) > threads_before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LE(threads, threads_before) << "the session's threads are left";
    if (!kill_the_client) {
      EXPECT_EQ(mcp.wait_exit(), 0) << "q7 mcp is told that the session is over";
    }
  }
}

// q7 found through endpoint.json, as an agent outside q7's terminals finds it.
class McpOutside : public McpLive {
 protected:
  McpOutside() { outside_ = true; }
};

TEST_F(McpOutside, CallsGoOnWhenQ7RestartsItsEndpoint) {
  McpProcess mcp({{"Q7_CONTROL_DIR", folder_.string()}});
  auto read = [&](int id) {
    auto reply =
        mcp.ask(id, "tools/call", parse(R"({"name":"q7_run","arguments":{"action":"files.read","args":{"n":1}}})"));
    return reply ? text_of(*reply) : std::string("no reply");
  };
  const std::string answer = "{\n  \"args\": {\n    \"n\": 1\n  }\n}";
  EXPECT_EQ(read(1), answer);
  EXPECT_EQ(read(2), answer);
  // A new port and token in a new endpoint.json; the kept connection (whose token is gone) is not used again.
  control::stop_control_server(*state_);
  auto restarted = control::start_control_server(state_);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(read(3), answer);
  EXPECT_TRUE(comes_to_serve(::getpid(), mcp.pid(), 1)) << "the restarted endpoint serves the session again";
  EXPECT_EQ(seen().back()["caller"]["kind"], "external") << seen().back();
  // Gone without a word: the calls say so, and work again once q7 is back.
  control::stop_control_server(*state_);
  auto gone = mcp.ask(4, "tools/call", parse(R"({"name":"q7_run","arguments":{"action":"files.read"}})"));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(text_of(*gone).starts_with("Error (q7 not reachable): ")) << text_of(*gone);
  ASSERT_TRUE(control::start_control_server(state_));
  EXPECT_EQ(read(5), answer);
  EXPECT_TRUE(comes_to_serve(::getpid(), mcp.pid(), 1)) << "the endpoint back after a gap serves the session";
  EXPECT_EQ(read(6), answer);
}

TEST_F(McpLive, TheSessionIsServedInTheEndpointsProcessUnlessTheRelayIsAsked) {
  McpProcess served(env_);
  ASSERT_TRUE(served.ask(1, "initialize", Json{{"clientInfo", {{"name", "tester"}, {"version", "1.0"}}}}));
  // This process writes the agent's side of both pipes; serving the session, it holds their other ends too.
  EXPECT_EQ(count_same_file(::getpid(), served.pid(), 0), 2) << "this process reads the agent's input";
  EXPECT_EQ(count_same_file(::getpid(), served.pid(), 1), 2);

  auto env = env_;
  env.emplace_back("Q7_MCP_RELAY", "1");
  McpProcess relayed(env);
  ASSERT_TRUE(relayed.ask(1, "initialize", Json{{"clientInfo", {{"name", "relayed"}, {"version", "2.0"}}}}));
  EXPECT_EQ(count_same_file(::getpid(), relayed.pid(), 0), 1);

  // Both give the endpoint the agent's identity and the same answers.
  for (auto* mcp : {&served, &relayed}) {
    auto read =
        mcp->ask(2, "tools/call", parse(R"({"name":"q7_run","arguments":{"action":"files.read","args":{"n":1}}})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(text_of(*read), "{\n  \"args\": {\n    \"n\": 1\n  }\n}");
    Json caller = seen().back()["caller"];
    EXPECT_EQ(caller["client"], mcp == &served ? "tester 1.0" : "relayed 2.0") << caller;
    EXPECT_EQ(caller["kind"], "terminal");
  }
}

// An endpoint in a process of its own (tests/mcp/endpoint_child.cc), in a control folder that lets agents from
// outside q7's terminals in.
class EndpointChild {
 public:
  explicit EndpointChild(const fs::path& folder) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "mcp_endpoint_child").string();
    std::string folder_text = folder.string();
    char* argv[] = {program.data(), folder_text.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0) << program;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    from_child_.reset(out[0]);
  }
  ~EndpointChild() { kill(); }
  EndpointChild(const EndpointChild&) = delete;
  EndpointChild& operator=(const EndpointChild&) = delete;

  pid_t pid() const { return pid_; }
  /// Waits for the child to print `line`; false when it ends or stays silent for 20 s.
  bool wait_line(std::string_view line) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string got = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (got == line) return true;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_child_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::read(from_child_.get(), chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  /// Ends the process at once, as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd from_child_;
  std::string buffer_;
};

TEST(McpHandedSession, AnEndpointEndingMidCallLeavesNoRequestUnansweredAndTheSessionGoesOn) {
  q7::test::TempDir dir;
  const fs::path folder = dir / "control";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  q7::test::write_text(folder / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
  EndpointChild first(folder);
  ASSERT_TRUE(first.wait_line("ready"));

  McpProcess mcp({{"Q7_CONTROL_DIR", folder.string()}});
  ASSERT_TRUE(mcp.ask(1, "initialize", Json{{"clientInfo", {{"name", "tester"}, {"version", "1.0"}}}}));
  ASSERT_EQ(count_same_file(first.pid(), mcp.pid(), 0), 1) << "the session was handed to the endpoint's process";
  mcp.send(parse(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"q7_run","arguments":{"action":"slow.wait"}}})"));
  ASSERT_TRUE(first.wait_line("held"));
  // Part of the next request: whoever reads on must see it whole.
  mcp.send_raw(R"({"jsonrpc":"2.0","id":3,"met)");
  std::this_thread::sleep_for(200ms);
  first.kill();

  auto lost = mcp.reply(2);
  ASSERT_TRUE(lost) << "the call in flight is answered";
  EXPECT_EQ((*lost)["result"]["isError"], true);
  EXPECT_TRUE(text_of(*lost).starts_with("Error (q7 not reachable): q7 closed the connection")) << text_of(*lost);
  mcp.send_raw(R"(hod":"ping"})"
               "\n");
  auto pong = mcp.reply(3);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["result"], Json::object()) << *pong;

  EndpointChild second(folder);
  ASSERT_TRUE(second.wait_line("ready"));
  ASSERT_TRUE(comes_to_serve(second.pid(), mcp.pid())) << "the q7 that came back serves the session";
  auto read =
      mcp.ask(4, "tools/call", parse(R"({"name":"q7_run","arguments":{"action":"files.read","args":{"n":1}}})"));
  ASSERT_TRUE(read);
  auto answer = parse_json(text_of(*read));
  ASSERT_TRUE(answer) << text_of(*read);
  EXPECT_EQ((*answer)["args"], parse(R"({"n":1})"));
  EXPECT_TRUE((*answer)["caller"].get<std::string>().starts_with("tester 1.0")) << "the agent's name is kept";
  mcp.close_input();
  EXPECT_EQ(mcp.wait_exit(), 0);
}

// An agent set up before q7 ever ran (no control folder yet): relayed while q7 is not there, served by q7 once it
// is up, going on as it was (its name, its protocol version's batches, the list watcher); one that asks for the
// relay keeps it.
TEST(McpRelayedSession, ASessionStartedBeforeQ7GoesOverOnceQ7ComesUp) {
  q7::test::TempDir dir;
  const fs::path folder = dir / "data" / "control";
  McpProcess mcp({{"Q7_CONTROL_DIR", folder.string()}});
  McpProcess relayed({{"Q7_CONTROL_DIR", folder.string()}, {"Q7_MCP_RELAY", "1"}});
  const Json hello{{"protocolVersion", "2025-03-26"}, {"clientInfo", {{"name", "tester"}, {"version", "1.0"}}}};
  const Json read = parse(R"({"name":"q7_run","arguments":{"action":"files.read","args":{"n":1}}})");
  for (auto* agent : {&mcp, &relayed}) {
    ASSERT_TRUE(agent->ask(1, "initialize", hello));
    auto gone = agent->ask(2, "tools/call", read);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(text_of(*gone).starts_with("Error (q7 not reachable): ")) << text_of(*gone);
    ASSERT_TRUE(agent->ask(3, "tools/list"));  // starts the list watcher
  }
  // Part of the next request, read by the relay: whoever reads on must see it whole.
  mcp.send_raw(R"({"jsonrpc":"2.0","id":6,"met)");
  make_outside_folder(folder);
  EndpointChild q7(folder);
  ASSERT_TRUE(q7.wait_line("ready"));
  ASSERT_TRUE(comes_to_serve(q7.pid(), mcp.pid())) << "the session was not handed to the q7 that came up";
  mcp.send_raw(R"(hod":"ping"})"
               "\n");
  auto pong = mcp.reply(6);
  ASSERT_TRUE(pong) << "the line begun before the switch is read whole";
  EXPECT_EQ((*pong)["result"], Json::object()) << *pong;
  mcp.send(Json::array({Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "tools/call"}, {"params", read}},
                        Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "ping"}}}));
  auto batch = mcp.wait_for([](const Json& line) { return line.is_array(); }, 10s);
  ASSERT_TRUE(batch) << "the batch of the protocol version agreed before is answered";
  ASSERT_EQ(batch->size(), 2u) << *batch;
  const Json& call = (*batch)[0]["id"] == 4 ? (*batch)[0] : (*batch)[1];
  auto answer = parse_json(text_of(call));
  ASSERT_TRUE(answer) << call;
  EXPECT_TRUE((*answer)["caller"].get<std::string>().starts_with("tester 1.0")) << "the agent's name is kept";
  EXPECT_TRUE(mcp.wait_for(is_list_changed, 10s)) << "the agent is told that the list changed";

  // By now the relayed one has seen q7 as well; it answers through the relay and stays there.
  auto relayed_read = relayed.ask(4, "tools/call", read);
  ASSERT_TRUE(relayed_read);
  EXPECT_TRUE(parse_json(text_of(*relayed_read)).has_value()) << text_of(*relayed_read);
  EXPECT_EQ(count_same_file(q7.pid(), relayed.pid(), 0), 0) << "Q7_MCP_RELAY=1 was handed over";
  for (auto* agent : {&mcp, &relayed}) {
    agent->close_input();
    EXPECT_EQ(agent->wait_exit(), 0);
  }
}

// An endpoint that does not take sessions, found through endpoint.json: the session is relayed to it.
class McpOutsideRelayed : public McpLive {
 protected:
  McpOutsideRelayed() {
    outside_ = true;
    serve_sessions_ = false;
  }
};

// A q7 that takes sessions comes up while a relayed call waits: the session goes over only once that call is
// answered, and every request, before, during and after, is answered once.
TEST_F(McpOutsideRelayed, RequestsUnderWayWhenATakerComesUpAreAnsweredOnce) {
  McpProcess mcp({{"Q7_CONTROL_DIR", folder_.string()}});
  ASSERT_TRUE(mcp.ask(0, "initialize", Json{{"clientInfo", {{"name", "tester"}, {"version", "1.0"}}}}));
  mcp.send(parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",
                     "params":{"name":"q7_run","arguments":{"action":"slow.wait"}}})"));
  auto held = held_call();
  ASSERT_TRUE(held);
  EndpointChild taker(folder_);  // its endpoint.json replaces this endpoint's
  ASSERT_TRUE(taker.wait_line("ready"));
  const Json read = parse(R"({"name":"q7_run","arguments":{"action":"files.read","args":{"n":1}}})");
  for (int id = 2; id <= 5; ++id) ASSERT_TRUE(mcp.ask(id, "tools/call", read)) << id;
  EXPECT_EQ(count_same_file(taker.pid(), mcp.pid(), 0), 0) << "offered while a call was under way";
  ASSERT_TRUE(reply(*held, true, Json{{"done", true}}));
  ASSERT_TRUE(comes_to_serve(taker.pid(), mcp.pid())) << "not handed once the call was answered";
  for (int id = 6; id <= 9; ++id)
    mcp.send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", read}});
  mcp.close_input();
  EXPECT_EQ(mcp.wait_exit(), 0);
  mcp.wait_output_end();
  std::map<int, int> answered;
  for (const auto& text : mcp.raw_lines()) {
    auto line = parse_json(text);
    ASSERT_TRUE(line) << text;
    if (line->contains("id")) ++answered[(*line)["id"].get<int>()];
    if ((*line)["id"] == 1) {
      EXPECT_NE(text.find("done"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(answered.size(), 10u);
  for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << "request " << id;
}

// q7 runs but no window is ready yet (starting, or every window closed).
class McpBeforeAWindow : public McpLive {
 protected:
  McpBeforeAWindow() { attach_at_start_ = false; }
};

TEST_F(McpBeforeAWindow, ListsAnswerAtOnceAndTheWindowIsAnnounced) {
  McpProcess mcp(env_);
  const auto start = std::chrono::steady_clock::now();
  auto tools = mcp.ask(1, "tools/list");
  auto resources = mcp.ask(2, "resources/list");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(tools && resources);
  RecordProperty("lists_without_a_window_ms", std::to_string(took.count()));
  std::vector<std::string> names;
  for (const auto& tool : (*tools)["result"]["tools"]) names.push_back(tool["name"]);
  // What the core knows: its native actions and the base tools, which say why the rest is missing.
  EXPECT_EQ(names, (std::vector<std::string>{"app_info", "activity_list", "q7_actions", "q7_run", "q7_status"}));
  EXPECT_TRUE(
      (*tools)["result"]["tools"][2]["description"].get<std::string>().starts_with("(q7: no q7 window is ready"))
      << (*tools)["result"]["tools"][2];
  EXPECT_EQ((*resources)["result"]["resources"].size(), 3u) << "the fixed resources only";
  EXPECT_TRUE(seen().empty()) << "nothing waited for a window";

  attach_main();
  auto is_change = [](const Json& line) { return line.value("method", "") == "notifications/tools/list_changed"; };
  ASSERT_TRUE(mcp.wait_for(is_change, 4500ms)) << "the window's tools are announced";
  auto again = mcp.ask(3, "tools/list");
  ASSERT_TRUE(again);
  std::string after;
  for (const auto& tool : (*again)["result"]["tools"]) after += tool["name"].get<std::string>() + " ";
  EXPECT_NE(after.find("files_read shot_take"), std::string::npos) << after;
  auto listed = mcp.ask(4, "resources/list");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["result"]["resources"].size(), 5u);

  // Every list comes whole: a cursor q7 never gave out is refused, not read as the first page.
  int id = 5;
  for (const char* method : {"tools/list", "prompts/list", "resources/list", "resources/templates/list"}) {
    auto paged = mcp.ask(id++, method, parse(R"({"cursor":"bogus"})"));
    ASSERT_TRUE(paged) << method;
    EXPECT_EQ((*paged)["error"]["code"], -32602) << method << " " << *paged;
    auto unpaged = mcp.ask(id++, method, parse(R"({"cursor":null})"));
    ASSERT_TRUE(unpaged) << method;
    EXPECT_TRUE((*unpaged).contains("result")) << method << " " << *unpaged;
  }
}

TEST_F(McpBeforeAWindow, StatusWaitsForAWindowOnceAndSaysNoneIsReady) {
  McpProcess mcp(env_);
  const auto start = std::chrono::steady_clock::now();
  auto status = mcp.ask(1, "tools/call", parse(R"({"name":"q7_status","arguments":{}})"), 40s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status);
  const Json& content = (*status)["result"]["structuredContent"];
  EXPECT_EQ(content["running"], true);
  EXPECT_NE(content.value("snapshot", "").find("no q7 window is ready"), std::string::npos) << content;
  EXPECT_TRUE(content.contains("next")) << content;
  EXPECT_FALSE(content.contains("browserTabs")) << content;
  // The window wait is 10 s: a second window-routed read would have spent it again.
  EXPECT_LT(took, 15s) << "answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms";
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace q7::mcp::test
