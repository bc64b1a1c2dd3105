// The client side: endpoint discovery and the real client against a real loopback server.
#include "control/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "cli/client_runner.h"
#include "control/control_dir.h"
#include "control/endpoint_owner.h"
#include "control/host_internal.h"
#include "control/server.h"
#include "control/tokens.h"
#include "support/test_env.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace q7::control {
namespace {

// A socket of this process listening on loopback, as a q7 endpoint's would: endpoint.json may name this process.
struct OwnListener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  uint16_t port = 0;
  OwnListener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port = ntohs(sa.sin_port);
  }
  std::string endpoint() const { return "tcp:127.0.0.1:" + std::to_string(port); }
  /// Whether a connection came in (and with it, the bytes it sent at once).
  std::optional<std::string> taken() {
    UniqueFd conn(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return std::nullopt;
    char bytes[4096];
    ssize_t n = ::recv(conn.get(), bytes, sizeof bytes, MSG_DONTWAIT);
    return std::string(bytes, n > 0 ? size_t(n) : 0);
  }
};

uint32_t self() { return static_cast<uint32_t>(::getpid()); }

// A process id that no process has now: a child that has ended and been reaped.
uint32_t ended_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint32_t>(child);
}

TEST(ControlAddress, ParsesOnlyLoopbackTcp) {
  struct Case {
    const char* text;
    const char* outcome;  // the address text when accepted, else the error
  } cases[] = {
      {"tcp:127.0.0.1:5000", "tcp:127.0.0.1:5000"},
      {"tcp:127.1.2.3:5000", "tcp:127.1.2.3:5000"},
      {"tcp:[::1]:5000", "tcp:[::1]:5000"},
      {"tcp:10.0.0.1:5000", "control address must be loopback: 10.0.0.1:5000"},
      {"tcp:[::ffff:127.0.0.1]:5000", "control address must be loopback: [::ffff:127.0.0.1]:5000"},
      {"tcp:localhost:5000", "bad control address localhost:5000: invalid socket address syntax"},
      {"tcp:127.0.0.1:70000", "bad control address 127.0.0.1:70000: invalid socket address syntax"},
      {"unix:", "unix:"},
      {"/run/q7.sock", "unix:/run/q7.sock"},
      {"TCP:127.0.0.1:5000", "unknown control endpoint: TCP:127.0.0.1:5000"},
      {"127.0.0.1:5000", "unknown control endpoint: 127.0.0.1:5000"},
      {"", "unknown control endpoint: "},
  };
  for (const auto& c : cases) {
    auto parsed = parse_control_address(c.text);
    EXPECT_EQ(parsed ? control_address_text(*parsed) : parsed.error(), c.outcome) << c.text;
  }
}

TEST(ConnectTarget, ChoosesTheRoute) {
  q7::test::TempDir dir;
  auto folder = dir / "control";
  // No variables and no file: not running.
  EXPECT_EQ(choose_connect_target(std::nullopt, std::nullopt, folder).error(), kNotRunningText);
  // Both variables: the terminal route with the folder as fallback, even when the file would work.
  auto terminal = choose_connect_target("tcp:127.0.0.1:7", "tok", folder);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->token, "tok");
  EXPECT_EQ(terminal->fallback_dir, folder);
  EXPECT_EQ(choose_connect_target("tcp:10.0.0.1:5000", "tok", folder).error(),
            "control address must be loopback: 10.0.0.1:5000");
  // An empty token leaves it to the file.
  OwnListener listening;
  EndpointFile file{listening.endpoint(), self(), "v", 1, false, "00112233445566778899aabbccddeeff"};
  ASSERT_TRUE(write_endpoint_file(folder, file));
  EXPECT_EQ(choose_connect_target("tcp:127.0.0.1:7", "", folder).error(), kOutsideAgentsRefused);
  file.external = true;
  file.token = "";
  ASSERT_TRUE(write_endpoint_file(folder, file));
  EXPECT_EQ(endpoint_file_target(folder).error(), "q7's control endpoint has no token");
  file.token = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(write_endpoint_file(folder, file));
  auto outside = endpoint_file_target(folder);
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->fallback_dir);
  EXPECT_EQ(control_address_text(outside->address), listening.endpoint());
}

