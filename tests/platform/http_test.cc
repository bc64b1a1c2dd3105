// The shared HTTP client against the fake code host's HTTP and TLS listeners.
#include "platform/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "support/fake_forge.h"

namespace q7::http {
namespace {

using test::FakeAnswer;
using test::FakeForge;

// dl_iterate_phdr visits the objects loaded in the process and stops at the first callback that
// returns nonzero, handing that value back. The result is therefore 1 as soon as one path contains
// "libcurl" and 0 when the walk runs to its end. Libraries loaded later with dlopen are visited
// too, which the load test needs.
bool curl_is_loaded() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) {
               return info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libcurl") != nullptr ? 1 : 0;
             },
             nullptr) != 0;
}

// Adds the fake host's certificate authority to the client's options and leaves verification on. A
// client made without it fails against the same listener with kTls, so tests that use https_url()
// need these options.
ClientOptions trusting() {
  ClientOptions options;
  options.TEST_extra_ca_file = FakeForge::ca_file().string();
  return options;
}

TEST(HttpClient, HeadersRepeatAndMatchWithoutCaseBodiesStopAtTheCap) {
  FakeForge fake;
  fake.route("GET", "/h",
             FakeAnswer{.status = 201,
                        .body = "0123456789abcdefghijklmnopqrstuvwxyz",
                        .headers = {{"Link", "<a>"}, {"link", "<b>"}, {"X-Thing", "1"}}});
  Client client;
  auto answer = client.perform({.url = fake.http_url() + "/h", .headers = {{"X-Mine", "a"}, {"X-Mine", "b"}}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 201);
  // The answer's headers are kept under keys that compare without case, so "Link" and "link" are
  // two entries of one key and neither overwrites the other.
  EXPECT_EQ(answer->headers.count("LINK"), 2u);
  EXPECT_EQ(header_value(answer->headers, "Link"), "<a>") << "the first of repeated headers";
  EXPECT_EQ(header_value(answer->headers, "x-thing"), "1");
  EXPECT_FALSE(answer->truncated);
  auto seen = fake.requests().back();
  // Two request headers of the same name go out as two lines; they are not merged, and the second
  // does not replace the first.
  EXPECT_EQ(seen.header_count("x-mine"), 2u);
  EXPECT_EQ(seen.header("user-agent"), "q7-desktop");

  // A cap cuts the body and still succeeds. The body has 36 bytes and the cap is 10, yet 11 are
  // kept: the cap plus one byte, "0123456789" and then "a". A caller that must not hold more than
  // its cap has to drop that last byte itself, going by truncated.
  auto capped = client.perform({.url = fake.http_url() + "/h", .body_cap = 10});
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->body, "0123456789a");
}

// libcurl and the libraries it brings are not loaded at start-up, where they slowed every later library's
// loading; the first request loads them.
// The areas make their clients at start: making one must not load curl either.
TEST(HttpClient, CurlIsLoadedByTheFirstRequestNotAtStart) {
  FakeForge fake;
  fake.route("GET", "/first", FakeAnswer{.status = 200, .body = "ok"});
  Client client;
  // The walk covers the whole process, so this holds only while nothing in it has made a request
  // before. It comes after the client is made, which shows that the constructor leaves curl alone.
  EXPECT_FALSE(curl_is_loaded());
  auto answer = client.perform({.url = fake.http_url() + "/first"});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "ok");
  EXPECT_TRUE(curl_is_loaded());
}

