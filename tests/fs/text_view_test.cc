/*
 * Drives the file-viewing commands as a page would: fs_sniff for kind and encoding,
 * fs_read_text_view for capped text, fs_text_window and fs_text_find for large files. The fixture
 * opens a temporary project folder, and its helpers send named commands with JSON arguments and
 * hand back the parsed answer or the error text. Tables cover the content cases; the other tests
 * cover argument checks, the project boundary and loose files granted on their own.
 */
#include "fs/text_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <thread>

#include "fs/command_harness.h"
#include "project/paths.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using test::write_text;
using namespace std::string_literals;

// The s suffix keeps the embedded zero bytes, so the string is 20 bytes long; as a plain C string
// it would end after the first 8.
const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01"s;

// Each test gets its own folder, application state and command table, so files and grants from one
// test do not reach another.
class TextView : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project is a subfolder of the temporary folder, so "../outside" names a place that is
    // beyond the project but still inside the sandbox.
    root = *canonical_form(dir.path()) / "proj";
    fs::create_directories(root);
    state.register_project_window(root, "main");
  }
  // The answer as the page receives it, so key order and null members are checked too.
  std::expected<OrderedJson, std::string> call(const std::string& name, Json args) {
    // A root given by the test wins, which lets tests ask for a folder that is not open or for a
    // loose file's folder.
    if (!args.contains("root")) args["root"] = root.string();
    auto r = commands.call(name, args);
    if (!r) return std::unexpected(r.error());
    return OrderedJson::parse(answer_to_text(*r));
  }
  std::string error_of(const std::string& name, Json args) {
    auto r = call(name, std::move(args));
    // An unexpected success becomes "<ok>", so a comparison with an error text fails readably
    // instead of reading an error that is not there.
    return r ? "<ok>" : r.error();
  }
  test::TempDir dir;
  fs::path root;
  AppState state;
  // Declared after state because it is built from it, and members are initialised in declaration
  // order.
  test::Commands commands{state};
};

TEST_F(TextView, SniffTable) {
  struct Case {
    std::string name, content, expected;
  };
  // M stands for the modification time, known only once the file is written. The pair notes.txt
  // and SCAN.PDF shows that a PDF marker alone does not decide: at the very start of a .txt file
  // it stays text, while after 100 spaces in a .PDF file it still gives binary. In script, both
  // carriage returns before the line feed are left out of firstLine.
  const std::vector<Case> cases = {
      {"image.png", kPng,
       R"({"size":20,"kind":"binary","encoding":null,"magic":"png","firstLine":null,)"
       R"("modeLine":null,"mtimeMs":M})"},
      {"notes.txt", "%PDF-1.7 not really\nsecond",
       R"({"size":26,"kind":"text","encoding":"utf-8","magic":null,)"
       R"("firstLine":"%PDF-1.7 not really","modeLine":null,"mtimeMs":M})"},
      {"SCAN.PDF", std::string(100, ' ') + "%PDF-1.4\n",
       R"({"size":109,"kind":"binary","encoding":null,"magic":"pdf",)"
       R"("firstLine":null,"modeLine":null,"mtimeMs":M})"},
      {"wide.txt", "\xFF\xFEh\0i\0"s,
       R"({"size":6,"kind":"text","encoding":"utf-16le","magic":null,)"
       R"("firstLine":"hi","modeLine":null,"mtimeMs":M})"},
      {"empty", "",
       R"({"size":0,"kind":"empty","encoding":null,"magic":null,"firstLine":null,)"
       R"("modeLine":null,"mtimeMs":M})"},
      {"script", "#!/bin/sh\r\r\n# vim: set ft=sh :\n",
       R"({"size":31,"kind":"text","encoding":"utf-8","magic":null,)"
       R"("firstLine":"#!/bin/sh","modeLine":"# vim: set ft=sh :",)"
       R"("mtimeMs":M})"},
  };
  for (const auto& c : cases) {
    write_text(root / c.name, c.content);
    struct stat st {};
    ASSERT_EQ(::stat((root / c.name).c_str(), &st), 0);
    std::string expected = c.expected;
    // Puts the file's real time in place of the single M. Seconds are multiplied by 1000 and
    // nanoseconds divided by 1000000, so a part of a millisecond is dropped, not rounded.
    expected.replace(expected.find(":M}") + 1, 1,
                     std::to_string(uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000));
    // An explicit null has to be accepted like a missing argument, and neither value may change
    // the answer for these local files.
    for (Json no_download : {Json(nullptr), Json(true)}) {
      auto answer = call("fs_sniff", {{"path", c.name}, {"noDownload", no_download}});
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(answer->dump(), expected) << c.name;
    }
  }
}

