// The session's kept control connections against a small loopback endpoint that the test can hang up or replace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "mcp/mcp_internal.h"

namespace q7::mcp {
namespace {

using namespace std::chrono_literals;

// Just enough of the control protocol: every `hello` is admitted (its client name noted), the action "revoked"
// is refused as for a revoked token, the action "hold" is answered once released, and every other request is
// answered with the number of the connection that carried it (1, 2, ... in accept order).
class FakeEndpoint {
 public:
  FakeEndpoint() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeEndpoint() {
    release();
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    hang_up();
    for (auto& served : served_) served.join();
  }

  control::ConnectTarget target(std::string token) const {
    return control::ConnectTarget{std::move(token), control::TcpAddress{"127.0.0.1", port_, false}, std::nullopt};
  }
  int accepted() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sockets_.size());
  }
  int open_now() { return open_.load(); }
  std::vector<std::string> clients() {
    std::lock_guard lock(mutex_);
    return clients_;
  }
  int holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  int listings() { return listings_.load(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    held_.notify_all();
  }
  // Closes every connection from this side, as a q7 that quits does.
  void hang_up() {
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int number = 0;
      {
        std::lock_guard lock(mutex_);
        sockets_.push_back(fd);
        number = static_cast<int>(sockets_.size());
      }
      ++open_;
      served_.emplace_back([this, fd, number] { serve(UniqueFd(fd), number); });
    }
  }

  void serve(UniqueFd fd, int number) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        auto request = parse_json(std::string_view(buffer).substr(0, end));
        buffer.erase(0, end + 1);
        if (!request) continue;
        Json answer{{"id", (*request)["id"]}};
        const Json& params = (*request)["params"];
        if ((*request)["method"] == "hello") {
          std::lock_guard lock(mutex_);
          clients_.push_back(params["client"]);
          answer["result"] = Json{{"caller", Json::object()}};
        } else if ((*request)["method"] == "actions.list") {
          ++listings_;
          // Slow enough for calls that come together to find the listing under way.
          std::this_thread::sleep_for(50ms);
          answer["result"] =
              Json{{"actions", Json::array({Json{{"id", "app.info"}, {"tool", true}}, Json{{"id", "hidden.thing"}}})}};
        } else if (params.value("action", "") == "hold") {
          std::unique_lock lock(mutex_);
          ++holding_;
          held_.wait(lock, [&] { return released_; });
          answer["result"] = Json{{"connection", number}};
        } else if (params.value("action", "") == "revoked") {
          answer["error"] = Json{{"code", -32001}, {"message", "this connection's token was revoked"}};
        } else {
          answer["result"] = Json{{"connection", number}};
        }
        std::string line = to_compact(answer) + "\n";
        if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    {
      // Forgotten before the close, so that hang_up never touches a number the system has given out again.
      std::lock_guard lock(mutex_);
      std::erase(sockets_, fd.get());
      sockets_.push_back(-1);
    }
    --open_;
  }

  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::list<std::thread> served_;
  std::mutex mutex_;
  std::vector<int> sockets_;  // open ones by descriptor, closed ones as -1: its size counts the accepted
  std::vector<std::string> clients_;
  std::condition_variable held_;
  int holding_ = 0;
  bool released_ = false;
  std::atomic<int> open_{0};
  std::atomic<int> listings_{0};
};

// A session whose endpoint source answers whatever `target` holds now.
struct Session {
  explicit Session(int out_fd = -1) {
    control::McpOptions options;
    options.connector = [this]() -> std::expected<std::shared_ptr<const control::ConnectTarget>, std::string> {
      std::lock_guard lock(mutex);
      if (!target) return std::unexpected(std::string("q7 is not running"));
      return std::make_shared<const control::ConnectTarget>(*target);  // a new record each time, as a changed one
    };
    state = std::make_shared<ServerState>(std::move(options), nullptr, out_fd);
  }
  void point_at(std::optional<control::ConnectTarget> next) {
    std::lock_guard lock(mutex);
    target = std::move(next);
  }
  // The connection number that answered one call, or the error text.
  std::string call(std::string_view action = "any") {
    auto connection = connect_for_session(*state);
    if (!connection) return connection.error().message;
    auto answer = connection->call_action(action, Json::object());
    return answer ? std::to_string((*answer)["connection"].get<int>()) : answer.error().message;
  }

  std::mutex mutex;
  std::optional<control::ConnectTarget> target;
  std::shared_ptr<ServerState> state;
};