TEST(ConnectTarget, TheCachedEndpointFileFollowsEveryChange) {
  q7::test::TempDir dir;
  auto folder = dir / "control";
  EndpointFileCache cache;
  EXPECT_EQ(endpoint_file_target(folder, &cache).error(), kNotRunningText);
  OwnListener listening;
  EndpointFile file{listening.endpoint(), self(), "v", 1, true, "00112233445566778899aabbccddeeff"};
  ASSERT_TRUE(write_endpoint_file(folder, file));
  auto first = endpoint_file_target(folder, &cache);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token, "00112233445566778899aabbccddeeff");
  // Rewritten at once with a new token (within the same clock tick as likely as not): the new one is read.
  file.token = "ffeeddccbbaa99887766554433221100";
  ASSERT_TRUE(write_endpoint_file(folder, file));
  EXPECT_EQ(endpoint_file_target(folder, &cache)->token, "ffeeddccbbaa99887766554433221100");
  // The folder opened to others: refused, as without the cache; and read again once it is private.
  std::filesystem::permissions(folder, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_NE(endpoint_file_target(folder, &cache).error().find("is not a private control folder"), std::string::npos);
  std::filesystem::permissions(folder, std::filesystem::perms::group_read, std::filesystem::perm_options::remove);
  EXPECT_TRUE(endpoint_file_target(folder, &cache));
  std::filesystem::remove(folder / "endpoint.json");
  EXPECT_EQ(endpoint_file_target(folder, &cache).error(), kNotRunningText);
}

TEST(ConnectTarget, McpOptionsFromTheEnvironment) {
  ::setenv("Q7_MCP_TOOLS", "ALL", 1);
  ::setenv("Q7_ROLE", "reviewer", 1);
  auto options = mcp_options_from_env();
  EXPECT_FALSE(options.all_tools);
  EXPECT_EQ(options.role, "reviewer");
  EXPECT_EQ(options.poll_interval.count(), 2000);
  ::setenv("Q7_MCP_TOOLS", "all", 1);
  ::setenv("Q7_ROLE", "", 1);
  options = mcp_options_from_env();
  EXPECT_TRUE(options.all_tools);
  EXPECT_FALSE(options.role);
}

// The target comes back as the same record while it stays the same (a session keeps what it derived from it),
// and as a new one once endpoint.json names another token.
TEST(ConnectTarget, McpConnectorKeepsAnUnchangedTarget) {
  q7::test::TempDir dir;
  q7::test::ScopedEnv folder_env("Q7_CONTROL_DIR", (dir / "control").string());
  {
    q7::test::ScopedEnv socket("Q7_CONTROL_SOCKET", "tcp:127.0.0.1:9");
    q7::test::ScopedEnv token("Q7_CONTROL_TOKEN", "00112233445566778899aabbccddeeff");
    auto terminal = mcp_options_from_env();
    auto first = terminal.connector();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->token, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(*terminal.connector(), *first);
  }
  q7::test::ScopedEnv socket("Q7_CONTROL_SOCKET", std::nullopt);
  q7::test::ScopedEnv token("Q7_CONTROL_TOKEN", std::nullopt);
  auto outside = mcp_options_from_env();
  EXPECT_EQ(outside.connector().error(), kNotRunningText);
  OwnListener listening;
  EndpointFile file{listening.endpoint(), self(), "v", 1, true, "00112233445566778899aabbccddeeff"};
  ASSERT_TRUE(write_endpoint_file(dir / "control", file));
  auto first = outside.connector();
  ASSERT_TRUE(first);
  EXPECT_EQ(*outside.connector(), *first);
  file.token = "ffeeddccbbaa99887766554433221100";
  ASSERT_TRUE(write_endpoint_file(dir / "control", file));
  auto changed = outside.connector();
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *first);
  EXPECT_EQ((*changed)->token, "ffeeddccbbaa99887766554433221100");
}