TEST_F(TextView, SniffEdgesAndErrors) {
  write_text(root / "old.txt", "x");
  // Both times lie one day before 1970. Such a time is negative in epoch terms, and the answer
  // gives null for it instead of a number.
  struct utimbuf old_times {
    - 86400, -86400
  };
  ASSERT_EQ(::utime((root / "old.txt").c_str(), &old_times), 0);
  EXPECT_TRUE(call("fs_sniff", {{"path", "old.txt"}}).value()["mtimeMs"].is_null());

  fs::create_directory(root / "folder");
  EXPECT_EQ(error_of("fs_sniff", {{"path", "folder"}}), "folder is a directory");
  EXPECT_EQ(error_of("fs_read_text_view", {{"path", "folder"}}), "folder is a directory");
  EXPECT_TRUE(error_of("fs_sniff", {{"path", "gone.txt"}}).starts_with("cannot read gone.txt: No such file"));
  EXPECT_EQ(error_of("fs_sniff", {{"path", "../outside"}}), "path outside project");
  // A named pipe never blocks either command.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // Nothing ever opens the pipe for writing, so a command that opened it in the ordinary blocking
  // way would hang here instead of failing.
  EXPECT_EQ(error_of("fs_sniff", {{"path", "pipe"}}), "pipe is not a regular file");
  EXPECT_EQ(error_of("fs_read_text_view", {{"path", "pipe"}}), "pipe is not a regular file");
  // Neither this request nor the next has a file named "a" behind it: the unopened root and the
  // wrongly typed argument are reported before the missing file is.
  EXPECT_EQ(error_of("fs_sniff", {{"root", "/nowhere"}, {"path", "a"}}), "project not open: /nowhere");
  EXPECT_EQ(error_of("fs_sniff", {{"path", "a"}, {"noDownload", "yes"}}),
            "invalid args `noDownload` for command `fs_sniff`: invalid type: string, expected a boolean");
}

TEST_F(TextView, ViewTable) {
  const std::string mib(kEditableLimit, 'a');
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string name, content;
    std::optional<uint64_t> max_bytes;
    std::string text, encoding;
    bool truncated;
    uint64_t total;
    bool editable;
  };
  // An empty max_bytes leaves the argument out. In cut.txt a cap of 4 would end after two of the
  // euro sign's three bytes, so the text goes back to "ab" while total stays 5. In bom.txt the
  // three mark bytes count towards the total but are not in the text. The file one byte over
  // kEditableLimit is still shown whole, only not editable, and the same goes for late-bad.txt,
  // whose bad byte at offset 70000 reads as U+FFFD.
  const std::vector<Case> cases = {
      {"empty.txt", "", {}, "", "utf-8", false, 0, true},
      {"ten.txt", "0123456789", 0, "", "utf-8", true, 10, false},
      {"exact.txt", mib, {}, mib, "utf-8", false, kEditableLimit, true},
      {"over.txt", mib + "a", {}, mib + "a", "utf-8", false, kEditableLimit + 1, false},
      {"bom.txt", "\xEF\xBB\xBFhi", {}, "hi", "utf-8-bom", false, 5, true},
      {"wide.txt", "\xFF\xFEh\0i\0"s, {}, "hi", "utf-16le", false, 6, false},
      {"cut.txt", "ab" + euro, 4, "ab", "utf-8", true, 5, false},
      {"late-bad.txt",
       std::string(70000, 'x') + "\xFF",
       {},
       std::string(70000, 'x') + "\xEF\xBF\xBD",
       "utf-8",
       false,
       70001,
       false},
      {"image.png", kPng, {}, "\xEF\xBF\xBDPNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01"s, "utf-8", false, 20, false},
  };
  for (const auto& c : cases) {
    write_text(root / c.name, c.content);
    Json args = {{"path", c.name}};
    if (c.max_bytes) args["maxBytes"] = *c.max_bytes;
    auto answer = call("fs_read_text_view", args);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    OrderedJson expected = {{"text", c.text},
                            {"encoding", c.encoding},
                            {"truncated", c.truncated},
                            {"totalBytes", c.total},
                            {"editable", c.editable}};
    // Comparing whole objects also catches a member too many or one left out.
    EXPECT_EQ(*answer, expected) << c.name;
  }
}