bool eventually(const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(McpConnections, OneConnectionServesCallAfterCall) {
  FakeEndpoint q7;
  Session session;
  session.point_at(q7.target("t1"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(session.call(), "1");
  EXPECT_EQ(q7.accepted(), 1);

  // Calls at once each have a connection of their own; four stay for later, the rest are closed.
  {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 6; ++i) {
      auto connection = connect_for_session(*session.state);
      ASSERT_TRUE(connection) << connection.error().message;
      held.push_back(std::move(*connection));
    }
    EXPECT_EQ(q7.accepted(), 6);
  }
  EXPECT_TRUE(eventually([&] { return q7.open_now() == static_cast<int>(ConnectionPool::kKept); }));
  for (int i = 0; i < 3; ++i) EXPECT_NE(session.call(), "");
  EXPECT_EQ(q7.accepted(), 6);
}

TEST(McpConnections, ADroppedConnectionIsReplacedBeforeTheNextCall) {
  FakeEndpoint q7;
  Session session;
  session.point_at(q7.target("t1"));
  EXPECT_EQ(session.call(), "1");
  q7.hang_up();
  ASSERT_TRUE(eventually([&] { return q7.open_now() == 0; }));
  // The kept connection is found closed and a new one carries the call: the caller sees no error.
  EXPECT_EQ(session.call(), "2");
  EXPECT_EQ(session.call(), "2");

  // A connection whose request failed on the way, or that q7 refused as not admitted, is not lent again.
  {
    auto connection = connect_for_session(*session.state);
    ASSERT_TRUE(connection);
    q7.hang_up();
    EXPECT_FALSE(connection->call_action("any", Json::object()));
  }
  EXPECT_EQ(session.call(), "3");
  EXPECT_EQ(session.call("revoked"), "this connection's token was revoked");
  EXPECT_EQ(session.call(), "4");
  // Nor is one the caller discarded (a cancellation may have shut its socket down).
  {
    auto connection = connect_for_session(*session.state);
    ASSERT_TRUE(connection);
    connection->discard();
  }
  EXPECT_EQ(session.call(), "5");
}

// The agent's side is gone: the call under way breaks at once, none is made after, and no connection is kept.
TEST(McpConnections, AnEndedSessionBreaksWhatIsLentAndMakesNoMore) {
  FakeEndpoint q7;
  Session session;
  session.point_at(q7.target("t1"));
  EXPECT_EQ(session.call(), "1");
  std::string held;
  std::thread waiting([&] { held = session.call("hold"); });
  ASSERT_TRUE(eventually([&] { return q7.holding() == 1; }));
  end_session_at_hang_up(*session.state);
  waiting.join();
  EXPECT_TRUE(held.find("connection") != std::string::npos) << held;
  EXPECT_EQ(session.call(), "the agent's side of the session is gone");
  // Once the endpoint's side lets go of the held call, it finds the connection closed.
  q7.release();
  EXPECT_TRUE(eventually([&] { return q7.open_now() == 0; }));
  EXPECT_EQ(q7.accepted(), 1);
}

TEST(McpConnections, ANewEndpointOrNameGetsANewConnection) {
  auto first = std::make_unique<FakeEndpoint>();
  Session session;
  session.point_at(first->target("t1"));
  EXPECT_EQ(session.call(), "1");

  // q7 restarted: a new address and token. The next call goes there; the old connection is closed.
  FakeEndpoint second;
  session.point_at(second.target("t2"));
  EXPECT_EQ(session.call(), "1");
  EXPECT_EQ(second.accepted(), 1);
  EXPECT_TRUE(eventually([&] { return first->open_now() == 0; }));

  // A rotated token on the same address is a new endpoint too.
  session.point_at(second.target("t3"));
  EXPECT_EQ(session.call(), "2");

  // The client renamed itself: the next connection says hello with the new name.
  {
    std::lock_guard lock(session.state->mutex);
    session.state->client_label = "renamed 2";
  }
  EXPECT_EQ(session.call(), "3");
  EXPECT_EQ(second.clients(), (std::vector<std::string>{"mcp-client", "mcp-client", "renamed 2"}));

  // q7 gone: the endpoint source's failure is the call's, and nothing kept is used.
  session.point_at(std::nullopt);
  EXPECT_EQ(session.call(), "q7 is not running");
  session.point_at(second.target("t3"));
  EXPECT_EQ(session.call(), "3");
}

// The next line of `fd` within 10 s; empty at its end or on time-out.
std::string next_line(int fd, std::string& buffer) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// The thread that read a call keeps reading the input while the call waits: a request and a cancellation that come
// in meanwhile are read and served at once, by another thread.
TEST(McpSession, AWaitingCallLetsTheNextRequestAndItsCancellationThrough) {
  FakeEndpoint q7;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd to_session(in[1]), session_in(in[0]), from_session(out[0]), session_out(out[1]);
  Session session(session_out.get());
  session.point_at(q7.target("t1"));
  std::thread loop([&] { mcp_session_loop(session_in.get(), session.state); });
  auto send = [&](const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(to_session.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  auto call = [](int id, const char* action) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"q7_run","arguments":{"action":")" + action + R"("}}})";
  };
  std::string buffer;
  // Call after call on one thread, and two requests in one write.
  send(call(1, "any"));
  EXPECT_EQ(parse_json(next_line(from_session.get(), buffer)).value_or(Json())["id"], 1);
  send(call(2, "any") + "\n" + call(3, "any"));
  std::set<int> answered;
  for (int i = 0; i < 2; ++i)
    answered.insert(parse_json(next_line(from_session.get(), buffer)).value_or(Json())["id"].get<int>());
  EXPECT_EQ(answered, (std::set<int>{2, 3}));

  send(call(4, "hold"));
  ASSERT_TRUE(eventually([&] { return q7.holding() == 1; }));
  send(call(5, "any"));
  EXPECT_EQ(parse_json(next_line(from_session.get(), buffer)).value_or(Json())["id"], 5);
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})");
  send(call(6, "any"));
  EXPECT_EQ(parse_json(next_line(from_session.get(), buffer)).value_or(Json())["id"], 6);
  to_session.reset();
  loop.join();
  session_out.reset();
  // The cancelled call ended without an answer.
  EXPECT_EQ(next_line(from_session.get(), buffer), "");
}

