// The control server over real loopback connections, with a scripted host behind it.
#include "control/server.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "control/host_internal.h"
#include "control/server_admission_internal.h"
#include "control/tokens.h"
#include "line_client.h"

namespace q7::control {
namespace {

using namespace std::chrono_literals;
using test::LineClient;

// A host whose "slow" action waits `slow_ms` and whose every call reports what it received.
class ScriptedHost final : public ControlHost {
 public:
  // Calls whose coroutine ended before it had an answer. The counters are atomic because calls run
  // on the server's threads while the test reads them.
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
  // Raised as soon as a call arrives, before any waiting, so a test can poll it to know that the
  // host holds the request.
  std::atomic<int> started{0};
  int slow_ms = 400;
  std::mutex mutex;
  // Guarded by `mutex`; written when a call's guard is destroyed.
  std::vector<std::string> done_order;  // actions in the order they finished

  // Echoes the parameters as read, with null for an absent one, together with the caller, so tests
  // can see what dispatch passed on.
  asio::awaitable<RpcResult> list_actions(ControlCaller caller, ListParams params) override {
    Json out = Json::object();
    out["prefix"] = params.prefix ? Json(*params.prefix) : Json(nullptr);
    out["window"] = params.window ? Json(*params.window) : Json(nullptr);
    out["caller"] = write_client_info(caller);
    co_return out;
  }
  asio::awaitable<RpcResult> call_action(ControlCaller caller, CallParams params,
                                         std::chrono::milliseconds limit) override {
    // Tells a finished call from an abandoned one. Its destructor runs both when the coroutine
    // returns and when it is torn down while it waits on the timer; `done` is still false in the
    // second case.
    struct Guard {
      ScriptedHost* host;
      std::string action;
      bool done = false;
      ~Guard() {
        (done ? host->finished : host->cancelled)++;
        std::lock_guard lock(host->mutex);
        if (done) host->done_order.push_back(action);
      }
    } guard{this, params.action};
    ++started;
    if (params.action == "slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(slow_ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (params.action == "fail") {
      // An error is an answer too, so the call counts as finished.
      guard.done = true;
      co_return std::unexpected(RpcError{-32099, "window said no", Json{{"why", 1}}});
    }
    guard.done = true;
    Json out = Json::object();
    out["action"] = params.action;
    out["args"] = params.args;
    // Echoes the limit the server worked out, which tests could not observe otherwise.
    out["limitMs"] = limit.count();
    out["caller"] = write_client_info(caller);
    co_return out;
  }
  std::string actions_version_text() override { return "1:2:3"; }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // Builds a fresh host, token map and server. Tests with limits of their own call it again after
  // SetUp, so clients have to be created after that call to reach the new server.
  void start(ServerLimits limits) {
    // The old listener goes before the host and the tokens it was given are replaced.
    listener_.reset();
    host_ = std::make_shared<ScriptedHost>();
    tokens_ = std::make_shared<TokenMap>();
    // Two kinds of caller: this token belongs to a terminal in window "main", the next one to
    // agents outside, with no window.
    tokens_->register_token(kTerminalToken, {"main", std::nullopt, false});
    tokens_->register_token(kOutsideToken, {std::nullopt, std::nullopt, true});
    auto listener = listen_control(host_, tokens_, limits);
    ASSERT_TRUE(listener) << listener.error();
    listener_ = std::move(*listener);
  }
  // Opens a connection and says hello with the terminal token. The check is an EXPECT because the
  // ASSERT macros return without a value, which a function returning a client does not allow.
  LineClient admitted() {
    LineClient client(listener_->port());
    EXPECT_EQ(client.ask(R"({"id":0,"method":"hello","params":{"token":"0123456789abcdef0123456789abcdef"}})")["id"],
              0);
    return client;
  }

