// The loopback media server through a real HTTP client: its addresses, the token, the same answers as the
// local-file scheme (ranges, refusals, window projects and grants), and nothing beyond them.
#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "assets/asset_scheme.h"
#include "assets/media_server.h"
#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

// Runs a MediaServer over a temporary project folder and checks the status, headers and body of
// its replies through httplib. Served registers folder w for window A, leaves folder x outside it,
// and takes the base address from the server. A request path is that base's path followed by the
// file's absolute path, percent-encoded into one segment. The server finds the allowed roots
// through a callback on the shared AppState, so the second test ends by changing that state and
// requesting again under the same token.
std::string encode_media_path(const fs::path& path) {
  std::string out;
  // Bytes are read as unsigned char because std::isalnum is undefined for negative values. Slashes
  // are encoded as well, so /w/a.png becomes %2Fw%2Fa.png.
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Members are built in this order and destroyed in reverse: root and loose need dir, and server
// must go before the app its callback reads. The callback holds this, so a Served must stay where
// it was built.
struct Served {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "w";
  fs::path loose = fs::canonical(dir.path()) / "x";
  AppState app;
  MediaServer server{[this](std::string_view window) { return asset_roots(app, window); }};
  std::string base;  // of window A
  std::unique_ptr<httplib::Client> client;

  Served() {
    fs::create_directories(root);
    fs::create_directories(root / "sub.webm");
    fs::create_directories(loose);
    test::write_text(root / "clip.webm", "");
    // Growing an empty file gives 10 MiB without writing the bytes, more than the 4 MiB that one
    // range answer carries below.
    fs::resize_file(root / "clip.webm", 10485760);
    test::write_text(root / "a.png", std::string(300, 'p'));
    test::write_text(root / "notes.txt", "notes");
    test::write_text(loose / "song.ogg", std::string(100, 'o'));
    fs::create_symlink(loose / "song.ogg", root / "out.ogg");
    app.register_project_window(root, "A");
    base = server.base_for("A").value();
    static const std::regex kAddress(R"(http://127\.0\.0\.1:(\d+)/[0-9a-f]{64}/A/)");
    std::smatch match;
    // The client stays null unless the address has the expected form, so each test asserts on it
    // before its first request.
    if (std::regex_match(base, match, kAddress)) client = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(match[1]));
  }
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
  // Dropping two characters removes A/ and keeps the slash before it. The label's own slash
  // becomes %2F, so it can't start a new segment.
  EXPECT_EQ(other, s.base.substr(0, s.base.size() - 2) + "win%202%2Fx/");

  // An open-ended range is capped: 4194304 of the 10485760 bytes come back, and Content-Range
  // shows where the next request should start.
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

  // 10485760 - 10485000 leaves 760 bytes. Applying the range again to that short body would start
  // far past its end.
  auto later = s.get(s.base, s.root / "clip.webm", {{"Range", "bytes=10485000-"}});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 206);
  EXPECT_EQ(later->body.size(), 760u) << "the range is cut once, not again by the HTTP library";
  EXPECT_EQ(later->get_header_value("Content-Range"), "bytes 10485000-10485759/10485760");
  // A suffix longer than the file covers all 300 bytes, and the answer is still 206.
  auto tail = s.get(s.base, s.root / "a.png", {{"Range", "bytes=-500"}});
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->get_header_value("Content-Range"), "bytes 0-299/300");
  // The last valid offset is 299, so a start of 300 can't be met and the reply gives just the
  // size.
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
  // Changes the last digit to another hex digit, so the token keeps its form and length and
  // differs in value alone.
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
      {"/" + token + "/A/" + encode_media_path(s.root), 403},             // a folder: no listing
      {"/" + token + "/A/" + encode_media_path(s.root / "sub.webm"), 404},  // nor of one with a media name
      {"/" + token + "/A/" + encode_media_path(s.root / "notes.txt"), 403},
      {"/" + token + "/A/" + encode_media_path(s.root / "out.ogg"), 403},  // a link out of the project
      {"/" + token + "/B/" + file, 403},                         // not B's project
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
  // B has no project and song.ogg was refused to A above, so the grant alone explains this 200.
  auto granted = s.client->Get("/" + token + "/B/" + encode_media_path(s.loose / "song.ogg"));
  EXPECT_EQ(granted->status, 200);
  EXPECT_EQ(granted->get_header_value("Content-Type"), "audio/ogg");
  s.app.unregister_project_window(s.root, "A");
  // This file was served to A in the last case above. The project's removal takes effect although
  // the address is unchanged.
  EXPECT_EQ(s.client->Get("/" + token + "/A/" + file)->status, 403) << "closed in the window";
}

}  // namespace
}  // namespace q7