// A session on pipes whose input and output the test holds.
struct PipedSession {
  PipedSession() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_session.reset(in[1]);
    session_in.reset(in[0]);
    from_session.reset(out[0]);
    session_out.reset(out[1]);
    session = std::make_unique<Session>(session_out.get());
    loop = std::thread([this] { mcp_session_loop(session_in.get(), session->state); });
  }
  ~PipedSession() { end(); }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(to_session.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  Json next() { return parse_json(next_line(from_session.get(), buffer)).value_or(Json()); }
  // Ends the input and answers what came after the last `next`.
  std::string end() {
    if (!loop.joinable()) return "";
    to_session.reset();
    loop.join();
    session_out.reset();
    std::string rest;
    for (std::string line; !(line = next_line(from_session.get(), buffer)).empty();) rest += line + "\n";
    return rest;
  }

  UniqueFd to_session, session_in, from_session, session_out;
  std::unique_ptr<Session> session;
  std::thread loop;
  std::string buffer;
};

std::string initialize(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
         R"("}})";
}

// Typed tools called without a `tools/list`: the first listing is kept and shared by the calls that come meanwhile.
TEST(McpSession, TypedCallsWithoutAListingShareOneListing) {
  FakeEndpoint q7;
  PipedSession piped;
  piped.session->point_at(q7.target("t1"));
  auto call = [](int id, const char* name) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
           R"("}})";
  };
  piped.send(call(1, "app_info") + "\n" + call(2, "app_info") + "\n" + call(3, "hidden_thing") + "\n" +
             call(4, "app_info"));
  std::set<int> answered;
  for (int i = 0; i < 4; ++i) {
    Json reply = piped.next();
    EXPECT_EQ(reply["result"]["isError"], false) << reply;
    answered.insert(reply["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4}));
  piped.send(call(5, "app_info"));
  piped.send(call(6, "no_such_tool"));
  EXPECT_EQ(piped.next()["id"], 5);
  EXPECT_EQ(piped.next()["error"], Json());
  EXPECT_EQ(q7.listings(), 2) << "one listing for the first four calls, one for the unknown name";
}

// Batches are answered under the protocol versions that have them, and refused under those that removed them.
TEST(McpSession, BatchesFollowTheAgreedProtocolVersion) {
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":"b","method":"ping"},7,{"jsonrpc":"2.0","id":2,"method":"initialize"}])";
  const std::string refused =
      R"({"error":{"code":-32600,"message":"Invalid Request: JSON-RPC batches are not part of this protocol version"},"jsonrpc":"2.0"})"
      "\n";
  const std::string empty = R"({"error":{"code":-32600,"message":"Invalid Request: an empty batch"},"jsonrpc":"2.0"})"
                            "\n";
  {
    PipedSession piped;
    piped.send(initialize("2025-03-26"));
    EXPECT_EQ(piped.next()["result"]["protocolVersion"], "2025-03-26");
    piped.send(batch);
    Json replies = piped.next();
    ASSERT_TRUE(replies.is_array()) << replies;
    std::map<std::string, Json> by_id;
    for (const Json& reply : replies) by_id[to_compact(reply.value("id", Json()))] = reply;
    EXPECT_EQ(replies.size(), 4u) << replies;
    EXPECT_EQ(by_id["1"]["result"], Json::object());
    EXPECT_EQ(by_id["\"b\""]["result"], Json::object());
    EXPECT_EQ(by_id["null"]["error"]["code"], -32600);
    EXPECT_EQ(by_id["2"]["error"]["message"], "Invalid Request: `initialize` cannot be part of a batch");
    // Only notifications: nothing to answer.
    piped.send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
    piped.send("[]");
    EXPECT_EQ(piped.end(), empty);
  }
  for (const char* version : {"2025-11-25", "2025-06-18"}) {
    PipedSession piped;
    piped.send(initialize(version));
    EXPECT_EQ(piped.next()["result"]["protocolVersion"], version);
    piped.send(batch);
    piped.send("[]");
    EXPECT_EQ(piped.end(), refused + empty) << version;
  }
  // Before `initialize` no version allows them.
  PipedSession piped;
  piped.send(batch);
  EXPECT_EQ(piped.end(), refused);
}

}  // namespace
}  // namespace q7::mcp