// endpoint.json left by a q7 that ended names a port another program may hold now: the token goes only to the
// process the file names, alive, the user's, and listening there; every other case is q7 not running.
TEST(ConnectTarget, AStaleEndpointFileIsNotRunningAndItsPortGetsNoToken) {
  q7::test::TempDir dir;
  const auto folder = dir / "control";
  OwnListener squatter;  // the program that took the port
  const std::string token = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* what;
    uint32_t pid;
    bool trusted;
  };
  const Case cases[] = {{"the process has ended", ended_pid(), false},
                        {"no process", 0, false},
                        {"a process of this user, listening there", self(), true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(write_endpoint_file(folder, EndpointFile{squatter.endpoint(), c.pid, "v", 1, true, token}));
    auto target = endpoint_file_target(folder);
    EXPECT_EQ(target.has_value(), c.trusted) << c.what;
    if (!c.trusted) {
      EXPECT_EQ(target.error(), kStaleEndpointText) << c.what;
      EXPECT_TRUE(endpoint_owner_problem(c.pid, squatter.port)) << c.what;
    }
  }
  // That process is not q7: asked to show it holds the token, it cannot, and it is never sent.
  std::string heard;
  std::thread answering([&] {
    pollfd ready{squatter.fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return;
    UniqueFd conn(::accept4(squatter.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char bytes[4096];
    for (ssize_t n; heard.find('\n') == std::string::npos && (n = ::recv(conn.get(), bytes, sizeof bytes, 0)) > 0;) {
      heard.append(bytes, size_t(n));
    }
    const std::string refused = R"({"jsonrpc":"2.0","id":1,"result":{"proofs":["00"]}})"
                                "\n";
    (void)::send(conn.get(), refused.data(), refused.size(), MSG_NOSIGNAL);
  });
  auto target = endpoint_file_target(folder);
  ASSERT_TRUE(target);
  auto connected = client_connect(*target, "test", std::nullopt);
  answering.join();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message, kStaleEndpointText);
  EXPECT_NE(heard.find("challenge"), std::string::npos) << heard;
  EXPECT_EQ(heard.find(token), std::string::npos) << heard;
  // The real client on each road it connects by: refused as for q7 down, and the port never hears from it.
  ASSERT_TRUE(write_endpoint_file(folder, EndpointFile{squatter.endpoint(), ended_pid(), "v", 1, true, token}));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"Q7_CONTROL_DIR", folder.string()}, {"Q7_CONTROL_SOCKET", ""}, {"Q7_CONTROL_TOKEN", ""}};
  for (const auto& words : std::vector<std::vector<std::string>>{{"status"}, {"run", "app.info"}}) {
    auto ran = cli::test::run_q7(words, env);
    EXPECT_EQ(ran.code, 3) << words[0] << ": " << ran.err;
    EXPECT_NE(ran.err.find(kStaleEndpointText), std::string::npos) << words[0] << ": " << ran.err;
  }
  const std::string lines =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"q7_run","arguments":{"action":"app.info"}}})"
      "\n";
  auto mcp = cli::test::run_q7({"mcp"}, env, lines);
  EXPECT_NE(mcp.out.find(kStaleEndpointText), std::string::npos) << mcp.out << mcp.err;
  EXPECT_EQ(squatter.taken(), std::nullopt) << "the program on the port was connected to";
}

// A q7 from before the challenge refuses a hello without a token: the client then checks that the process the
// file names holds the port, as it did before, and sends its token.
TEST(ConnectTarget, AnOlderQ7IsCheckedAsTheProcessTheFileNames) {
  q7::test::TempDir dir;
  const auto folder = dir / "control";
  OwnListener older;
  const std::string token = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(write_endpoint_file(folder, EndpointFile{older.endpoint(), self(), "v", 1, true, token}));
  std::vector<std::string> lines;
  std::thread serving([&] {
    pollfd ready{older.fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return;
    UniqueFd conn(::accept4(older.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string buffer;
    char bytes[4096];
    const char* answers[] = {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"invalid q7 control token"}})"
                             "\n",
                             R"({"jsonrpc":"2.0","id":2,"result":{"server":"q7","protocolVersion":1}})"
                             "\n"};
    for (const char* reply : answers) {
      size_t end;
      while ((end = buffer.find('\n')) == std::string::npos) {
        ssize_t n = ::recv(conn.get(), bytes, sizeof bytes, 0);
        if (n <= 0) return;
        buffer.append(bytes, size_t(n));
      }
      lines.push_back(buffer.substr(0, end));
      buffer.erase(0, end + 1);
      (void)::send(conn.get(), reply, std::strlen(reply), MSG_NOSIGNAL);
    }
  });
  auto target = endpoint_file_target(folder);
  ASSERT_TRUE(target);
  auto connected = client_connect(*target, "test", std::nullopt);
  serving.join();
  EXPECT_TRUE(connected) << connected.error().message;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find(token), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(token), std::string::npos) << lines[1];
}

