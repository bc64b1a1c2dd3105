// The text view on the interface's origin answered without WebKit: requests as the shell delivers them, real files
// in a real AppState's project. Its answers are the command's, so the command is the reference.
#include "assets/text_view_route.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "fs/text_view.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

// Escapes each byte outside ASCII letters, digits, dot, hyphen and underscore, so a whole path
// fits in one query value: "sub/a b" becomes sub%2Fa%20b. The loop variable is unsigned because
// isalnum takes no negative values and byte 0xC3 has to print as %C3.
std::string route_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string route_header(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

// Member order matters: root is built from dir, and app, declared last, is destroyed before dir.
// fs::canonical needs an existing path, so "p b" is added after it and created in the constructor.
// The space in the name makes the root need escaping in the query.
struct RouteProject {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "p b";
  AppState app;
  RouteProject() {
    fs::create_directories(root / "sub");
    app.register_project_window(root, "main");
  }
  SchemeResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& method = "GET") {
    SchemeRequest request{
        "main", method,
        "q7app://app/fs/text-view?root=" + route_encoded(root.string()) + "&path=" + route_encoded(path),
        std::move(headers)};
    // The callback may run before the handler returns or later on another thread; get() waits in
    // both cases, which also keeps the promise alive for the reference the callback holds.
    std::promise<SchemeResponse> answered;
    handle_text_view_request(app, std::move(request),
                             [&](SchemeResponse response) { answered.set_value(std::move(response)); });
    return answered.get_future().get();
  }
};