  static constexpr const char* kTerminalToken = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kOutsideToken = "fedcba9876543210fedcba9876543210";
  std::shared_ptr<ScriptedHost> host_;
  std::shared_ptr<TokenMap> tokens_;
  // Declared last and so destroyed first, while the fixture still holds the host and the tokens.
  std::unique_ptr<ControlListener> listener_;
};

TEST_F(ServerTest, LightMethodsAndRefusalsAnswerInLineOrder) {
  EXPECT_TRUE(listener_->endpoint_text().starts_with("tcp:127.0.0.1:"));
  LineClient c(listener_->port());
  ASSERT_TRUE(c.connected());
  // An id nested 20000 arrays deep, which a parser that recurses without a limit could not
  // survive.
  const std::string deep_id = std::string(20000, '[') + std::string(20000, ']');
  // All lines go through one connection in turn. An id that cannot be used is answered as null. A
  // key repeated at the top level makes the whole request invalid, while one repeated inside
  // `params` leaves the id readable, so that error comes under id 8. The length 27 in the NUL case
  // covers 24 bytes of ping, the NUL and the two braces.
  struct Case {
    std::string line;
    const char* answer;
  } cases[] = {
      // A refused hello still opens the connection: the lines after it are read, the caller is not admitted.
      {R"({"id":0,"method":"hello","params":{"token":"ffffffffffffffffffffffffffffffff"}})",
       R"({"error":{"code":-32001,"message":"invalid q7 control token"},"id":0,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      // Hostile lines before any hello: the connection stays usable after each.
      {R"({"id":)" + deep_id + R"(,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":{"x":[1]},"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: `id` must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":true,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: `id` must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"hello","id":7,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: duplicate field `method`"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"params":{"a":1,"a":2},"id":7,"id":8,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: duplicate field `id`"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"ping","params":[{"a":1,"a":2}]})",
       R"({"error":{"code":-32602,"message":"duplicate field `a`"},"id":8,"jsonrpc":"2.0"})"},
      {std::string("{\"id\":1,\"method\":\"ping\"}\0{}", 27),
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      // A byte-order mark is not JSON on the wire.
      {"\xEF\xBB\xBF"
       R"({"id":1,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"actions.list"})",
       R"({"error":{"code":-32001,"message":"send `hello` with a token first"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":"v","method":"actions.version"})",
       R"({"error":{"code":-32001,"message":"send `hello` with a token first"},"id":"v","jsonrpc":"2.0"})"},
      {"[1,2", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"a":1} {"b":2})", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":5})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})"},
      {"42", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":4,"method":"hello","params":{"token":"x","protocolVersion":2}})",
       R"({"error":{"code":-32600,"message":"client speaks control protocol 2, this q7 speaks 1: update q7"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"hello","params":{"token":"ffffffffffffffffffffffffffffffff"}})",
       R"({"error":{"code":-32001,"message":"invalid q7 control token"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"hello","params":{"token":""}})",
       R"({"error":{"code":-32001,"message":"invalid q7 control token"},"id":6,"jsonrpc":"2.0"})"},
      // A string cut inside an emoji (a lone surrogate escape, as JavaScript writes it) is still JSON: answered
      // under its id.
      {R"({"id":10,"method":"hello","params":{"token":"ffffffffffffffffffffffffffffffff","client":"fix the \ud83c"}})",
       R"({"error":{"code":-32001,"message":"invalid q7 control token"},"id":10,"jsonrpc":"2.0"})"},
      {R"({"id":11,"method":"ping","params":{"note":"\udc00 fix"}})", R"({"id":11,"jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& test_case : cases) {
    ASSERT_TRUE(c.send_line(test_case.line));
    // One answer is read for each line sent, so a missing or an extra answer would shift the
    // comparisons that follow.
    auto line = c.read_line();
    ASSERT_TRUE(line) << test_case.line;
    EXPECT_EQ(*line, test_case.answer) << test_case.line;
  }
  // Blank lines get no answer: the next answer is the ping's.
  c.send(" \t\n\n");
  EXPECT_EQ(c.ask(R"({"id":9,"method":"ping"})")["id"], 9);
}