// A child process that listens on loopback, as a q7 that may end at any moment: ends when told.
struct ListeningChild {
  pid_t pid = -1;
  uint16_t port = 0;
  UniqueFd told;
  ListeningChild() {
    int ready[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      OwnListener listener;
      ssize_t wrote = ::write(ready[1], &listener.port, sizeof listener.port);
      char byte = 0;
      ssize_t got = ::read(stop[0], &byte, 1);
      ::_exit(wrote == sizeof listener.port && got >= 0 ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    told = UniqueFd(stop[1]);
    if (::read(ready[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(ready[0]);
  }
  void end() {
    told.reset();
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ~ListeningChild() {
    if (told) end();
  }
};

// The MCP server asks for every request: the owner is proven once for the file, and again as soon as the process
// it names is gone, though the file stays (a q7 killed leaves it) and another program took the port.
TEST(ConnectTarget, AProvenOwnerIsProvenAgainOnceItsProcessEnds) {
  q7::test::TempDir dir;
  const auto folder = dir / "control";
  ListeningChild q7_process;
  ASSERT_NE(q7_process.port, 0);
  const std::string endpoint = "tcp:127.0.0.1:" + std::to_string(q7_process.port);
  ASSERT_TRUE(write_endpoint_file(
      folder, EndpointFile{endpoint, static_cast<uint32_t>(q7_process.pid), "v", 1, true, std::string(32, 'a')}));
  EndpointFileCache cache;
  ASSERT_TRUE(endpoint_file_target(folder, &cache)) << "the listening child was not taken for the owner";
  ASSERT_TRUE(endpoint_file_target(folder, &cache));
  q7_process.end();
  // This process takes the port the child held.
  UniqueFd squatter(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(squatter.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(q7_process.port);
  ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << system_message(errno);
  ASSERT_EQ(::listen(squatter.get(), 4), 0);
  auto target = endpoint_file_target(folder, &cache);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), kStaleEndpointText);
}

class EchoHost final : public ControlHost {
 public:
  asio::awaitable<RpcResult> list_actions(ControlCaller, ListParams) override {
    co_return Json{{"actions", Json::array({Json{{"id", "app.info"}}, Json{{"id", "x.y"}}})}};
  }
  asio::awaitable<RpcResult> call_action(ControlCaller caller, CallParams params,
                                         std::chrono::milliseconds limit) override {
    if (params.action == "fail") co_return std::unexpected(rpc_error(-32002, "unknown action fail"));
    co_return Json{{"action", params.action},
                   {"args", params.args},
                   {"limit", limit.count()},
                   {"caller", write_client_info(caller)}};
  }
  std::string actions_version_text() override { return "v"; }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens_ = std::make_shared<TokenMap>();
    tokens_->register_token(kToken, {"main", std::nullopt, false});
    tokens_->register_token(kOutside, {std::nullopt, std::nullopt, true});
    auto listener = listen_control(std::make_shared<EchoHost>(), tokens_);
    ASSERT_TRUE(listener);
    listener_ = std::move(*listener);
  }
  ConnectTarget target(std::string token) {
    return ConnectTarget{std::move(token), *parse_control_address(listener_->endpoint_text()), std::nullopt};
  }
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kOutside = "fedcba9876543210fedcba9876543210";
  std::shared_ptr<TokenMap> tokens_;
  std::unique_ptr<ControlListener> listener_;
};

TEST_F(ClientTest, ConnectsCallsAndReadsErrors) {
  auto conn = client_connect(target(kToken), "q7-cli", "tester");
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(conn->hello_result()["caller"]["role"], "tester");
  auto info = conn->call_action("app.info", Json{{"timeoutMs", 200000}});
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["limit"], 230000);
  EXPECT_EQ((*info)["caller"]["client"], "q7-cli");
  auto failed = conn->call_action("fail", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), rpc_error(-32002, "unknown action fail"));
  EXPECT_EQ(read_actions_list_reply(conn->request("actions.list", nullptr, std::chrono::seconds(5)).value()).size(),
            2u);
}

TEST_F(ClientTest, RefusedTerminalTokenFallsBackToTheEndpointFile) {
  q7::test::TempDir dir;
  auto stale = target("ffffffffffffffffffffffffffffffff");
  stale.fallback_dir = dir / "control";
  auto no_file = client_connect(stale, "q7-cli", std::nullopt);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().code, -32005);
  EXPECT_EQ(no_file.error().message, "This terminal's link to q7 ended (q7 restarted or quit, or its window closed): " +
                                         std::string(kNotRunningText));
  EndpointFile file{listener_->endpoint_text(), self(), "v", 1, true, kOutside};
  ASSERT_TRUE(write_endpoint_file(dir / "control", file));
  auto conn = client_connect(stale, "q7-cli", std::nullopt);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(conn->hello_result()["caller"]["kind"], "external");
  // A terminal's target from the variables finds the folder only when its token is refused.
  q7::test::ScopedEnv socket("Q7_CONTROL_SOCKET", listener_->endpoint_text());
  q7::test::ScopedEnv token("Q7_CONTROL_TOKEN", "ffffffffffffffffffffffffffffffff");
  q7::test::ScopedEnv folder("Q7_CONTROL_DIR", std::nullopt);
  auto from_env = connect_target_from_env();
  ASSERT_TRUE(from_env) << from_env.error();
  EXPECT_EQ(from_env->fallback_dir, fs::path());
  q7::test::ScopedEnv found("Q7_CONTROL_DIR", (dir / "control").string());
  auto late = client_connect(*from_env, "q7-cli", std::nullopt);
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(late->hello_result()["caller"]["kind"], "external");
  // Without a fallback folder the refusal comes back as the server sent it.
  auto plain = client_connect(target("nope"), "q7-cli", std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), rpc_error(-32001, "invalid q7 control token"));
}

TEST_F(ClientTest, UnreachableAndUnsupportedAddresses) {
  ConnectTarget unix_target{"t", LocalSocketAddress{"/tmp/x"}, std::nullopt};
  EXPECT_EQ(connect_control(unix_target, "c", std::nullopt).error().message,
            "Unix sockets are not supported here: unix:/tmp/x");
  uint16_t port = listener_->port();
  listener_.reset();
  std::string address = "tcp:127.0.0.1:" + std::to_string(port);
  // The next step differs: a target from endpoint.json needs q7 opened, a terminal's target a window closed.
  ConnectTarget from_file{"t", TcpAddress{"127.0.0.1", port, false}, std::nullopt};
  auto refused = connect_control(from_file, "c", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32005);
  EXPECT_EQ(refused.error().message, "q7 is not running (Connection refused (os error 111)). Open q7, then try again.");
  ConnectTarget from_terminal{"t", TcpAddress{"127.0.0.1", port, false}, q7::test::TempDir().path()};
  auto closed = connect_control(from_terminal, "c", std::nullopt);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, -32005);
  EXPECT_EQ(closed.error().message,
            "cannot reach q7 at " + address + " (Connection refused (os error 111)). Was this q7 window closed?");
}

