// The loopback media server through a real HTTP client: its addresses, the token, the same answers as the
// local-file scheme (ranges, refusals, window projects and grants), and nothing beyond them; and through raw
// sockets, the peers that must not hold it: trickling heads, tokenless requests, too many connections.
#include "assets/media_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "assets/asset_scheme.h"
#include "support/test_env.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

std::string encode_media_path(const fs::path& path) {
  std::string out;
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct Served {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "w";
  fs::path loose = fs::canonical(dir.path()) / "x";
  AppState app;
  MediaServer server;
  std::string base;  // of window A
  int port = 0;
  std::unique_ptr<httplib::Client> client;
  std::atomic<int> lookups{0};  // of a window's roots: a request that got as far as the files

  explicit Served(MediaServerLimits limits = {})
      : server(
            [this](std::string_view window) {
              ++lookups;
              return asset_roots(app, window);
            },
            limits) {
    fs::create_directories(root);
    fs::create_directories(root / "sub.webm");
    fs::create_directories(loose);
    test::write_text(root / "clip.webm", "");
    fs::resize_file(root / "clip.webm", 10485760);
    test::write_text(root / "a.png", std::string(300, 'p'));
    test::write_text(root / "notes.txt", "notes");
    test::write_text(loose / "song.ogg", std::string(100, 'o'));
    fs::create_symlink(loose / "song.ogg", root / "out.ogg");
    app.register_project_window(root, "A");
    base = server.base_for("A").value();
    static const std::regex kAddress(R"(http://127\.0\.0\.1:(\d+)/[0-9a-f]{64}/A/)");
    std::smatch match;
    if (std::regex_match(base, match, kAddress)) {
      port = std::stoi(match[1]);
      client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }
  }
  std::string token() const { return base.substr(base.find('/', 7) + 1, 64); }
  // The path of an address under `prefix` (a base), as the client sends it.
  static std::string path_of(const std::string& prefix) { return prefix.substr(prefix.find('/', 7)); }
  httplib::Result get(const std::string& prefix, const fs::path& file, httplib::Headers headers = {}) {
    return client->Get(path_of(prefix) + encode_media_path(file), headers);
  }
};

TEST(MediaServer, ServesTheSchemesAnswersUnderItsToken) {
  Served s;
  ASSERT_TRUE(s.client) << s.base;
  EXPECT_EQ(s.server.base_for("A").value(), s.base) << "one server, one token per run";
  auto other = s.server.base_for("win 2/x").value();
  EXPECT_EQ(other, s.base.substr(0, s.base.size() - 2) + "win%202%2Fx/");

  auto first = s.get(s.base, s.root / "clip.webm", {{"Range", "bytes=0-"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 206);
  EXPECT_EQ(first->body.size(), 4194304u);
  EXPECT_EQ(first->get_header_value("Content-Range"), "bytes 0-4194303/10485760");
  EXPECT_EQ(first->get_header_value("Content-Type"), "video/webm");
  EXPECT_EQ(first->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(first->get_header_value("Content-Security-Policy"), kAssetCsp);
  EXPECT_EQ(first->get_header_value_count("Content-Range"), 1u);

  auto later = s.get(s.base, s.root / "clip.webm", {{"Range", "bytes=10485000-"}});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 206);
  EXPECT_EQ(later->body.size(), 760u) << "the range is cut once, not again by the HTTP library";
  EXPECT_EQ(later->get_header_value("Content-Range"), "bytes 10485000-10485759/10485760");
  auto tail = s.get(s.base, s.root / "a.png", {{"Range", "bytes=-500"}});
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->get_header_value("Content-Range"), "bytes 0-299/300");
  auto past = s.get(s.base, s.root / "a.png", {{"Range", "bytes=300-"}});
  EXPECT_EQ(past->status, 416);
  EXPECT_EQ(past->get_header_value("Content-Range"), "bytes */300");
  auto whole = s.get(s.base, s.root / "a.png");
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, std::string(300, 'p'));
  auto head = s.client->Head(Served::path_of(s.base) + encode_media_path(s.root / "a.png"));
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(head->get_header_value("Content-Length"), "300");
}

TEST(MediaServer, RefusesWithoutTheTokenAndOutsideTheWindowsFiles) {
  Served s;
  ASSERT_TRUE(s.client) << s.base;
  const std::string token = s.base.substr(s.base.find('/', 7) + 1, 64);
  std::string wrong = token;
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  const std::string file = encode_media_path(s.root / "a.png");
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/" + wrong + "/A/" + file, 404},
      {"/" + token.substr(0, 63) + "/A/" + file, 404},
      {"/" + token + "0/A/" + file, 404},
      {"/A/" + file, 404},
      {"/" + token + "/" + file, 404},
      {"/" + token + "/A/", 400},
      {"/", 404},
      {"/" + token + "/A/" + encode_media_path(s.root), 403},               // a folder: no listing
      {"/" + token + "/A/" + encode_media_path(s.root / "sub.webm"), 404},  // nor of one with a media name
      {"/" + token + "/A/" + encode_media_path(s.root / "notes.txt"), 403},
      {"/" + token + "/A/" + encode_media_path(s.root / "out.ogg"), 403},  // a link out of the project
      {"/" + token + "/B/" + file, 403},                                   // not B's project
      {"/" + token + "/A/" + encode_media_path(s.loose / "song.ogg"), 403},
      {"/" + token + "/A/" + file + "?v=2", 200},
  };
  for (const auto& c : cases) {
    auto answer = s.client->Get(c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.path;
    if (c.status != 200) {
      EXPECT_TRUE(answer->body.empty()) << c.path;
    }
  }
  EXPECT_EQ(s.client->Post("/" + token + "/A/" + file, "x", "text/plain")->status, 404);

  // A grant holds for every window, as in the scheme.
  s.app.grant_loose_file(s.loose, "song.ogg");
  auto granted = s.client->Get("/" + token + "/B/" + encode_media_path(s.loose / "song.ogg"));
  EXPECT_EQ(granted->status, 200);
  EXPECT_EQ(granted->get_header_value("Content-Type"), "audio/ogg");
  s.app.unregister_project_window(s.root, "A");
  EXPECT_EQ(s.client->Get("/" + token + "/A/" + file)->status, 403) << "closed in the window";
}

// ---- peers that must not hold the server ----

UniqueFd connect_to(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

bool send_text(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What the server sends until it closes the connection, or until `wait` passes; `closed` tells which.
struct Received {
  std::string text;
  bool closed = false;
};
Received receive_until_closed(int fd, std::chrono::milliseconds wait) {
  Received out;
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.text.append(chunk, static_cast<size_t>(n));
  }
}

// Whether the server has answered or closed a connection that is still waiting for its head.
bool answered_or_closed(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

TEST(MediaServer, AnswersUnderTricklingPeersThatHoldNoThread) {
  Served s;
  ASSERT_TRUE(s.client) << s.base;
  // Each peer sends a head that could still lead to the token, one byte every two seconds.
  const std::string trickle = "GET /0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef/A/x HTTP/1.1";
  std::vector<UniqueFd> peers;
  for (int i = 0; i < 32; ++i) {
    peers.push_back(connect_to(s.port));
    ASSERT_TRUE(peers.back()) << i;
  }
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (size_t byte = 0; byte < trickle.size() && !stop; ++byte) {
      for (auto& peer : peers) send_text(peer.get(), trickle.substr(byte, 1));
      for (int tick = 0; tick < 20 && !stop; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  httplib::Client kept("127.0.0.1", s.port);
  kept.set_keep_alive(true);
  const std::string path = Served::path_of(s.base) + encode_media_path(s.root / "a.png");
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 500 : 2000));
    for (httplib::Client* client : {s.client.get(), &kept}) {
      auto started = std::chrono::steady_clock::now();
      auto answer = client->Get(path);
      auto took = std::chrono::steady_clock::now() - started;
      ASSERT_TRUE(answer) << round;
      EXPECT_EQ(answer->status, 200) << round;
      EXPECT_LT(took, std::chrono::seconds(1)) << "round " << round;
    }
  }
  stop = true;
  sender.join();
  for (auto& peer : peers) EXPECT_FALSE(answered_or_closed(peer.get())) << "a plausible head has its full deadline";
}

TEST(MediaServer, RefusesTokenlessHeadsAtOnceAndEndsHeadsPastTheirDeadline) {
  Served s;
  ASSERT_TRUE(s.client) << s.base;
  const std::string token = s.token();
  std::string wrong = token;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    std::string sent;  // never a whole head: the answer must not wait for one
    std::string status_line;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /A", "HTTP/1.1 404 Not Found"},
      {"GET /" + token.substr(0, 10) + "/", "HTTP/1.1 404 Not Found"},
      {"GET /" + wrong, "HTTP/1.1 404 Not Found"},
      {"get /" + token, "HTTP/1.1 404 Not Found"},
      {"\x16\x03\x01", "HTTP/1.1 404 Not Found"},            // a TLS hello
      {"", "HTTP/1.1 431 Request Header Fields Too Large"},  // 16 KiB of head without its end, below
  };
  cases[std::size(cases) - 1].sent = "GET /" + token + "/A/x HTTP/1.1\r\nX: ";
  cases[std::size(cases) - 1].sent.resize(16 * 1024, 'x');
  for (const auto& c : cases) {
    UniqueFd peer = connect_to(s.port);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(send_text(peer.get(), c.sent));
    // The head deadline is ten seconds: an answer and a close well before it come from the refusal.
    Received got = receive_until_closed(peer.get(), std::chrono::seconds(5));
    EXPECT_TRUE(got.text.starts_with(c.status_line + "\r\n")) << c.sent.substr(0, 80) << ": " << got.text;
    EXPECT_TRUE(got.closed) << c.sent.substr(0, 80);
  }

  // A head that could still lead to the token, or a right token with a head that never ends, is closed at its
  // deadline, counted from the connection, however steadily its bytes come.
  Served quick(MediaServerLimits{.head_deadline = std::chrono::milliseconds(1000)});
  struct Slow {
    std::string first;      // sent at once
    std::string_view then;  // a byte every 200 ms
  } slow[] = {{"GET /0123", "a"}, {"GET /" + quick.token() + "/A/x HTTP/1.1\r\n", "A"}};
  for (const auto& c : slow) {
    // Before the connection: the server may take it, and start its deadline, before connect_to returns.
    auto started = std::chrono::steady_clock::now();
    UniqueFd peer = connect_to(quick.port);
    ASSERT_TRUE(peer);
    bool closed = !send_text(peer.get(), c.first);
    while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      closed =
          !send_text(peer.get(), c.then) || receive_until_closed(peer.get(), std::chrono::milliseconds(200)).closed;
    }
    EXPECT_TRUE(closed) << c.first.substr(0, 20);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000)) << c.first.substr(0, 20);
  }
}