// A web page can have a browser send bytes to the endpoint only after an HTTP request's head: a connection that
// does not open with `hello` is closed unanswered, and nothing after its first line is read as a request.
TEST_F(ServerTest, AConnectionThatDoesNotOpenWithHelloIsClosedUnanswered) {
  // A valid hello and a call behind it: if the server read on after a bad first line, these would
  // be admitted and run.
  const std::string body = R"({"id":1,"method":"hello","params":{"token":")" + std::string(kOutsideToken) +
                           R"("}})"
                           "\n"
                           R"({"id":2,"method":"actions.call","params":{"action":"terminal.run"}})"
                           "\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener_->port()) +
                           "\r\nOrigin: http://127.0.0.1:8000\r\nContent-Type: text/plain;charset=UTF-8\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  // Besides HTTP heads, the list holds JSON lines that are not a proper first hello: a ping,
  // broken JSON, a listing, and a hello with its id given twice.
  const std::string first_lines[] = {
      post,
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + body,
      "Content-Type: text/plain\r\n" + body,
      "POST / HTTP/1.1",  // no line end yet: judged by its first byte
      R"({"id":1,"method":"ping"})"
      "\n" +
          body,
      "[1,2\n" + body,
      R"({"id":1,"method":"actions.list"})"
      "\n" +
          body,
      R"({"id":1,"method":"hello","id":2})"
      "\n" +
          body,
  };
  // Each opening gets its own connection, since the server closes it.
  for (const auto& sent : first_lines) {
    LineClient c(listener_->port());
    ASSERT_TRUE(c.send(sent));
    EXPECT_TRUE(c.at_eof()) << sent;
    // The end of the stream alone is not enough: no error text may have been sent before it
    // either.
    EXPECT_EQ(c.unread(), "") << sent;
  }
  // Checked after all the openings, as one host serves every connection of the test.
  EXPECT_EQ(host_->started, 0) << "a request after a first line that is not hello ran";
  // Blank lines before it aside, a hello first opens the connection as ever.
  LineClient c(listener_->port());
  ASSERT_TRUE(c.send(" \r\n\n"));
  c.send(body);
  // The same body that had no effect above now gives two answers, first the hello's and then the
  // call's.
  EXPECT_TRUE(c.read_json().contains("result"));
  EXPECT_EQ(c.read_json()["result"]["action"], "terminal.run");
}

// Follows one connection through failed and successful hellos. A failed one changes nothing, while
// each successful one replaces the caller's identity, here from external to terminal.
TEST_F(ServerTest, HelloAdmitsAndDescribesTheCaller) {
  LineClient c(listener_->port());
  Json bad = c.ask(R"({"id":1,"method":"hello","params":{"token":null}})");
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with("bad hello: ")) << bad;
  EXPECT_TRUE(c.ask(R"({"id":2,"method":"hello"})")["error"]["message"].get<std::string>().starts_with("bad hello: "));
  EXPECT_EQ(
      c.ask(
          R"({"id":2,"method":"hello","params":{"token":"fedcba9876543210fedcba9876543210","token":"x"}})")["error"]
                                                                                                           ["message"],
      "bad hello: duplicate field `token`");

  // Blanks around the token are trimmed before it is looked up.
  Json hello = c.ask(
      R"({"id":3,"method":"hello","params":{"token":"  fedcba9876543210fedcba9876543210 ","client":"claude-code","protocolVersion":1}})");
  EXPECT_EQ(
      to_compact(hello["result"]),
      R"({"caller":{"client":"claude-code","kind":"external"},"protocolVersion":1,"server":"q7","version":"1.1.3"})");
  // A later failed hello keeps the first identity.
  EXPECT_EQ(c.ask(R"({"id":4,"method":"hello","params":{"token":"nope"}})")["error"]["code"], -32001);
  // The listing echoes the caller, which shows that the connection is still the external one.
  Json listed = c.ask(R"({"id":5,"method":"actions.list"})");
  EXPECT_EQ(listed["result"]["caller"]["kind"], "external");

  std::string long_client(100, 'c');
  // Params as an array, in the order token, client, role, protocol version. The blank client is
  // left out, a null version is accepted, and the role of 50 characters is cut to 40.
  Json terminal = c.ask(R"({"id":6,"method":"hello","params":["0123456789abcdef0123456789abcdef","   ",")" +
                        std::string(50, 'r') + R"(",null]})");
  EXPECT_EQ(to_compact(terminal["result"]["caller"]),
            R"({"kind":"terminal","role":")" + std::string(40, 'r') + R"(","window":"main"})");
  // A client name of 100 characters is cut to 80, not refused.
  Json cut = c.ask(R"({"id":7,"method":"hello","params":{"token":"0123456789abcdef0123456789abcdef","client":")" +
                   long_client + R"("}})");
  EXPECT_EQ(cut["result"]["caller"]["client"], std::string(80, 'c'));
  EXPECT_EQ(c.ask(R"({"id":8,"method":"actions.version"})")["result"]["version"], "1:2:3");
}