TEST(ClientHelpers, ShapeAndReadJson) {
  Json object = Json::parse(R"({"a":1,"b":null,"c":3})");
  EXPECT_EQ(to_compact(pick_json_fields({"b", "a", "z", "a"}, object)), R"({"a":1})");
  Json array = Json::array({object});
  EXPECT_EQ(pick_json_fields({"a"}, array), array);
  EXPECT_EQ(pick_json_fields({}, object), Json::object());
  EXPECT_EQ(prompt_argument(Json::parse(R"({"arguments":{"tab":"  7 "}})"), "tab"), "7");
  EXPECT_FALSE(prompt_argument(Json::parse(R"({"arguments":{"tab":" \t"}})"), "tab"));
  EXPECT_FALSE(prompt_argument(Json::parse(R"({"arguments":{"tab":7}})"), "tab"));
  EXPECT_TRUE(read_actions_list_reply(Json::parse(R"({"actions":{}})")).empty());
  std::vector<Json> values{Json(1), Json::parse(R"({"id":5})"), Json::parse(R"({"id":"x","n":1})")};
  EXPECT_EQ(find_json_by_id(values, "x").value()["n"], 1);
  EXPECT_FALSE(find_json_by_id(values, "5"));
  EXPECT_EQ(to_compact(area_args("git")), R"({"area":"git"})");
}

}  // namespace
}  // namespace q7::control
