// One agent call cannot end the real q7-desktop: an answer's summary is cut inside an emoji never again, and a
// message from the page that the core cannot read is answered with an error and logged. The reproductions as an
// agent makes them (`q7 run`), a table of hostile strings through the summaries of the actions that repeat what
// they were given, and the page's channel posted to directly with what no reader takes.
#include <filesystem>
#include <string>
#include <vector>

#include "agent_desktop_fixture.h"
#include "line_client.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

class SummariesDesktopE2E : public test::AgentDesktopTest {
 protected:
  // The desktop is still there and its interface answers.
  void expect_alive(const std::string& after) {
    EXPECT_FALSE(app_->wait_exit(0ms).has_value()) << "the desktop ended after " << after << app_->stderr_text();
    EXPECT_TRUE(answers()) << "the interface does not answer after " << after;
  }
};

// The two calls that ended the desktop: a key of ten letters and 200 emoji (its summary "read setting key…" was
// cut between the halves of an emoji; such a key is now refused as unknown, its text whole), and a file written
// under folders with emoji names.
TEST_F(SummariesDesktopE2E, TheReproductionsAreAnsweredAndTheDesktopStays) {
  const std::string key = std::string(10, 'x') + repeat(kGrin, 200);
  auto read = q7({"run", "settings.get", "key=" + key});
  EXPECT_EQ(read.code, 2) << read.out << read.err;
  EXPECT_NE(read.err.find("unknown setting `" + key + "`"), std::string::npos) << read.err;
  expect_alive("settings.get");

  const std::string folder = repeat(kGrin, 60) + "/" + repeat("\xF0\x9F\x8C\x88", 60);  // 😀… / 🌈…
  auto wrote =
      q7({"run", "files.write", "root=" + project_.string(), "path=" + folder + "/notes.txt", "content=written"});
  EXPECT_EQ(wrote.code, 0) << wrote.out << wrote.err;
  EXPECT_EQ(test::read_text(project_ / folder / "notes.txt"), "written");
  expect_alive("files.write");
}

// Hostile strings through every summary that repeats an agent's string (and the failure summary that names an
// unknown action): each call is answered, and the desktop answers after each.
TEST_F(SummariesDesktopE2E, HostileStringsInEverySummaryLeaveTheDesktopStanding) {
  control::test::LineClient agent(static_cast<uint16_t>(port_));
  ASSERT_TRUE(agent.connected());
  auto hello = agent.ask(json{{"id", 0}, {"method", "hello"}, {"params", {{"token", token_}}}}.dump());
  ASSERT_TRUE(hello.contains("result")) << hello.dump();
  // JSON text of each string: some are escapes no UTF-8 text can hold (a lone surrogate).
  const std::vector<std::pair<std::string, std::string>> strings = {
      {"emoji at the cut", json(std::string(10, 'x') + repeat(kGrin, 200)).dump()},
      {"emoji one unit on", json(std::string(11, 'x') + repeat(kGrin, 200)).dump()},
      {"lone high surrogate", "\"fix the \\ud83c\""},
      {"lone low surrogate", "\"\\udc00" + std::string(300, 'y') + "\""},
      {"combining marks", json("e" + repeat("\xCC\x81", 400)).dump()},
      {"right to left", json("\xE2\x80\xAE" + repeat("\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA ", 80)).dump()},
      {"joined emoji",
       json(repeat("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 40)).dump()},
      {"NUL", "\"a\\u0000b\""},
      {"very long", json(std::string(200000, 'z') + kGrin).dump()},
  };
  // The actions whose summaries repeat a string argument, and the argument.
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"settings.get", "key"},    {"files.read", "path"},  {"files.list", "path"},
      {"files.open", "path"},     {"terminal.read", "id"}, {"terminal.kill", "id"},
      {"bookmarks.remove", "id"}, {"pulls.get", "key"},    {"git.status", "repo"},
  };
  int id = 1;
  for (const auto& [label, text] : strings) {
    std::vector<std::string> calls;
    for (const auto& [action, member] : actions) {
      calls.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                      R"(,"method":"actions.call","params":{"action":")" + action + R"(","args":{"root":)" +
                      json(project_.string()).dump() + ",\"" + member + "\":" + text + "}}}");
    }
    // The unknown action's own name goes into its failure's summary.
    calls.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                    R"(,"method":"actions.call","params":{"action":)" + text + R"(,"args":{}}})");
    for (const auto& line : calls) {
      auto answer = agent.ask(line, 60s);
      EXPECT_TRUE(answer.is_object() && (answer.contains("result") || answer.contains("error")))
          << label << ": " << line.substr(0, 120) << " → " << answer.dump().substr(0, 300);
    }
    expect_alive(label);
  }
}

// Messages on the interface page's channel that no reader takes (posted past the bridge, as a script in the page
// could): each is answered with an error, and the desktop goes on.
TEST_F(SummariesDesktopE2E, UnreadableMessagesOnThePageChannelAreAnsweredWithAnError) {
  const std::vector<std::string> posted = {
      R"('{"cmd":"platform_caps","args":{"s":"\ud83d"}}')",  // a lone surrogate's escape
      R"('not json')",
      R"('[1,2]')",
      R"(42)",
      R"('{"cmd":5,"token":[]}')",
      R"('{"cmd":"plugin:event|emit","args":"not an object"}')",
      R"('{"cmd":"platform_caps","token":{"a":1},"args":7}')",
  };
  for (const auto& message : posted) {
    auto answer = app_->eval("try { const v = await window.webkit.messageHandlers.q7.postMessage(" + message +
                             "); return 'answered ' + v; } catch (e) { return 'refused ' + (e?.message ?? e); }");
    ASSERT_TRUE(answer) << message;
    EXPECT_TRUE(answer->value("ok", std::string()).starts_with("refused ")) << message << " → " << answer->dump();
    expect_alive(message);
  }
  EXPECT_NE(app_->stderr_text().find("cannot be read"), std::string::npos) << "no line for the unreadable ones";
  // The bridge itself sends such text as U+FFFD: a command whose arguments hold half an emoji is answered.
  auto bridged = app_->eval("return await window.__q7.invoke('platform_caps', { s: 'x\\ud83d' }) !== undefined;");
  ASSERT_TRUE(bridged);
  EXPECT_EQ(bridged->value("ok", json()), true) << bridged->dump();
  // A shell operation given arguments of a shape it does not expect is answered too.
  auto emitted = app_->eval(
      "try { await window.__q7.invoke('plugin:event|emit', 'not an object'); return 'answered'; }"
      " catch (e) { return 'refused ' + e; }");
  ASSERT_TRUE(emitted);
  EXPECT_TRUE(emitted->value("ok", std::string()).size() > 0) << emitted->dump();
  expect_alive("an event emitted with arguments that are no object");
}

}  // namespace
}  // namespace q7