TEST(TextViewRoute, AnswersWhatTheCommandAnswers) {
  RouteProject p;
  // Ends at most one 44-byte line past kEditableLimit, so the file lands just over the limit.
  std::string large;
  while (large.size() <= kEditableLimit) large += "a line of an ordinary text file, ASCII only\n";
  // The strings with NUL bytes give their length, as a plain literal would end at the first NUL:
  // FF FE h 0 i 0 is 6 bytes. "\x7F" stands apart from "ELF" because E is a hex digit and would be
  // read into the escape.
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"plain.txt", "hello\nworld\n"},
      {"bom.txt", "\xEF\xBB\xBF\xEF\xBB\xBFtwo marks: the second is text"},
      {"latin.txt", "caf\xE9 na\xEFve, " + std::string(200, 'x')},
      {"utf16.txt", std::string("\xFF\xFEh\0i\0", 6)},
      {"empty.txt", ""},
      {"binary.bin", std::string("\x7F"
                                 "ELF\0\0\0\1\2",
                                 9)},
      {"large.txt", large},
      {"sub/caf\xC3\xA9 & co+1.txt", "named with a space, an ampersand and a plus"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    test::write_text(p.root / file.name, file.bytes);
    auto view = read_text_view(p.root, file.name, std::nullopt, false);
    ASSERT_TRUE(view) << view.error();
    auto answer = p.get(file.name);
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Compared with the view's text and not with file.bytes, since the answer is declared as UTF-8
    // whatever encoding the file is stored in.
    EXPECT_EQ(answer.body, view->text);
    EXPECT_EQ(route_header(answer, "X-Q7-Encoding"), view->encoding);
    EXPECT_EQ(route_header(answer, "X-Q7-Truncated"), view->truncated ? "true" : "false");
    EXPECT_EQ(route_header(answer, "X-Q7-Total-Bytes"), std::to_string(view->total_bytes));
    EXPECT_EQ(route_header(answer, "X-Q7-Editable"), view->editable ? "true" : "false");
    EXPECT_EQ(route_header(answer, "Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(TextViewRoute, RefusesWhatTheCommandRefusesAndOtherOrigins) {
  RouteProject p;
  test::write_text(p.root / "a.txt", "text");
  // Lies beside the root, not in it; its text is what the loop looks for in refused answers.
  test::write_text(p.root.parent_path() / "outside.txt", "secret");
  const std::string root = route_encoded(p.root.string());
  // The statuses tell the refusals apart: 400 for a query that can't be read, 403 for a foreign
  // origin or a root that isn't open, 405 for the method, 422 for a path that can't be shown.
  // ..%2Foutside.txt has to be judged after decoding, as ../outside.txt.
  const struct {
    const char* what;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    std::string body;
  } cases[] = {
      {"the interface's origin", "?root=" + root + "&path=a.txt", {{"origin", "q7app://app"}}, "GET", 200, "text"},
      {"another origin", "?root=" + root + "&path=a.txt", {{"Origin", "q7proto://localhost"}}, "GET", 403, ""},
      {"an opaque origin", "?root=" + root + "&path=a.txt", {{"Origin", "null"}}, "GET", 403, ""},
      {"not a read", "?root=" + root + "&path=a.txt", {}, "POST", 405, ""},
      {"no path", "?root=" + root, {}, "GET", 400, ""},
      {"a broken escape", "?root=" + root + "&path=a%2", {}, "GET", 400, ""},
      {"a NUL", "?root=" + root + "&path=a.txt%00", {}, "GET", 400, ""},
      {"a root not open", "?root=%2Ftmp&path=a.txt", {}, "GET", 403, "project not open: /tmp"},
      {"out of the root", "?root=" + root + "&path=..%2Foutside.txt", {}, "GET", 422, ""},
      {"a missing file", "?root=" + root + "&path=none.txt", {}, "GET", 422, ""},
      {"a folder", "?root=" + root + "&path=sub", {}, "GET", 422, "sub is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<SchemeResponse> answered;
    handle_text_view_request(p.app, {"main", c.method, "q7app://app/fs/text-view" + c.uri, c.headers},
                             [&](SchemeResponse response) { answered.set_value(std::move(response)); });
    auto answer = answered.get_future().get();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // An empty body in the table means the wording is not checked, not that the answer is empty.
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    if (c.status != 200) {
      EXPECT_EQ(answer.body.find("secret"), std::string::npos);
    }
    // No other page may take any answer in as a script, a style or a picture, nor keep it.
    EXPECT_EQ(route_header(answer, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(route_header(answer, "Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(route_header(answer, "Cache-Control"), "no-store");
  }
}

// A file's old side from git: a real repository (in a folder of the project) with a file committed, then changed
// in the index and again in the working tree; the bytes come back exactly as stored (CR LF, no last line end,
// bytes that are not UTF-8), and every other request is refused without running anything.
TEST(BaseFileRoute, AnswersTheIndexsAndTheLastCommitsBytes) {
  RouteProject p;
  const fs::path repo = p.root / "sub";
  // Gives git a fixed name and address, so the commit does not depend on the machine's settings.
  // These options belong before the subcommand, hence args go last. A failed ASSERT_TRUE leaves
  // just this lambda, which has to return void for it.
  auto git = [&](std::vector<std::string> args) {
    ProcessSpec spec;
    spec.argv = {"git", "-C", repo.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto ran = run_process(spec);
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().message);
  };
  // Three different contents, so an answer taken from the wrong copy can't pass.
  const std::string committed = "one\r\ntwo\r\n", staged = "caf\xE9\nno end", worktree = "changed\n";
  git({"init", "-q", "-b", "main"});
  test::write_text(repo / "a b.txt", committed);
  git({"add", "."});
  git({"commit", "-q", "-m", "Start"});
  // Added after the commit, this becomes the index's copy while HEAD keeps the first; the third
  // write below is not added, so git holds no copy of it.
  test::write_text(repo / "a b.txt", staged);
  git({"add", "."});
  test::write_text(repo / "a b.txt", worktree);
  // Inside the open project but outside the repository, so a check against the project's root
  // alone would let it through.
  test::write_text(p.root / "outside.txt", "secret");
  const std::string root = route_encoded(p.root.string());
  const std::string file = "&path=" + route_encoded("a b.txt");
  // repo is relative to root: sub holds the repository, and none does not exist. HEAD%3Aa decodes
  // to HEAD:a, which git could read as a revision and a path, so it must not work as a file name.
  const struct {
    const char* what;
    std::string query;
    std::string method;
    int status;
    std::string body;
  } cases[] = {
      {"the index's copy", "?root=" + root + "&repo=sub" + file + "&side=index", "GET", 200, staged},
      {"the last commit's copy", "?root=" + root + "&repo=sub" + file + "&side=head", "GET", 200, committed},
      {"another side", "?root=" + root + "&repo=sub" + file + "&side=worktree", "GET", 400, ""},
      {"no repository", "?root=" + root + file + "&side=index", "GET", 400, ""},
      {"not a read", "?root=" + root + "&repo=sub" + file + "&side=index", "POST", 405, ""},
      {"a root not open", "?root=%2Ftmp&repo=sub" + file + "&side=index", "GET", 403, "project not open: /tmp"},
      {"a file git does not keep", "?root=" + root + "&repo=sub&path=none.txt&side=index", "GET", 422, ""},
      {"out of the repository", "?root=" + root + "&repo=sub&path=..%2Foutside.txt&side=head", "GET", 422, ""},
      {"a revision in the path", "?root=" + root + "&repo=sub&path=HEAD%3Aa&side=head", "GET", 422, ""},
      {"a folder that is no repository", "?root=" + root + "&repo=none" + file + "&side=index", "GET", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<SchemeResponse> answered;
    handle_base_file_request(p.app, {"main", c.method, "q7app://app/git/base-file" + c.query, {}},
                             [&](SchemeResponse response) { answered.set_value(std::move(response)); });
    auto answer = answered.get_future().get();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    if (c.status != 200) {
      EXPECT_EQ(answer.body.find("secret"), std::string::npos);
    }
    // Checked outside the status branch, so the refusals need both headers as well.
    EXPECT_EQ(route_header(answer, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(route_header(answer, "Cross-Origin-Resource-Policy"), "same-origin");
  }
}

}  // namespace
}  // namespace q7