// Before a client found through endpoint.json sends its token, the server shows it holds the published one; the
// answer admits nobody.
TEST_F(ServerTest, AChallengeIsAnsweredWithTheProofOfThePublishedTokenAndAdmitsNobody) {
  LineClient c(listener_->port());
  // A hello with a challenge instead of a token gets proofs back rather than a caller.
  Json proved = c.ask(R"({"id":1,"method":"hello","params":{"challenge":"abc","client":"q7-cli"}})");
  ASSERT_TRUE(proved.contains("result")) << proved;
  EXPECT_EQ(proved["result"]["proofs"], Json::array({endpoint_proof(kOutsideToken, "abc")}))
      << "the terminal's token is not the published one";
  // The proof depends on the challenge, so an answer to one cannot be used for another.
  EXPECT_NE(endpoint_proof(kOutsideToken, "abc"), endpoint_proof(kOutsideToken, "abd"));
  // The challenge opened the connection without admitting it, so a listing is still refused.
  EXPECT_EQ(c.ask(R"({"id":2,"method":"actions.list"})")["error"]["code"], -32001);
  // An empty challenge and one of 129 characters are both invalid params.
  EXPECT_EQ(c.ask(R"({"id":3,"method":"hello","params":{"challenge":""}})")["error"]["code"], -32602);
  EXPECT_EQ(
      c.ask(R"({"id":4,"method":"hello","params":{"challenge":")" + std::string(129, 'x') + R"("}})")["error"]["code"],
      -32602);
  // The same connection can still be admitted afterwards with the token itself.
  Json hello = c.ask(R"({"id":5,"method":"hello","params":{"token":")" + std::string(kOutsideToken) + R"("}})");
  EXPECT_EQ(hello["result"]["caller"]["kind"], "external") << hello;
}

TEST_F(ServerTest, DispatchReadsParamsAndPassesHostAnswers) {
  LineClient c = admitted();
  struct Case {
    std::string line;
    // Three forms: "code=" checks only the code, "prefix=" checks code -32602 and how the message
    // starts, and anything else is the whole error. The first two leave out the wording of details
    // after the prefix.
    std::string expect;  // compact error, or a member check "result.<key>=<json>"
  } cases[] = {
      {R"({"id":1,"method":" actions.call"})", R"({"code":-32601,"message":"Method not found:  actions.call"})"},
      {R"({"id":2,"method":"actions.list","params":{"prefix":5}})", "code=-32602"},
      {R"({"id":3,"method":"actions.call"})", "prefix=bad actions.call: "},
      {R"({"id":4,"method":"actions.call","params":{"action":"  "}})",
       R"({"code":-32602,"message":"`action` is required"})"},
      {R"({"id":5,"method":"actions.call","params":{"action":"x","args":[1]}})",
       R"({"code":-32602,"message":"`args` must be an object"})"},
      {R"({"id":6,"method":"actions.call","params":{"action":"x","window":"a","window":"b"}})",
       "prefix=bad actions.call: duplicate field `window`"},
      {R"({"id":7,"method":"actions.call","params":{"action":"x","timeoutMs":-1}})", "prefix=bad actions.call: "},
      {R"({"id":8,"method":"actions.call","params":{"action":"x","timeoutMs":1.5}})", "prefix=bad actions.call: "},
      {R"({"id":9,"method":"actions.call","params":{"action":"fail"}})",
       R"({"code":-32099,"data":{"why":1},"message":"window said no"})"},
  };
  for (const auto& test_case : cases) {
    Json answer = c.ask(test_case.line);
    ASSERT_TRUE(answer.contains("error")) << test_case.line << " -> " << answer;
    std::string error = to_compact(answer["error"]);
    if (test_case.expect.starts_with("code=")) {
      // `substr(5)` drops "code=", which leaves the number, here -32602.
      EXPECT_EQ(answer["error"]["code"], std::stoi(test_case.expect.substr(5)));
      // The listing's parameter error must not carry the label of the call method.
      EXPECT_FALSE(answer["error"]["message"].get<std::string>().starts_with("bad actions.call")) << error;
    } else if (test_case.expect.starts_with("prefix=")) {
      EXPECT_EQ(answer["error"]["code"], -32602);
      EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(test_case.expect.substr(7))) << error;
    } else {
      EXPECT_EQ(error, test_case.expect) << test_case.line;
    }
  }
  // Null params count as none given.
  Json listed = c.ask(R"({"id":10,"method":"actions.list","params":null})");
  EXPECT_EQ(listed["result"]["prefix"], nullptr);
  // Params as an array, with the action first, the args second and the time limit fourth. The
  // action keeps its blanks, null args become an empty object, a limit of 0 is raised to 1 ms, and
  // the unknown member beside `params` is ignored.
  Json call = c.ask(R"({"id":11,"method":"actions.call","params":[" app.info ",null,null,0],"extra":1})");
  EXPECT_EQ(call["result"]["action"], " app.info ");
  EXPECT_EQ(call["result"]["args"], Json::object());
  EXPECT_EQ(call["result"]["limitMs"], 1);
  Json defaulted =
      c.ask(R"({"id":12,"method":"actions.call","params":{"action":"x","args":{"timeoutMs":200000},"junk":1}})");
  // With no limit of its own, the call gets the action's 200000 ms plus 30000 ms.
  EXPECT_EQ(defaulted["result"]["limitMs"], 230000);
  // The args of the array form reach the host as sent; a wrong length is still refused.
  Json array_form = c.ask(R"({"id":13,"method":"actions.call","params":["x",{"timeoutMs":200000,"a":[1]},null,null]})");
  EXPECT_EQ(array_form["result"]["args"], Json::parse(R"({"timeoutMs":200000,"a":[1]})"));
  EXPECT_EQ(array_form["result"]["limitMs"], 230000);
  // Five elements are one too many for the four parameters.
  Json too_long = c.ask(R"({"id":14,"method":"actions.call","params":["x",{"a":1},null,null,null]})");
  EXPECT_TRUE(too_long["error"]["message"].get<std::string>().starts_with("bad actions.call: ")) << too_long;
}