// Two bounds with different outcomes: body_limit refuses the whole answer with kTooLarge, body_cap
// keeps a shortened one. The limit itself is still allowed: 1000 bytes pass a limit of 1000 and
// fail one of 999.
TEST(HttpClient, BodiesPastTheLimitAreRefusedWhetherAnnouncedOrReceived) {
  FakeForge fake;
  fake.route("GET", "/exact", FakeAnswer{.body = std::string(1000, 'a')});
  fake.route("GET", "/error", FakeAnswer{.status = 500, .body = std::string(1001, 'e')});
  // The suffix keeps the shift in 64 bits; 8 << 30 would overflow an int.
  fake.route("GET", "/announced", FakeAnswer{.announced_length = 8ull << 30});
  fake.route("GET", "/endless", FakeAnswer{.endless = true});
  struct Case {
    std::string method, path;
    uint64_t limit;
    // When the cap is below the limit it decides first, and the limit no longer refuses. With 1000
    // bytes, a limit of 10 and a cap of 5, the answer succeeds with 5 + 1 = 6 bytes; the announced
    // 8 GiB with a cap of 100 gives 101.
    std::optional<uint64_t> cap;
    std::optional<size_t> body;  // the body an answer keeps; none: refused as too large
  } cases[] = {
      {"GET", "/exact", 1000, std::nullopt, 1000},
      {"GET", "/exact", 999, std::nullopt, std::nullopt},   // by its Content-Length
      {"GET", "/error", 1000, std::nullopt, std::nullopt},  // whatever the status
      {"GET", "/announced", 1 << 20, std::nullopt, std::nullopt},
      {"GET", "/endless", 1 << 20, std::nullopt, std::nullopt},  // by the bytes received
      {"GET", "/exact", 10, 5, 6},                               // a smaller cap cuts instead
      {"GET", "/announced", 1 << 20, 100, 101},
      {"HEAD", "/announced", 1000, std::nullopt, 0},  // an answer to HEAD has no body
  };
  Client client;
  for (const auto& c : cases) {
    auto answer =
        client.perform({.method = c.method, .url = fake.http_url() + c.path, .body_cap = c.cap, .body_limit = c.limit});
    std::string label = c.method + " " + c.path + " " + std::to_string(c.limit);
    if (!c.body) {
      ASSERT_FALSE(answer) << label;
      EXPECT_EQ(answer.error().kind, ErrorKind::kTooLarge) << label << ": " << answer.error().message;
      // The message names the limit that was asked for, not the size of the answer, so it reads
      // the same whether the length was announced or the bytes were counted. An endless body has
      // no size to report.
      EXPECT_EQ(answer.error().message, "the answer is larger than " + std::to_string(c.limit) + " bytes");
    } else {
      ASSERT_TRUE(answer) << label << ": " << answer.error().message;
      EXPECT_EQ(answer->body.size(), *c.body) << label;
    }
  }
}

TEST(HttpClient, RedirectsOnlyThroughTheCallersRule) {
  FakeForge fake;
  fake.route("GET", "/a", FakeAnswer{.status = 302, .headers = {{"Location", "/b"}}});
  fake.route("POST", "/p", FakeAnswer{.status = 303, .headers = {{"Location", "/b"}}});
  fake.route("GET", "/b", FakeAnswer{.body = "b"});
  Client client;
  auto plain = client.perform({.url = fake.http_url() + "/a"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302) << "no automatic redirects";

  std::vector<std::string> asked;
  // The rule is asked with the next address before it is requested, and its result decides:
  // kFollow goes on, an error ends the request. Without a rule the 302 itself is the answer, as
  // above.
  auto follow = [&](const std::string& next,
                    const std::vector<std::string>&) -> std::expected<RedirectStep, std::string> {
    asked.push_back(next);
    return RedirectStep::kFollow;
  };
  auto followed = client.perform({.url = fake.http_url() + "/a", .redirect = follow});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "b");
  EXPECT_EQ(followed->redirects, 1);
  // The Location was only "/b". The rule gets it already resolved against the address that sent
  // it, so it can judge scheme and host without knowing the previous hop. One hop asks once.
  EXPECT_EQ(asked, std::vector<std::string>{fake.http_url() + "/b"});

  // "/b" has a route for GET only, and the last request the fake logged is the one made after the
  // redirect, so its method shows what the 303 turned the POST into.
  auto posted = client.perform({.method = "POST", .url = fake.http_url() + "/p", .body = "x", .redirect = follow});
  ASSERT_TRUE(posted);
  EXPECT_EQ(fake.requests().back().method, "GET") << "303 continues as a GET";

  // The text the rule returns becomes the error's message unchanged, under a kind of its own, so a
  // caller can tell its own refusal from a failed connection.
  auto refused = client.perform({.url = fake.http_url() + "/a", .redirect = [](auto&, auto&) {
                                   return std::expected<RedirectStep, std::string>(std::unexpected("no"));
                                 }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kRedirectRefused);
  EXPECT_EQ(refused.error().message, "no");
}

TEST(HttpClient, TlsIsVerifiedAlwaysAndTestHooksReachNamedHosts) {
  FakeForge fake;
  fake.route("GET", "/x", FakeAnswer{.body = "ok"});
  // This client knows nothing of the fake host's authority, so the handshake has to fail, and with
  // kTls rather than the general kNetwork.
  auto untrusted = Client().perform({.url = fake.https_url() + "/x"});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::kTls);

  auto trusted = Client(trusting()).perform({.url = fake.https_url() + "/x"});
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_TRUE(fake.requests().back().tls);

  ClientOptions mapped = trusting();
  // Connections for the named host are led to the fake's listener while the URL keeps the public
  // name. The Host header below is therefore "api.github.com", and nothing is sent to the real
  // service.
  mapped.TEST_connect_to = {fake.connect_to("api.github.com")};
  auto named = Client(mapped).perform({.url = "https://api.github.com/x"});
  ASSERT_TRUE(named) << named.error().message << " " << named.error().detail;
  EXPECT_EQ(fake.requests().back().header("host"), "api.github.com");
}