TEST(MediaServer, AtItsConnectionCapTheOldestPeerWithoutTheTokenGoes) {
  Served s(MediaServerLimits{.max_connections = 4});
  ASSERT_TRUE(s.client) << s.base;
  std::vector<UniqueFd> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(connect_to(s.port));
    ASSERT_TRUE(send_text(peers.back().get(), "GET /ab"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all four taken in before the real request
  auto answer = s.client->Get(Served::path_of(s.base) + encode_media_path(s.root / "a.png"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(receive_until_closed(peers[0].get(), std::chrono::seconds(5)).closed) << "the oldest silent peer";
  for (size_t i = 1; i < peers.size(); ++i) EXPECT_FALSE(answered_or_closed(peers[i].get())) << i;
}

// A page that reached the port under a name of its own (a host name of the attacker's rebound to 127.0.0.1) has a
// Host of that name: only the server's own address and port are answered, and nothing else looks at a file.
TEST(MediaServer, AnswersOnlyAHostThatNamesItsOwnAddress) {
  Served s;
  ASSERT_TRUE(s.client) << s.base;
  const std::string port = std::to_string(s.port);
  const std::string request = "GET /" + s.token() + "/A/" + encode_media_path(s.root / "a.png") + " HTTP/1.1\r\n";
  struct Case {
    std::string fields;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"host: LocalHost:" + port + "\r\n", 200},
      {"Host: rebound.example:" + port + "\r\n", 421},
      {"Host: 127.0.0.1.nip.io:" + port + "\r\n", 421},
      {"Host: localhost.rebound.example:" + port + "\r\n", 421},
      {"Host: 127.0.0.1\r\n", 421},
      {"Host: 127.0.0.1:" + std::to_string(s.port + 1) + "\r\n", 421},
      {"Host: 127.0.0.1:" + port + "0\r\n", 421},
      {"Host: [::1]:" + port + "\r\n", 421},  // not where it listens
      {"Host: 0.0.0.0:" + port + "\r\n", 421},
      {"Host: \r\n", 421},
      {"", 421},  // no Host at all
      {"Host: 127.0.0.1:" + port + "\r\nHost: rebound.example:" + port + "\r\n", 421},
  };
  for (const auto& c : cases) {
    const int before = s.lookups;
    UniqueFd peer = connect_to(s.port);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(send_text(peer.get(), request + c.fields + "Connection: close\r\n\r\n"));
    Received got = receive_until_closed(peer.get(), std::chrono::seconds(5));
    const std::string status_line = "HTTP/1.1 " + std::to_string(c.status) + " ";
    EXPECT_TRUE(got.text.starts_with(status_line)) << c.fields << ": " << got.text.substr(0, 80);
    EXPECT_TRUE(got.closed) << c.fields;
    if (c.status == 421) {
      EXPECT_NE(got.text.find("Content-Length: 0\r\n"), std::string::npos) << c.fields;
      EXPECT_EQ(s.lookups, before) << "a misdirected request reached the files: " << c.fields;
    }
  }
}

}  // namespace
}  // namespace q7