// The caller's own value wins and is held between 1 and 900000 ms. Without one, the limit is the
// action's `timeoutMs` plus 30000, held between 150000 and 900000: 60000 gives 90000 and is raised
// to 150000, 880000 gives 910000 and is cut to 900000. A value that is text, zero or negative, or
// args that are no object, gives 150000. The fraction of 200000.7 is dropped.
TEST(CallTimeLimit, FollowsTheCallersValueOrTheActionsOwn) {
  struct Case {
    std::optional<uint64_t> given;
    const char* args;
    long long ms;
  } cases[] = {
      {0, "{}", 1},
      {5000000, "{}", 900000},
      {std::nullopt, R"({"timeoutMs":60000})", 150000},
      {std::nullopt, R"({"timeoutMs":200000})", 230000},
      {std::nullopt, R"({"timeoutMs":880000})", 900000},
      {std::nullopt, R"({"timeoutMs":"200000"})", 150000},
      {std::nullopt, R"({"timeoutMs":-5})", 150000},
      {std::nullopt, R"({"timeoutMs":0})", 150000},
      {std::nullopt, R"({"timeoutMs":200000.7})", 230000},
      {std::nullopt, "[]", 150000},
      {42, R"({"timeoutMs":200000})", 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_time_limit(c.given, Json::parse(c.args)).count(), c.ms) << c.args;
  }
}

// A client that sends a long burst before reading anything: every light request is answered in line order and
// byte for byte, through reads that cut lines apart and writes that find the socket's buffers full.
TEST_F(ServerTest, ABurstOfLightRequestsIsAnsweredInOrderByteForByte) {
  LineClient c = admitted();
  // A small receive buffer, with nothing being read yet, makes the answers back up at the server.
  c.set_receive_buffer(4096);
  std::string burst;
  std::vector<std::string> answers;
  // Ids rotate through three forms, so 0, 1 and 2 become 0, "s-1" and -2, and each must come back
  // exactly as written. Every thousandth request, from 999 on, asks for the version, so the order
  // is checked across two methods.
  for (int i = 0; i < 150000; ++i) {
    std::string id = i % 3 == 0   ? std::to_string(i)
                     : i % 3 == 1 ? "\"s-" + std::to_string(i) + "\""
                                  : std::to_string(-i);
    if (i % 1000 == 999) {
      burst += R"({"id":)" + id +
               R"(,"method":"actions.version"})"
               "\n";
      answers.push_back(R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"version":"1:2:3"}})");
    } else {
      burst += R"({"id":)" + id +
               R"(,"jsonrpc":"2.0","method":"ping","params":null})"
               "\n";
      answers.push_back(R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})");
    }
  }
  ASSERT_TRUE(c.send(burst));
  // Widened to 4 MiB before reading starts, so that the waiting answers drain quickly.
  c.set_receive_buffer(4 << 20);
  for (const auto& answer : answers) {
    auto line = c.read_line(std::chrono::seconds(10));
    ASSERT_TRUE(line) << "no answer where " << answer << " was due";
    // An ASSERT, because one lost answer would make all the later comparisons fail as well.
    ASSERT_EQ(*line, answer);
  }
}