TEST(HttpClient, FailuresHaveKinds) {
  FakeForge fake;
  fake.route("GET", "/slow", FakeAnswer{.body = "late", .delay = std::chrono::milliseconds(1500)});
  fake.route("GET", "/drop", FakeAnswer{.drop = true});
  Client client;
  // The answer is held back for 1500 ms and the request allows 200, so the timeout comes first by
  // a wide margin even on a slow machine.
  auto slow = client.perform({.url = fake.http_url() + "/slow", .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::kTimeout);

  // The flag is set before the request starts, so the result does not depend on timing. The
  // request holds only a pointer to it, so the flag has to live until perform returns.
  std::atomic<bool> cancel{true};
  auto cancelled = client.perform({.url = fake.http_url() + "/slow", .cancel = &cancel});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::kCancelled);

  auto dropped = client.perform({.url = fake.http_url() + "/drop"});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, ErrorKind::kNetwork);

  // A scheme other than HTTP is a mistake in the request, not a network failure, and has the kind
  // that says so.
  auto ftp = client.perform({.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, ErrorKind::kInvalid);
  // A line break inside a value would end the header and start another one of the value's
  // choosing. The request is refused as invalid instead of being sent with the break removed.
  auto header = client.perform({.url = fake.http_url() + "/x", .headers = {{"X", "a\r\nInjected: 1"}}});
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().kind, ErrorKind::kInvalid);
}

// The fault behind a posted-twice comment: a host that keeps connections open, and a write whose connection dies
// after the host read it, before any byte of the answer. curl resends a request by itself when a connection it
// reused dies so; a write never rides one, and its loss reaches the caller. Reads keep sharing connections.
TEST(HttpClient, AWriteGoesOutOnceOnAConnectionOfItsOwn) {
  FakeForge fake;
  fake.route("GET", "/read", FakeAnswer{.body = "r"});
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) fake.route(method, "/write", FakeAnswer{.body = "w"});
  fake.route("POST", "/taken", FakeAnswer{.cut = true});
  fake.route("POST", "/unread", FakeAnswer{.cut_unread = true});
  // The loop runs over the plain and the TLS listener, and the second needs the fake's authority.
  Client client(trusting());
  for (const std::string& base : {fake.http_url(), fake.https_url()}) {
    // Both rounds share one fake, and the request counts further down must cover only the current
    // base.
    fake.clear_log();
    // Sends a request and returns the client's port as the fake saw it. Two requests with the same
    // port travelled on one connection; a different port means a new one. It reads the last logged
    // request, so calls must not overlap.
    auto port_of = [&](const Request& request) {
      auto answer = client.perform(request);
      EXPECT_TRUE(answer) << base << " " << request.method << ": " << answer.error().message;
      return fake.requests().back().peer_port;
    };
    const int kept = port_of({.url = base + "/read"});
    EXPECT_EQ(port_of({.url = base + "/read"}), kept) << base << ": reads share the connection";
    std::set<int> writes;
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
      const int port = port_of({.method = method, .url = base + "/write", .body = "{}"});
      EXPECT_NE(port, kept) << base << " " << method;
      // insert reports false for a port already in the set. Together with the check above, the
      // four writes must use four ports that differ from one another and from the kept one.
      EXPECT_TRUE(writes.insert(port).second) << base << " " << method << ": no write's connection is kept";
    }
    EXPECT_EQ(port_of({.url = base + "/read"}), kept) << base << ": the writes left the kept connection alone";
    // The method alone does not decide: reads_only marks a POST as harmless to repeat, which lets
    // it use the shared connection.
    EXPECT_EQ(port_of({.method = "POST", .url = base + "/write", .body = "{}", .reads_only = true}), kept)
        << base << ": a POST that only reads shares it";

    for (const char* path : {"/taken", "/unread"}) {
      fake.clear_log();
      auto lost = client.perform({.method = "POST", .url = base + path, .body = R"({"body":"a comment"})"});
      ASSERT_FALSE(lost) << base << path;
      // The client sees the same loss whether or not the host had read the request, so both paths
      // give kAnswerLost. The caller must take it as "may have been done".
      EXPECT_EQ(lost.error().kind, ErrorKind::kAnswerLost) << base << path << ": " << lost.error().message;
      EXPECT_EQ(lost.error().message, "the answer was lost");
      // The fake logs what it has read: one request for "/taken", where a resend would show as
      // two, and none for "/unread".
      EXPECT_EQ(fake.requests().size(), path == std::string("/taken") ? 1u : 0u) << base << path << ": sent once";
    }
    EXPECT_EQ(port_of({.url = base + "/read"}), kept) << base;
  }
  // A port bound but not listening refuses the connection: nothing went out, and the failure says so.
  int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose a free port.
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), size), 0);
  // Reads back the port that was chosen, still in network byte order; ntohs turns it round for the
  // URL.
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // The socket stays open during the request so that no other program can take the port and
  // answer.
  auto refused =
      client.perform({.method = "POST", .url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
  ::close(bound);
  ASSERT_FALSE(refused);
  // kNetwork, not kAnswerLost: a refused connection carried nothing, so here the caller knows the
  // write was not done.
  EXPECT_EQ(refused.error().kind, ErrorKind::kNetwork) << refused.error().message;
}

TEST(HttpClient, LoopbackNeverGoesThroughAProxy) {
  FakeForge fake;
  fake.route("GET", "/x", FakeAnswer{.body = "direct"});
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("no_proxy", "example.test", 1);
  // The loopback names are added after the user's own entries, which stay in force.
  EXPECT_EQ(no_proxy_list(), "example.test,localhost,127.0.0.1,::1");
  // The client is made after the variables are set. Were the proxy used, the request would go to
  // port 1 and never reach the fake, so the body "direct" proves the way taken.
  auto answer = Client().perform({.url = fake.http_url() + "/x"});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "direct");
}