TEST_F(TextView, ViewCapsAndArguments) {
  write_text(root / "x", "small");
  // The limit itself is still accepted; the refusal starts one byte above it.
  EXPECT_TRUE(call("fs_read_text_view", {{"path", "x"}, {"maxBytes", kTextViewLimit}}));
  // The cap is refused before the file is looked at: even a missing file gets the cap's text.
  EXPECT_EQ(error_of("fs_read_text_view", {{"path", "x"}, {"maxBytes", kTextViewLimit + 1}}),
            "x: requested view is too large (> 20 MB)");
  EXPECT_EQ(error_of("fs_read_text_view", {{"path", "none"}, {"maxBytes", kTextViewLimit + 1}}),
            "none: requested view is too large (> 20 MB)");
  EXPECT_TRUE(error_of("fs_read_text_view", {{"path", "x"}, {"maxBytes", -1}}).starts_with("invalid args `maxBytes`"));
  EXPECT_TRUE(error_of("fs_read_text_view", {{"path", "x"}, {"maxBytes", 1.5}}).starts_with("invalid args `maxBytes`"));
  EXPECT_TRUE(
      error_of("fs_read_text_view", {{"path", "x"}, {"noDownload", 1}}).starts_with("invalid args `noDownload`"));
  EXPECT_TRUE(error_of("fs_read_text_view", {{"path", "missing"}, {"noDownload", true}})
                  .starts_with("cannot read missing: No such file"));
  // The path looks as if it were inside the project, but the link leads to the filesystem root, so
  // a check on the path's text alone would let it through.
  fs::create_directory_symlink("/", root / "out");
  EXPECT_EQ(error_of("fs_read_text_view", {{"path", "out/etc/passwd"}}), "path outside project");

  // A loose file granted through its folder is served; its neighbours are not.
  test::TempDir loose;
  write_text(loose / "note.md", "# hi");
  state.grant_loose_file(loose.path(), "note.md");
  auto granted = call("fs_read_text_view", {{"root", loose.path().string()}, {"path", "note.md"}});
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ((*granted)["text"], "# hi");
  // The folder itself was never opened as a project, so a name without a grant gets the same
  // refusal as an unknown root.
  EXPECT_EQ(error_of("fs_sniff", {{"root", loose.path().string()}, {"path", "other.md"}}),
            "project not open: " + loose.path().string());
}

}  // namespace
}  // namespace q7

namespace q7 {
namespace {

// The large-file view's commands: windows by offset, line and end with the count beside them, find, and the
// path guard and argument checks every file command has.
TEST_F(TextView, LargeFileWindowsAndFind) {
  // The lines start at offsets 0, 6 and 11, and the file is 17 bytes long; the expected offsets
  // below follow from these.
  write_text(root / "log", "alpha\nbeta\ngamma\n");
  // Eight bytes back from 17 is offset 9, inside "beta", so the window moves on to the next line
  // start at 11.
  auto end = call("fs_text_window", {{"path", "log"}, {"atEnd", true}, {"maxBytes", 8}});
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ((*end)["text"], "gamma\n");
  EXPECT_EQ((*end)["offset"], 11);
  EXPECT_EQ((*end)["end"], 17);
  EXPECT_EQ((*end)["totalBytes"], 17);
  auto by_line = call("fs_text_window", {{"path", "log"}, {"line", 1}});
  // The index is built in the background: asked again until it is done (a loaded machine takes its time).
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       by_line && (*by_line)["indexDone"] != true && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    by_line = call("fs_text_window", {{"path", "log"}, {"line", 1}});
  }
  // The loop also ends on an error or after 30 seconds, so the answer is checked only here.
  ASSERT_TRUE(by_line) << by_line.error();
  EXPECT_EQ((*by_line)["text"], "beta\ngamma\n");
  EXPECT_EQ((*by_line)["line"], 1);
  EXPECT_EQ((*by_line)["lines"], 3);
  auto past = call("fs_text_window", {{"path", "log"}, {"line", 3}});
  ASSERT_TRUE(past);
  EXPECT_FALSE(past->contains("text"));
  // Offset 2 falls inside "alpha", so the window starts at the next line, offset 6.
  EXPECT_EQ((*call("fs_text_window", {{"path", "log"}, {"offset", 2}}))["text"], "beta\ngamma\n");
  EXPECT_EQ((*call("fs_text_find", {{"path", "log"}, {"text", "mm"}}))["offset"], 13);
  // The match starts at 13. From 14 only one "m" is left, and finding nothing is answered with
  // null, not with an error.
  EXPECT_EQ((*call("fs_text_find", {{"path", "log"}, {"text", "mm"}, {"from", 14}}))["offset"], nullptr);
  EXPECT_TRUE(error_of("fs_text_window", {{"path", "missing"}}).starts_with("cannot read missing"));
  EXPECT_TRUE(error_of("fs_text_window", {{"path", "log"}, {"line", -1}}).starts_with("invalid args `line`"));
  EXPECT_TRUE(error_of("fs_text_find", {{"path", "log"}}).starts_with("invalid args"));
  fs::create_directory_symlink("/", root / "out");
  EXPECT_EQ(error_of("fs_text_window", {{"path", "out/etc/passwd"}}), "path outside project");
}

}  // namespace
}  // namespace q7