TEST_F(ServerTest, SlowCallDoesNotHoldUpLaterRequests) {
  LineClient c = admitted();
  c.send_line(R"({"id":1,"method":"actions.call","params":{"action":"slow"}})");
  c.send_line(R"({"id":2,"method":"ping"})");
  c.send_line(R"({"id":3,"method":"actions.list"})");
  // The ids in the order of arrival: the ping and the listing overtake the call, which waits 400
  // ms in the host.
  std::vector<Json> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(c.read_json()["id"]);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 3);
  EXPECT_EQ(ids[2], 1);
}

TEST_F(ServerTest, EndOfInputAbandonsPendingRequestsButAnswersTheLastPing) {
  LineClient c = admitted();
  c.send_line(R"({"id":1,"method":"actions.call","params":{"action":"slow"}})");
  c.send(R"({"id":2,"method":"ping"})");  // no line end
  // Closes only the sending side. The server sees the end of input, takes the unfinished line as
  // complete, and its answer can still be read.
  c.shutdown_send();
  EXPECT_EQ(c.read_json()["id"], 2);
  EXPECT_TRUE(c.at_eof());
  // The call is dropped on the server's side, possibly after the client has seen the end, so this
  // waits up to a second for it.
  for (int i = 0; i < 100 && host_->cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host_->cancelled, 1);
  // The abandoned call must not run on to its end in the host.
  EXPECT_EQ(host_->finished, 0);
}