TEST(HttpClient, PeerCheckSeesEveryConnectionBeforeAnythingIsSent) {
  FakeForge fake;
  fake.route("GET", "/a", FakeAnswer{.status = 302, .headers = {{"Location", "/b"}}});
  fake.route("GET", "/b", FakeAnswer{.body = "b"});
  std::vector<std::string> seen;
  ClientOptions options;
  // The current address is added before the count is compared, so the first call sees a size of 1
  // and passes, and later calls are refused. The vector is captured by reference and has to
  // outlive the client.
  options.peer_check = [&](std::string_view address) -> std::expected<void, std::string> {
    seen.emplace_back(address);
    if (seen.size() > 1) return std::unexpected(std::string("not there"));
    return {};
  };
  Client client(options);
  auto follow = [](const std::string&, const std::vector<std::string>&) -> std::expected<RedirectStep, std::string> {
    return RedirectStep::kFollow;
  };
  // The first hop passes; the redirect's connection (reused) is asked again and refused.
  auto answer = client.perform({.url = fake.http_url() + "/a", .redirect = follow});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::kPeerRefused);
  EXPECT_EQ(answer.error().message, "not there");
  // The same address twice: the check belongs to each hop, not to each new connection. A check
  // tied to connecting would have been skipped for the reused one.
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  // Only "/a" was logged, so the refusal came before the request for "/b" was sent. The count is
  // asserted first because the next line indexes the list.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/a");
}

TEST(HttpClient, LocalNetworkAddresses) {
  struct Case {
    const char* address;
    bool local;
  };
  for (auto c : {Case{"127.0.0.1", true},
                 Case{"127.255.0.9", true},
                 Case{"10.1.2.3", true},
                 Case{"172.16.0.1", true},
                 Case{"172.31.255.255", true},
                 Case{"172.32.0.1", false},
                 Case{"192.168.1.1", true},
                 Case{"169.254.169.254", true},
                 Case{"100.64.0.1", true},
                 Case{"100.128.0.1", false},
                 Case{"0.0.0.0", true},
                 Case{"8.8.8.8", false},
                 Case{"93.184.216.34", false},
                 Case{"::1", true},
                 Case{"::", true},
                 Case{"fe80::1", true},
                 Case{"fd12:3456::1", true},
                 Case{"fc00::1", true},
                 Case{"::ffff:127.0.0.1", true},
                 Case{"::ffff:10.0.0.1", true},
                 Case{"::ffff:8.8.8.8", false},
                 Case{"2001:4860:4860::8888", false},
                 Case{"", false},
                 Case{"localhost", false}}) {
    EXPECT_EQ(is_local_network_address(c.address), c.local) << c.address;
  }
}

}  // namespace
}  // namespace q7::http
