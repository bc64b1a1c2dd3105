// The local-file scheme answered without WebKit: requests as the shell delivers them, real files, the allowed
// roots of real AppState windows and grants.
#include "assets/asset_scheme.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Escapes each byte but letters, digits, '.', '-' and '_', the slashes too, so an absolute path
// travels as one URI segment: "/w/a.png" becomes "%2Fw%2Fa.png".
std::string encode(const fs::path& path) {
  std::string out;
  // Read as unsigned because std::isalnum is undefined for negative values, and so that a byte
  // such as 0xE9 is written as "%E9".
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A fresh tree for each test: "w" is the allowed root, and its sibling "x" holds what lies outside
// it.
struct Files {
  test::TempDir dir;
  // Declared after dir, whose path its initializer reads. It is canonical so that a symlink in the
  // temporary folder's own path cannot make files under the root look outside it.
  fs::path root = fs::canonical(dir.path()) / "w";
  Files() {
    fs::create_directories(root);
    sized("clip.webm", 10485760);
    sized("a.png", 300);
    sized("tiny.ogg", 100);
    sized("empty.gif", 0);
    // These two sit on either side of the whole-file limit: 67108864 bytes (64 MiB) are still
    // served whole, one byte more gives 413 unless a range is asked for.
    sized("exact.mp4", 67108864);
    sized("over.mp4", 67108865);
    test::write_text(root / "notes.txt", "notes");
    fs::create_directories(root.parent_path() / "x");
    test::write_text(root.parent_path() / "x/a.png", "outside");
    // One link leaves the root and one stays in it, so the tests can tell refusal by target from
    // refusal of links as such.
    fs::create_symlink(root.parent_path() / "x/a.png", root / "out.png");
    fs::create_symlink(root / "a.png", root / "alias.jpg");
    fs::create_directories(root / "dir.png");
  }
  // Creates the file empty and extends it with resize_file, so large files need no written content
  // and read as zeros. From 3 bytes up it starts with "abc", which shows that a body begins at
  // offset 0.
  void sized(const std::string& name, uint64_t size) {
    test::write_text(root / name, "");
    fs::resize_file(root / name, size);
    if (size >= 3) {
      // Mode "r+b" writes over the first bytes and keeps the size; "wb" would cut the file back to
      // nothing.
      std::FILE* file = std::fopen((root / name).c_str(), "r+b");
      std::fputs("abc", file);
      std::fclose(file);
    }
  }
  // An empty `allowed` stands for the root alone, so a request with no allowed roots at all cannot
  // be made through this helper.
  SchemeResponse get(const std::string& uri_path, Headers headers = {}, const std::vector<fs::path>& allowed = {}) {
    SchemeRequest request{"main", "GET", "q7asset://localhost" + uri_path, std::move(headers)};
    return serve_asset(allowed.empty() ? std::vector<fs::path>{root} : allowed, read_asset_request(request));
  }
  // The "?v=2" makes each request through here also check that the query is not taken as part of
  // the file name.
  SchemeResponse file(const std::string& name, Headers headers = {}) {
    return get(fmt::format("/{}?v=2", encode(root / name)), std::move(headers));
  }
};

// Compares names exactly, case included, and returns a marker for an absent header so that it
// differs from one with an empty value.
std::string header(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

std::vector<std::string> names(const SchemeResponse& response) {
  std::vector<std::string> out;
  for (const auto& entry : response.headers) out.push_back(entry.first);
  return out;
}

TEST(AssetScheme, RangesAndWholeFiles) {
  Files f;
  // An open range is answered with at most 4194304 bytes (4 MiB), hence 0-4194303 of 10485760. The
  // lower-case header name must be recognised as well as the "Range" used below.
  auto first = f.file("clip.webm", {{"range", "bytes=0-"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body.size(), 4194304u);
  EXPECT_EQ(first.body.substr(0, 3), "abc");
  EXPECT_EQ(names(first),
            (std::vector<std::string>{"Content-Type", "Accept-Ranges", "Cache-Control", "X-Content-Type-Options",
                                      "Content-Security-Policy", "Content-Range"}));
  EXPECT_EQ(header(first, "Content-Range"), "bytes 0-4194303/10485760");
  EXPECT_EQ(header(first, "Content-Type"), "video/webm");
  EXPECT_EQ(header(first, "Cache-Control"), "no-store");
  EXPECT_EQ(header(first, "Content-Security-Policy"), kAssetCsp);

  struct Case {
    std::string file;
    std::string range;
    int status;
    std::string content_range;
    size_t bytes;
  };
  // A range that is malformed, reversed, too large a number or in another unit is ignored and the
  // whole file comes with 200; a well-formed one that selects no byte gives 416. Of several ranges
  // only the first is answered. A suffix longer than the file takes all of it, and the last 10
  // bytes of 67108865 start at 67108855.
  const std::vector<Case> cases = {
      {"a.png", "bytes=-500", 206, "bytes 0-299/300", 300},
      {"tiny.ogg", "bytes=100-", 416, "bytes */100", 0},
      {"tiny.ogg", "bytes=-0", 416, "bytes */100", 0},
      {"empty.gif", "bytes=0-", 416, "bytes */0", 0},
      {"empty.gif", "bytes=-5", 416, "bytes */0", 0},
      {"a.png", "bytes=500-100", 200, "<none>", 300},
      {"a.png", "bytes=0-99, 200-299", 206, "bytes 0-99/300", 100},
      {"a.png", " BYTES = 5 - 9 ", 206, "bytes 5-9/300", 5},
      {"a.png", "bytes=, ,10-", 206, "bytes 10-299/300", 290},
      {"a.png", "items=0-9", 200, "<none>", 300},
      {"a.png", "bytes=5", 200, "<none>", 300},
      {"a.png", "bytes=-", 200, "<none>", 300},
      {"a.png", "bytes=+5-9", 200, "<none>", 300},
      {"a.png", "bytes=0-99999999999999999999", 200, "<none>", 300},
      {"a.png", "bytes=0-\x01", 200, "<none>", 300},
      {"exact.mp4", "", 200, "<none>", 67108864},
      {"over.mp4", "", 413, "<none>", 0},
      {"over.mp4", "bytes=0-", 206, "bytes 0-4194303/67108865", 4194304},
      {"over.mp4", "bytes=-10", 206, "bytes 67108855-67108864/67108865", 10},
  };
  for (const auto& c : cases) {
    Headers headers;
    // An empty range in the table means that no Range header is sent, not one with an empty value.
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    auto response = f.file(c.file, headers);
    EXPECT_EQ(response.status, c.status) << c.file << " " << c.range;
    EXPECT_EQ(header(response, "Content-Range"), c.content_range) << c.file << " " << c.range;
    EXPECT_EQ(response.body.size(), c.bytes) << c.file << " " << c.range;
    if (c.status == 416) {
      EXPECT_EQ(names(response), (std::vector<std::string>{"Content-Range", "Cache-Control"}));
    }
    if (c.status == 413) {
      EXPECT_EQ(names(response), (std::vector<std::string>{"Cache-Control"}));
    }
  }
}

TEST(AssetScheme, RefusesWhatIsNotAnAllowedMediaFile) {
  Files f;
  const std::string dir = encode(f.root);
  struct Case {
    std::string uri_path;
    int status;
  };
  // Broken escapes, a NUL and a path that is not absolute once decoded give 400. What lies outside
  // the root or has no media type gives 403, and 404 is left for an allowed media name with no
  // regular file behind it. "wx/a.png" shares the root's leading characters, so the roots must be
  // compared by whole path components.
  const std::vector<Case> cases = {
      {"/" + dir + "%2Fnotes.txt", 403},
      {"/", 400},
      {"", 400},
      {"/%2Fw%zz", 400},
      {"/%2Fw%4", 400},
      {"/w/clip.mp4", 400},
      {"/%2Fw%00.png", 400},
      {"/%2F%FF.png", 403},
      {"/" + dir + "%2F..%2Fx%2Fa.png", 403},
      {"/" + dir + "%2Fout.png", 403},
      {"/" + dir + "%2F.png", 403},
      {"/" + dir + "%2Fmissing.png", 404},
      {"/" + dir + "%2Fdir.png", 404},
      {"/" + encode(f.root.parent_path() / "wx/a.png"), 403},
  };
  for (const auto& c : cases) EXPECT_EQ(f.get(c.uri_path).status, c.status) << c.uri_path;
  EXPECT_EQ(names(f.get("/")), std::vector<std::string>{"Cache-Control"});
  EXPECT_TRUE(f.get("/").body.empty());

  // A link inside the root to a file inside it is served with the requested name's type; HEAD like GET.
  auto alias = f.file("alias.jpg");
  EXPECT_EQ(alias.status, 200);
  EXPECT_EQ(header(alias, "Content-Type"), "image/jpeg");
  SchemeRequest head{"main", "HEAD", "q7asset://localhost/" + encode(f.root / "a.png"), {}};
  // The scheme's answer to HEAD still carries the 300 bytes.
  EXPECT_EQ(serve_asset({f.root}, read_asset_request(head)).body.size(), 300u);
  // The session's runtime folder is never served, even when granted.
  if (auto runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && fs::path(runtime).is_absolute()) {
    // weakly_canonical accepts a file that does not exist yet, where canonical would throw. The
    // path is itself the allowed entry below, so the 403 can only come from the runtime folder
    // rule.
    fs::path granted = fs::weakly_canonical(fs::path(runtime) / "shot.png");
    test::write_text(granted, "png");
    SchemeRequest request{"main", "GET", "q7asset://localhost/" + encode(granted), {}};
    EXPECT_EQ(serve_asset({granted}, read_asset_request(request)).status, 403);
  }
  // A FIFO never blocks the server: it is not a regular file.
  ASSERT_EQ(::mkfifo((f.root / "pipe.mp3").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here: a regression
  // would hang this test rather than fail it.
  EXPECT_EQ(f.file("pipe.mp3").status, 404);
}

// Names that are not UTF-8 (Latin-1 "café" and "cafè", shown alike) are each served by their own bytes.
TEST(AssetScheme, ANameThatIsNotUtf8IsServedByItsBytes) {
  Files f;
  // The differing sizes, 30 and 40, tell which of the two files was served.
  f.sized("caf\xE9.png", 30);
  f.sized("caf\xE8.png", 40);
  auto latin = f.file("caf\xE9.png");
  EXPECT_EQ(latin.status, 200);
  EXPECT_EQ(latin.body.size(), 30u);
  EXPECT_EQ(header(latin, "Content-Type"), "image/png");
  EXPECT_EQ(f.file("caf\xE8.png").body.size(), 40u);
  // %EF%BF%BD is U+FFFD, the character shown in place of an undecodable byte.
  EXPECT_EQ(f.get(fmt::format("/{}%2Fcaf%EF%BF%BD.png", encode(f.root))).status, 404) << "the text shown names no file";
}

TEST(AssetScheme, WindowsSeeTheirProjectsAndEveryGrant) {
  Files f;
  AppState app;
  app.register_project_window(f.root, "A");
  fs::path loose = f.root.parent_path() / "x";
  // Waits on the future until the handler has answered, so the promise captured by reference
  // outlives the callback on whichever thread it runs.
  auto ask = [&](const std::string& window, const fs::path& file) {
    std::promise<SchemeResponse> answered;
    handle_asset_request(app, {window, "GET", "q7asset://localhost/" + encode(file), {}},
                         [&](SchemeResponse response) { answered.set_value(std::move(response)); });
    return answered.get_future().get().status;
  };
  EXPECT_EQ(ask("A", f.root / "a.png"), 200);
  EXPECT_EQ(ask("B", f.root / "a.png"), 403) << "not B's project";
  EXPECT_EQ(ask("B", loose / "a.png"), 403);
  app.grant_loose_file(loose, "a.png");
  EXPECT_EQ(ask("B", loose / "a.png"), 200) << "a grant holds for every window";
  EXPECT_EQ(ask("A", f.root / "out.png"), 200) << "the link's target is granted now";
  // Only the project goes; the grant made above is not tied to the window.
  app.unregister_project_window(f.root, "A");
  EXPECT_EQ(ask("A", f.root / "a.png"), 403) << "closed in the window";
}

TEST(AssetScheme, MimeTypesAndUriPaths) {
  EXPECT_EQ(mime_for_path("/a/Photo.PNG"), "image/png");
  EXPECT_EQ(mime_for_path("/a/b.heif"), "image/heic");
  // A leading dot alone does not start an extension, so ".png" is a name without a type.
  EXPECT_EQ(mime_for_path("/a/.png"), std::nullopt);
  EXPECT_EQ(mime_for_path("/a/png."), std::nullopt);
  EXPECT_EQ(mime_for_path("/a/.."), std::nullopt);
  EXPECT_EQ(mime_for_path("/a/x.pdf"), std::nullopt);
  // Query and fragment are cut off, but the escapes stay: decoding is left to a later step.
  EXPECT_EQ(uri_path("q7asset://localhost/%2Fa.png?v=1#t"), "/%2Fa.png");
  EXPECT_EQ(uri_path("q7proto://localhost"), "");
  EXPECT_EQ(uri_path("q7proto:/shell/v1"), "/shell/v1");
}

}  // namespace
}  // namespace q7
