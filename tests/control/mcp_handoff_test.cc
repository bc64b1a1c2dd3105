// The MCP hand-off's own parts: who is admitted on the Unix socket, the socket's modes, the in-process control
// connection (answers, cancellation, the input watch) and what `q7 mcp` learns when the link closes.
#include "control/mcp_handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "control/host_internal.h"
#include "control/tokens.h"
#include "support/test_env.h"

namespace q7::control {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGoodToken = "0123456789abcdef0123456789abcdef";

// Blocking work held until the test lets it go, and the moment the pool thread is done with it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Answers `quick.*` at once, `slow.*` only after a minute (unless cancelled), and `held.*` once its blocking work
// has passed `gate`.
class TimedHost final : public ControlHost {
 public:
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  asio::awaitable<RpcResult> list_actions(ControlCaller, ListParams) override {
    co_return Json{{"actions", Json::array()}};
  }
  asio::awaitable<RpcResult> call_action(ControlCaller caller, CallParams params, std::chrono::milliseconds) override {
    if (params.action.starts_with("slow.")) {
      asio::steady_timer wait(co_await asio::this_coro::executor, 60s);
      co_await wait.async_wait(asio::use_awaitable);
    }
    if (params.action.starts_with("held.")) {
      auto work = std::make_shared<std::function<int()>>([gate = gate] {
        gate->pass();
        return 1;
      });
      auto pass = [work] { return (*work)(); };
      (void)co_await await_blocking(pass);
    }
    co_return Json{{"client", caller.client.value_or("")}, {"kind", caller_kind_name(caller.kind)}};
  }
  std::string actions_version_text() override { return "1:2:3"; }
};

std::shared_ptr<LocalEndpoint> make_endpoint(std::shared_ptr<TimedHost> host = std::make_shared<TimedHost>()) {
  auto tokens = std::make_shared<TokenMap>();
  tokens->register_token(kGoodToken, ControlTokenEntry{std::nullopt, std::nullopt, true});
  return std::make_shared<LocalEndpoint>(LocalEndpoint{std::move(host), tokens});
}

TEST(McpHandoffAdmission, OnlyOurUidWithAKnownToken) {
  TokenMap tokens;
  tokens.register_token(kGoodToken, ControlTokenEntry{});
  const uid_t us = 1000;
  struct Case {
    uid_t peer;
    std::string token;
    std::string refusal;  // empty: admitted
  } cases[] = {
      {us, kGoodToken, ""},
      {us + 1, kGoodToken, "the peer runs as another user"},
      {0, kGoodToken, "the peer runs as another user"},
      {us, "0123456789abcdef0123456789abcdee", "invalid q7 control token"},
      {us, "", "invalid q7 control token"},
  };
  for (const auto& c : cases) {
    auto admitted = admit_mcp_peer(c.peer, us, c.token, tokens);
    EXPECT_EQ(admitted ? "" : admitted.error(), c.refusal) << c.peer << " " << c.token;
  }
}

struct PipePair {
  UniqueFd read, write;
  PipePair() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

TEST(McpHandoffListener, ASessionIsTakenOnlyWithAKnownTokenOnAPrivateSocket) {
  q7::test::TempDir dir;
  std::promise<HandedMcpSession> taken;
  auto listener = listen_mcp_handoff(dir.path(), make_endpoint(),
                                     [&](HandedMcpSession session) { taken.set_value(std::move(session)); });
  ASSERT_TRUE(listener) << listener.error();
  const auto path = (*listener)->socket_path();  // a copy: read again once the listener is gone
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  PipePair input, output;
  auto refused = hand_off_mcp_session(path, "0123456789abcdef0123456789abcdee", false, std::nullopt, input.read.get(),
                                      output.write.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused invalid q7 control token");

  // A regular file is not an input the endpoint can read whole lines of.
  UniqueFd file(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto not_a_pipe = hand_off_mcp_session(path, kGoodToken, false, std::nullopt, file.get(), output.write.get());
  ASSERT_FALSE(not_a_pipe);
  EXPECT_EQ(not_a_pipe.error(), "refused the input is neither a pipe nor a socket");

  auto handed = hand_off_mcp_session(path, kGoodToken, true, "reviewer", input.read.get(), output.write.get());
  ASSERT_TRUE(handed) << handed.error();
  auto future = taken.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  HandedMcpSession session = future.get();
  EXPECT_EQ(session.token, kGoodToken);
  EXPECT_TRUE(session.all_tools);
  EXPECT_EQ(session.role, "reviewer");
  // The descriptors are the agent's own: what the endpoint writes, the agent reads.
  ASSERT_EQ(::write(session.output.get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(output.read.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  // The endpoint stopping is seen by the session, and the folder goes with the listener.
  pollfd stop{session.stop.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&stop, 1, 0), 0);
  listener->reset();
  EXPECT_EQ(::poll(&stop, 1, 1000), 1);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// A session offered midway arrives with what it agreed and read; one that carries too much is not offered.
TEST(McpHandoffListener, AnOfferedSessionArrivesWithWhatItCarries) {
  q7::test::TempDir dir;
  std::promise<HandedMcpSession> taken;
  auto listener = listen_mcp_handoff(dir.path(), make_endpoint(),
                                     [&](HandedMcpSession session) { taken.set_value(std::move(session)); });
  ASSERT_TRUE(listener) << listener.error();
  PipePair input, output;
  McpSessionCarry carry;
  carry.label = "tester 1.0";
  carry.protocol_version = "2025-03-26";
  carry.watcher = true;
  carry.tools_version = "4:5:6";
  carry.partial = std::string("{\"id\":3,\"m\0\xff", 12);  // any bytes, cut anywhere
  McpSessionCarry too_long;
  too_long.partial.assign(kMaxCarriedPartialBytes + 1, 'a');
  auto refused = hand_off_mcp_session((*listener)->socket_path(), kGoodToken, false, std::nullopt, input.read.get(),
                                      output.write.get(), too_long);
  EXPECT_FALSE(refused);
  auto handed = hand_off_mcp_session((*listener)->socket_path(), kGoodToken, false, std::nullopt, input.read.get(),
                                     output.write.get(), carry);
  ASSERT_TRUE(handed) << handed.error();
  auto future = taken.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const McpSessionCarry got = future.get().carried;
  EXPECT_EQ(got.label, carry.label);
  EXPECT_EQ(got.protocol_version, carry.protocol_version);
  EXPECT_TRUE(got.watcher);
  EXPECT_EQ(got.tools_version, carry.tools_version);
  EXPECT_EQ(got.partial, carry.partial);
  EXPECT_FALSE(got.discarding);
}

// A raw peer of the hand-off socket: connects, and sends what it is told.
class RawPeer {
 public:
  explicit RawPeer(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // The hand-off message of `q7 mcp`, with its three descriptors.
  void send_message(const std::string& text, std::array<int, 3> fds) {
    std::string line = text + "\n";
    iovec part{line.data(), line.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * 3);
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * 3);
    ASSERT_EQ(::sendmsg(fd_.get(), &header, MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  /// What the endpoint sent until `wait` passed or it closed; "<closed>" is appended when it closed.
  std::string read_for(std::chrono::milliseconds wait) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char chunk[256];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return got + "<closed>";
      got.append(chunk, static_cast<size_t>(n));
    }
  }
  /// Whether the endpoint has closed this connection (or sent something) by now.
  bool heard_anything() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

UniqueFd sealed_record();

// The hand-offs a listener's runner took, kept alive (each holds its place among the sessions served at once).
struct TakenSessions {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HandedMcpSession> sessions;

  McpSessionRunner runner() {
    return [this](HandedMcpSession session) {
      std::lock_guard lock(mutex);
      sessions.push_back(std::move(session));
      changed.notify_all();
    };
  }
  bool wait_for(size_t count, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, wait, [&] { return sessions.size() >= count; });
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return sessions.size();
  }
};

// A data folder deeper than a socket address holds still gets the hand-off (not the slower relay).
TEST(McpHandoffListener, AFolderTooDeepForASocketAddressStillTakesSessions) {
  q7::test::TempDir dir;
  auto deep = dir.path() / std::string(60, 'd') / std::string(60, 'e');
  std::filesystem::create_directories(deep);
  std::promise<HandedMcpSession> taken;
  auto listener =
      listen_mcp_handoff(deep, make_endpoint(), [&](HandedMcpSession session) { taken.set_value(std::move(session)); });
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_GE((*listener)->socket_path().string().size(), sizeof(sockaddr_un{}.sun_path));
  PipePair input, output;
  auto handed = hand_off_mcp_session((*listener)->socket_path(), kGoodToken, false, std::nullopt, input.read.get(),
                                     output.write.get());
  ASSERT_TRUE(handed) << handed.error();
  auto future = taken.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get().token, kGoodToken);
}

TEST(McpHandoffListener, SilentPeersHoldUpNoHandOffAndOnlyAClientThatStillWaitsIsTaken) {
  q7::test::TempDir dir;
  TakenSessions taken;
  auto listener = listen_mcp_handoff(dir.path(), make_endpoint(), taken.runner());
  ASSERT_TRUE(listener) << listener.error();
  const auto path = (*listener)->socket_path();

  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<RawPeer>(path));
  PipePair input, output;
  auto handed = hand_off_mcp_session(path, kGoodToken, false, std::nullopt, input.read.get(), output.write.get());
  ASSERT_TRUE(handed) << handed.error();
  ASSERT_TRUE(taken.wait_for(1));
  for (auto& peer : silent) EXPECT_FALSE(peer->heard_anything()) << "the hand-off did not wait for a silent peer";

  // A client that gave up after the endpoint's "ok" (it relays now) never says "go": its session is not taken.
  auto record = sealed_record();
  {
    RawPeer gave_up(path);
    gave_up.send_message(to_compact(Json{{"token", kGoodToken}}), {input.read.get(), output.write.get(), record.get()});
    EXPECT_EQ(gave_up.read_for(2s), "ok\n");
  }
  // Nor is one that says something else.
  {
    RawPeer confused(path);
    confused.send_message(to_compact(Json{{"token", kGoodToken}}),
                          {input.read.get(), output.write.get(), record.get()});
    EXPECT_EQ(confused.read_for(2s), "ok\n");
    ASSERT_EQ(::send(confused.fd(), "no\n", 3, MSG_NOSIGNAL), 3);
    EXPECT_EQ(confused.read_for(5s), "<closed>");
  }
  // Silent peers are let go after their time.
  for (auto& peer : silent) EXPECT_EQ(peer->read_for(15s), "<closed>");
  auto again = hand_off_mcp_session(path, kGoodToken, false, std::nullopt, input.read.get(), output.write.get());
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(taken.wait_for(2));
  listener->reset();
  EXPECT_EQ(taken.size(), 2u) << "only the two hand-offs whose clients said \"go\"";
}

TEST(McpHandoffListener, SessionsAndWaitingPeersAreBounded) {
  q7::test::TempDir dir;
  TakenSessions taken;
  auto listener = listen_mcp_handoff(dir.path(), make_endpoint(), taken.runner());
  ASSERT_TRUE(listener) << listener.error();
  const auto path = (*listener)->socket_path();
  PipePair input, output;
  for (size_t i = 0; i < kMaxHandedSessions; ++i) {
    auto handed = hand_off_mcp_session(path, kGoodToken, false, std::nullopt, input.read.get(), output.write.get());
    ASSERT_TRUE(handed) << i << ": " << handed.error();
  }
  ASSERT_TRUE(taken.wait_for(kMaxHandedSessions));
  auto refused = hand_off_mcp_session(path, kGoodToken, false, std::nullopt, input.read.get(), output.write.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused too many MCP sessions at once");
  {
    // A session that ends frees its place.
    std::lock_guard lock(taken.mutex);
    taken.sessions.pop_back();
  }
  auto next = hand_off_mcp_session(path, kGoodToken, false, std::nullopt, input.read.get(), output.write.get());
  EXPECT_TRUE(next) << next.error();

  // One peer more than may wait: the one that waited longest is let go at once.
  std::vector<std::unique_ptr<RawPeer>> crowd;
  for (size_t i = 0; i < kMaxWaitingPeers; ++i) crowd.push_back(std::make_unique<RawPeer>(path));
  RawPeer last(path);
  EXPECT_EQ(crowd.front()->read_for(3s), "<closed>");
  for (size_t i = 1; i < crowd.size(); ++i) EXPECT_FALSE(crowd[i]->heard_anything()) << i;
}

TEST(McpLocalConnection, AnswersAsHelloWouldAndCancelsWithoutTouchingTheInput) {
  auto endpoint = make_endpoint();
  EXPECT_EQ(local_connect(endpoint, "0123456789abcdef0123456789abcdee", "agent", std::nullopt).error().code,
            code::kNotAdmitted);
  auto connection = local_connect(endpoint, kGoodToken, "agent 1.0", "reviewer");
  ASSERT_TRUE(connection) << connection.error().message;
  EXPECT_EQ(connection->hello_result()["caller"]["client"], "agent 1.0");
  auto quick = connection->call_action("quick.one", Json::object());
  ASSERT_TRUE(quick) << quick.error().message;
  EXPECT_EQ(*quick, (Json{{"client", "agent 1.0"}, {"kind", "external"}}));
  EXPECT_EQ((*connection->request("actions.version", Json::object(), 1s))["version"], "1:2:3");

  // A slow call watches the input without changing it to non-blocking (it is the agent's), and a shutdown of
  // the connection's socket cancels the call at once.
  PipePair input;
  bool input_ready = false;
  connection->watch_input({input.read.get(), [&] { input_ready = true; }});
  std::thread canceller([&, socket = connection->socket_to_shut_down(), writer = input.write.get()] {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::write(writer, "{", 1), 1);
    std::this_thread::sleep_for(100ms);
    ::shutdown(socket, SHUT_RDWR);
  });
  const auto start = std::chrono::steady_clock::now();
  auto slow = connection->call_action("slow.one", Json::object());
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, code::kUnreachable);
  EXPECT_TRUE(input_ready);
  EXPECT_EQ(::fcntl(input.read.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(connection->usable());

  // A revoked token: refused like a TCP connection's next request.
  auto other = local_connect(endpoint, kGoodToken, "agent", std::nullopt);
  ASSERT_TRUE(other);
  endpoint->tokens->clear();
  EXPECT_EQ(other->call_action("quick.one", Json::object()).error().code, code::kNotAdmitted);
}

// The blocking work of an in-process call ends on a pool thread, whose hand-back of the value races with the
// connection's own context going right after the answer: repeated so that the two meet.
TEST(McpLocalConnection, BlockingWorkEndsSafelyAsItsConnectionGoes) {
  auto host = std::make_shared<TimedHost>();
  auto endpoint = make_endpoint(host);
  for (int round = 0; round < 300; ++round) {
    host->gate = std::make_shared<Gate>();
    auto connected = local_connect(endpoint, kGoodToken, "agent", std::nullopt);
    ASSERT_TRUE(connected) << connected.error().message;
    std::optional<ControlConnection> connection(std::move(*connected));
    std::thread opener([gate = host->gate] {
      gate->wait_entered();
      gate->open();
    });
    auto held = connection->call_action("held.one", Json::object());
    connection.reset();
    opener.join();
    ASSERT_TRUE(held) << held.error().message;
  }
}

// Tells when the last holder of it lets go: the pool's task, once done with the work and its value.
class LetGo {
 public:
  explicit LetGo(std::promise<void>& done) : done_(done) {}
  ~LetGo() { done_.set_value(); }

 private:
  std::promise<void>& done_;
};

// A context that goes while blocking work awaited on it is under way, as an in-process connection's does with the
// connection: the awaiting coroutine goes with the context, and the work's end touches nothing of it.
TEST(AwaitBlocking, AContextThatGoesFirstTakesTheAwaitingCoroutineAlong) {
  for (int round = 0; round < 20; ++round) {
    auto gate = std::make_shared<Gate>();
    std::promise<void> task_done;
    bool resumed = false;
    {
      asio::io_context io;
      auto let_go = std::make_shared<LetGo>(task_done);
      asio::co_spawn(
          io,
          [](std::shared_ptr<Gate> gate, std::shared_ptr<LetGo> let_go, bool& resumed) -> asio::awaitable<void> {
            auto work = std::make_shared<std::function<int()>>([gate, let_go] {
              gate->pass();
              return 1;
            });
            auto pass = [work] { return (*work)(); };
            (void)co_await await_blocking(pass);
            resumed = true;
          }(gate, std::move(let_go), resumed),
          asio::detached);
      io.poll();
      gate->wait_entered();
    }
    gate->open();
    task_done.get_future().wait();
    EXPECT_FALSE(resumed);
  }
}

UniqueFd sealed_record() {
  UniqueFd memfd(::memfd_create("held-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_EQ(::ftruncate(memfd.get(), static_cast<off_t>(kHeldBytes)), 0);
  EXPECT_EQ(::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  return memfd;
}

TEST(McpHandBack, TheLinkAndTheHeldRecordTellWhatIsLeft) {
  struct Case {
    std::vector<std::string> pieces;  // written to the link one after another, then it closes
    bool ended;
    std::string partial;
    bool discarding = false;
  } cases[] = {
      // The endpoint read part of a line in two pieces, then went away.
      {{"L\"tester 1.0\"\nP\"2025-03-26\"\nW\nV\"1:2:3\"\n~3\nab", "c~2\nde"}, false, "abcde"},
      // The line was whole by then: nothing to put back.
      {{"~3\nabc", ".\n"}, false, ""},
      {{"E\n"}, true, ""},
      // A line over the cap: what was read of it is not kept, and the rest of it is dropped too.
      {{"~3\nabc", "D\n"}, false, "", true},
      {{"~3\nabc", "D\n", ".\n~2\nxy"}, false, "xy"},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    McpHandoff handoff{UniqueFd(pair[0]), sealed_record()};
    UniqueFd endpoint_end(pair[1]);
    auto held = HeldRequests::map(handoff.held.get());
    ASSERT_TRUE(held) << held.error();
    int answered = (*held)->hold("1", "\"tools/call\"");
    (*held)->hold("\"b\"", "\"resources/read\"");
    (*held)->release(answered);
    std::thread endpoint([&] {
      for (const auto& piece : c.pieces) {
        ASSERT_EQ(::send(endpoint_end.get(), piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
        std::this_thread::sleep_for(20ms);
      }
      endpoint_end.reset();
    });
    McpHandBack back = wait_for_hand_back(handoff);
    endpoint.join();
    EXPECT_EQ(back.ended, c.ended);
    EXPECT_EQ(back.partial, c.partial);
    EXPECT_EQ(back.discarding, c.discarding);
    ASSERT_EQ(back.held.size(), 1u);
    EXPECT_EQ(back.held[0].first, "b");
    EXPECT_EQ(back.held[0].second, "resources/read");
    if (c.pieces.size() == 2 && !c.partial.empty()) {
      EXPECT_EQ(back.label, "tester 1.0");
      EXPECT_EQ(back.protocol_version, "2025-03-26");
      EXPECT_TRUE(back.watcher);
      EXPECT_EQ(back.tools_version, "1:2:3");
    }
  }
  // An unsealed record could be shrunk under the endpoint's mapping: refused.
  UniqueFd loose(::memfd_create("held-test", MFD_CLOEXEC));
  ASSERT_EQ(::ftruncate(loose.get(), static_cast<off_t>(kHeldBytes)), 0);
  EXPECT_FALSE(HeldRequests::map(loose.get()));
}

}  // namespace
}  // namespace q7::control