TEST_F(ServerTest, OversizedLineIsRefusedAndTheConnectionCloses) {
  LineClient c = admitted();
  c.send_line(R"({"id":1,"method":"ping"})");
  // 17 MiB without a line end: the refusal has to come while the line is still being read.
  std::string big(17u * 1024 * 1024, 'x');
  c.send(big);  // the server may close before it has read everything
  // The request before the oversized line still gets its answer, and gets it first.
  EXPECT_EQ(c.read_json()["id"], 1);
  EXPECT_EQ(to_compact(c.read_json()),
            R"({"error":{"code":-32600,"message":"request too large"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_TRUE(c.at_eof());
}

TEST_F(ServerTest, LongLineBeforeHelloHitsTheSmallerCap) {
  LineClient c(listener_->port());
  // Blanks only, so the first byte does not give the line away as something other than a hello.
  // 100 KiB is already too much here, while admitted clients send requests of 200 KiB in the
  // budget test.
  c.send(std::string(100 * 1024, ' '));
  EXPECT_EQ(c.read_json()["error"]["message"], "request too large");
  EXPECT_TRUE(c.at_eof());
}

TEST_F(ServerTest, RevokedTokenIsRefusedUntilANewHello) {
  LineClient c = admitted();
  // Revoking works on open connections because the token is looked up again for a request, not
  // just at hello.
  tokens_->clear();
  EXPECT_EQ(c.ask(R"({"id":1,"method":"actions.list"})")["error"]["message"], "this connection's token was revoked");
  // A ping needs no token, so it is answered even now.
  EXPECT_EQ(c.ask(R"({"id":2,"method":"ping"})")["result"], Json::object());
  // The connection stays open after the revocation, and a hello with another registered token
  // admits it again.
  tokens_->register_token(kOutsideToken, {std::nullopt, std::nullopt, true});
  c.ask(R"({"id":3,"method":"hello","params":{"token":"fedcba9876543210fedcba9876543210"}})");
  EXPECT_TRUE(c.ask(R"({"id":4,"method":"actions.list"})").contains("result"));
}

TEST_F(ServerTest, StoppingTheListenerKeepsOpenConnections) {
  LineClient c = admitted();
  // Read before the reset, since the listener is gone afterwards.
  uint16_t port = listener_->port();
  listener_.reset();
  EXPECT_EQ(c.ask(R"({"id":1,"method":"ping"})")["id"], 1);
  std::this_thread::sleep_for(50ms);
  LineClient late(port);
  EXPECT_FALSE(late.connected() && late.ask(R"({"id":1,"method":"ping"})").contains("result"));
}

TEST_F(ServerTest, CapsRefuseWithClearErrors) {
  ServerLimits limits;
  limits.max_connections = 2;
  // One request at a time on a connection, so that a single slow call is enough to reach the cap.
  limits.max_in_flight = 1;
  start(limits);
  LineClient a = admitted();
  LineClient b = admitted();
  // Admitted clients hold every slot: the next one is refused.
  LineClient c(listener_->port());
  // The client has sent nothing: the refusal comes on connecting and does not wait for a hello.
  Json refused = c.read_json();
  EXPECT_EQ(refused["error"]["message"], "too many control connections (limit 2); close some and try again");
  EXPECT_TRUE(c.at_eof());

  a.send_line(R"({"id":1,"method":"actions.call","params":{"action":"slow"}})");
  // Answered at once, ahead of the slow call, which is not disturbed and still gets its own answer
  // below.
  Json busy = a.ask(R"({"id":2,"method":"actions.call","params":{"action":"x"}})");
  EXPECT_EQ(busy["id"], 2);
  EXPECT_TRUE(busy["error"]["message"].get<std::string>().starts_with("too many requests in flight")) << busy;
  EXPECT_EQ(a.read_json()["id"], 1);
}

TEST_F(ServerTest, ConnectionsWithoutHelloGiveWayToNewOnes) {
  ServerLimits limits;
  limits.max_connections = 4;  // a quarter: one slot for connections without hello
  start(limits);
  LineClient silent(listener_->port());
  ASSERT_TRUE(silent.connected());
  const char* refused_hello = R"({"id":1,"method":"hello","params":{"token":"nope"}})";
  // A refused hello leaves the connection unadmitted, so it keeps counting as one without hello.
  // Its answer also shows that the server has taken the connection before the next one arrives.
  EXPECT_EQ(silent.ask(refused_hello)["id"], 1);
  // The next connection takes the slot of the oldest one without hello, which is told and closed.
  LineClient a = admitted();
  Json evicted = silent.read_json();
  EXPECT_EQ(evicted["error"]["code"], -32001) << evicted;
  EXPECT_TRUE(evicted["error"]["message"].get<std::string>().starts_with("too many connections without `hello`"));
  EXPECT_TRUE(silent.at_eof());

  // Admitted clients find a slot while silent ones keep coming; only admitted ones fill the server.
  LineClient b = admitted();
  // Three are admitted now, so the silent connection below takes the fourth and last slot, and `d`
  // can only get in by pushing it out.
  LineClient c = admitted();
  LineClient late_silent(listener_->port());
  EXPECT_EQ(late_silent.ask(refused_hello)["id"], 1);
  LineClient d = admitted();
  EXPECT_EQ(late_silent.read_json()["error"]["code"], -32001);
  EXPECT_TRUE(late_silent.at_eof());
  for (auto* client : {&a, &b, &c, &d}) EXPECT_EQ(client->ask(R"({"id":5,"method":"actions.version"})")["id"], 5);
  // All four slots belong to admitted clients, and none of those gives way.
  LineClient refused(listener_->port());
  EXPECT_EQ(refused.read_json()["error"]["message"],
            "too many control connections (limit 4); close some and try again");
}

TEST_F(ServerTest, TheHelloDeadlineCountsFromTheAcceptNotTheLastByte) {
  ServerLimits limits;
  limits.hello_deadline = 300ms;
  start(limits);
  LineClient trickling(listener_->port());
  std::optional<std::string> told;
  // Bounded at 200 rounds of about 20 ms, roughly 4 s, so the test ends even if the deadline never
  // comes.
  for (int i = 0; i < 200 && !told; ++i) {  // a blank byte every 20 ms, as long as the server reads them
    trickling.send(" ");
    // The short read also paces the loop; a reply ends it.
    told = trickling.read_line(20ms);
  }
  ASSERT_TRUE(told);
  EXPECT_EQ(*told,
            R"({"error":{"code":-32001,"message":"no `hello` within 300 ms of connecting: closing the connection"},)"
            R"("id":null,"jsonrpc":"2.0"})");
  EXPECT_TRUE(trickling.at_eof());
  // An admitted connection is not bound by it.
  LineClient a = admitted();
  // Longer than the 300 ms deadline, which hello has lifted for this connection.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(a.ask(R"({"id":1,"method":"actions.version"})")["id"], 1);
}

TEST_F(ServerTest, LargeRequestsWaitForRoomInTheBudget) {
  ServerLimits limits;
  // Room for one request of about 200 KiB but not for two, which would need some 400 KiB.
  limits.request_budget_bytes = 256 * 1024;
  start(limits);
  auto call = [](int id, const char* action) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"actions.call","params":{"action":")" + action +
           R"(","args":{"content":")" + std::string(200 * 1024, 'a') + R"("}}})";
  };
  LineClient a = admitted();
  LineClient b = admitted();
  a.send_line(call(1, "slow"));
  // The first request must be with the host, and so hold its share, before the second one is sent.
  for (int i = 0; i < 500 && host_->started == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(host_->started, 1);
  // The slow request holds most of the budget: the second large one is read only once the first is answered.
  b.send_line(call(2, "x"));
  Json second = b.read_json();
  EXPECT_EQ(second["result"]["args"]["content"].get_ref<const std::string&>().size(), 200u * 1024) << second["id"];
  EXPECT_EQ(a.read_json()["id"], 1);
  {
    std::lock_guard lock(host_->mutex);
    // The order shows that the second call ran only after the slow one was done, although its
    // answer is read first here.
    EXPECT_EQ(host_->done_order, (std::vector<std::string>{"slow", "x"}));
  }
  // Small requests never wait for the budget.
  a.send_line(call(3, "slow"));
  // The third call to start, after the slow one and "x"; from here on the budget is mostly taken
  // again.
  for (int i = 0; i < 500 && host_->started < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(b.ask(R"({"id":4,"method":"actions.call","params":{"action":"small"}})")["result"]["action"], "small");
  EXPECT_EQ(a.read_json()["id"], 3);
}

// The budget's rules, driven directly: within the limit a share grows; past it, the oldest line being read goes
// ahead only while no request read whole holds any of it; giving bytes back wakes those refused.
TEST(RequestBudget, GrowsWithinTheLimitAndLetsTheOldestLineAhead) {
  auto budget = std::make_shared<RequestBudget>(100);
  int woken = 0;
  auto a = budget->open([&] { ++woken; });
  auto b = budget->open([&] { ++woken; });
  // The number is the share's new total, not an amount to add.
  EXPECT_TRUE(budget->grow(a, 60));
  EXPECT_TRUE(budget->grow(b, 40));
  // 60 + 50 would be 110, so the request is refused and the share stays at 40.
  EXPECT_FALSE(budget->grow(b, 50));  // over the limit, and not the oldest line
  EXPECT_TRUE(budget->grow(a, 90));   // the oldest line being read: only lines hold the budget
  // 90 + 40: the oldest line may go past the limit of 100, since otherwise lines that are all half
  // read could block one another for good.
  EXPECT_EQ(budget->in_flight(), 130u);
  budget->read_whole(a);
  EXPECT_EQ(woken, 1);                // b may be the oldest line now
  EXPECT_FALSE(budget->grow(b, 50));  // but a whole request holds bytes: b waits for its answer
  a.reset();
  // Dropping the share gives back its 90 bytes and wakes `b`, which had been refused again.
  EXPECT_EQ(woken, 2);
  // Exactly the limit still fits.
  EXPECT_TRUE(budget->grow(b, 100));
  EXPECT_EQ(b.bytes(), 100u);
  b.reset();
  EXPECT_EQ(budget->in_flight(), 0u);
}

TEST(ConnectionSlots, WaitingConnectionsHoldAQuarterAndTheOldestGivesWay) {
  ConnectionSlots slots(8);
  std::vector<int> evicted;
  // Takes a slot for a connection numbered `n`; the callback notes that number when the connection
  // has to give way.
  auto take = [&](int n) { return slots.take([&evicted, n] { evicted.push_back(n); }); };
  auto s1 = take(1);
  auto s2 = take(2);
  ASSERT_TRUE(take(3));  // a quarter already wait: 1 gives way
  EXPECT_EQ(evicted, (std::vector<int>{1}));
  // A connection that gave way cannot be admitted late.
  EXPECT_FALSE(slots.admit(*s1));
  EXPECT_TRUE(slots.admit(*s2));
  // Each newcomer waits only until it is admitted. Number 3 and the newcomer make two waiting,
  // which is the quarter of 8, so nobody gives way in this loop.
  for (int n = 4; n < 10; ++n) ASSERT_TRUE(slots.admit(*take(n))) << n;
  // 7 admitted, 3 waiting: full, so the newcomer takes 3's slot; with 8 admitted none is left.
  auto s10 = take(10);
  EXPECT_EQ(evicted, (std::vector<int>{1, 3}));
  ASSERT_TRUE(slots.admit(*s10));
  // Nobody is waiting, so there is no connection to push out and the newcomer gets no slot.
  EXPECT_FALSE(take(11));
  // Giving back one admitted slot makes room for exactly one more.
  slots.release(*s2);
  EXPECT_TRUE(take(12));
}

}  // namespace
}  // namespace q7::control
