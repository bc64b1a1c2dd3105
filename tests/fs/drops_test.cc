/*
 * Checks what happens to files dropped on a window: how names are cleaned and numbered, how base64
 * text is decoded, which paths a window may use and for how long, and how the drop commands store
 * bytes. The name and decoding tests are tables over functions without shared state. The grant
 * tests run in a fixed order, since recorded drops pile up in one DropGrants and the test clock is
 * moved forward between checks. The command tests open a project window, call commands by name and
 * then look at the files on disk.
 */
#include "fs/drops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/clock.h"
#include "fs/drop_commands.h"
#include "project/paths.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using test::read_text;
using test::write_text;
using namespace std::chrono_literals;

// Separators, colons and control characters each become "-", and leading full stops go. So
// "../../x:y" loses its first "..", then each "/" and the ":" turn into "-", giving "-..-x-y". A
// name with nothing left falls back to "Dropped file".
TEST(DropNames, CleaningTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../../x:y", "-..-x-y"},
      {".bashrc", "bashrc"},
      {"   ", "Dropped file"},
      {"", "Dropped file"},
      {"...", "Dropped file"},
      {"a\tb\x7f"
       "c",
       "a-b-c"},
      {"a\\b", "a-b"},
      {"\xC2\xA0 . .x \xE3\x80\x80", ".x"},  // trimmed, leading full stops, trimmed again
      {"  notes.txt ", "notes.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_drop_name(c.in), c.out) << c.in;
  // The space must be trimmed before the full stop is stripped, or it would shield the full stop
  // and leave a hidden name.
  EXPECT_EQ(clean_drop_name(" .hidden"), "hidden");
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "\xC3\xA9";  // two bytes each: cut by characters, not bytes
  // The limit is 200 characters, here 400 bytes; a limit counted in bytes would give half of that.
  EXPECT_EQ(clean_drop_name(long_name), long_name.substr(0, 400));
}

// A number goes before the last extension. If the stem already ends in a space and a number from 2
// up, counting goes on from there: "photo 3" leads to "photo 4", but "photo 1" to "photo 1 2". The
// row with 4294967295 needs a sum wider than 32 bits, which would otherwise wrap to 0.
TEST(DropNames, CandidateTable) {
  struct Case {
    std::string name, first, second;
  } cases[] = {
      {"photo.png", "photo 2.png", "photo 3.png"},
      {"photo 3.png", "photo 4.png", "photo 5.png"},
      {"photo 1.png", "photo 1 2.png", "photo 1 3.png"},
      {"photo +7.png", "photo 8.png", "photo 9.png"},
      {"report.final.pdf", "report.final 2.pdf", "report.final 3.pdf"},
      {".env", ".env 2", ".env 3"},
      {"notes", "notes 2", "notes 3"},
      {" 5.txt", " 5 2.txt", " 5 3.txt"},  // a space only at the start is no separator
      {"a 4294967295", "a 4294967296", "a 4294967297"},
      {"a 4294967296", "a 4294967296 2", "a 4294967296 3"},  // not a 32-bit number
      {"a 2x.txt", "a 2x 2.txt", "a 2x 3.txt"},
  };
  for (const auto& c : cases) {
    NameCandidates candidates("/f", c.name);
    // Index 0 is the name unchanged; numbering starts at index 1.
    EXPECT_EQ(candidates.at(0), fs::path("/f") / c.name);
    EXPECT_EQ(candidates.at(1), fs::path("/f") / c.first) << c.name;
    EXPECT_EQ(candidates.at(2), fs::path("/f") / c.second) << c.name;
  }
  NameCandidates candidates("/f", "x");
  // Indexes run from 0 to kMaxNameCandidates - 1, and the first one past that gives no value, so a
  // search for a free name has an end.
  EXPECT_TRUE(candidates.at(kMaxNameCandidates - 1).has_value());
  EXPECT_FALSE(candidates.at(kMaxNameCandidates).has_value());
}

// White space is skipped, the first "=" ends the input and missing padding is accepted. A single
// left-over character carries only 6 bits, so "a" decodes to nothing instead of failing.
// Characters of the URL alphabet and a "data:" prefix are errors when they come before any "=".
TEST(DropBase64, LenientDecoding) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8 \t", "hello"},
      {"aGk=ignored -_!", "hi"},
      {"aGk", "hi"},
      {"aGVsbA", "hell"},
      {"a", ""},
      {"", ""},
      {"data:text/plain;base64,aGk=", std::nullopt},
      {"aG-k", std::nullopt},
      {"aG_k", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_lenient(c.in), c.out) << c.in;
  std::string wrapped;
  std::string plain;
  for (int i = 0; i < 40; ++i) plain += "QUJDRA==";  // "ABCD" repeated, padded each time: only the first counts
  EXPECT_EQ(decode_base64_lenient(plain), "ABCD");
  // Four lines of 76 characters make 304, so with the line breaks skipped the result must equal
  // that of one unbroken run, 228 bytes.
  std::string line(76, 'Q');
  for (int i = 0; i < 4; ++i) wrapped += line + "\r\n";
  EXPECT_EQ(decode_base64_lenient(wrapped), decode_base64_lenient(std::string(304, 'Q')));
}

class DropGrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected texts are built from base, and the answers name resolved paths, so base has to
    // be resolved too.
    base = *canonical_form(dir.path());
    // "data/a" and "data/ab" begin with the same letters, which shows up a grant compared as plain
    // text instead of by path component.
    for (const char* name : {"data/a/f.txt", "data/ab/g.txt", "proj/in.txt"}) write_text(base / name, "x");
  }
  // Folds both outcomes into one string: the accepted paths, each followed by ";", or the error
  // text. An empty list therefore gives "".
  std::string check(std::vector<std::string> paths, std::string_view window, std::vector<fs::path> roots = {}) {
    auto checked = check_dropped_paths(paths, roots, grants, window);
    if (!checked) return checked.error();
    std::string out;
    for (const auto& p : *checked) out += path_text(p) + ";";
    return out;
  }
  test::TempDir dir;
  fs::path base;
  DropGrants grants;
};

TEST_F(DropGrantsTest, WindowsPrefixesRootsAndExpiry) {
  record_dropped_paths(grants, "main", {(base / "data/a").string(), "relative/ignored"});
  std::string inside = (base / "data/a/f.txt").string();
  EXPECT_EQ(check({inside}, "main"), inside + ";");
  // The path is resolved before it is compared, and the granted folder itself is covered along
  // with what lies in it.
  EXPECT_EQ(check({(base / "data/a/.././a").string()}, "main"), (base / "data/a").string() + ";");
  EXPECT_EQ(check({inside}, "w2"), inside + " was not dropped onto this window");
  // A grant reaches down from the dropped folder, not up to its parent.
  EXPECT_EQ(check({(base / "data").string()}, "main"), (base / "data").string() + " was not dropped onto this window");
  std::string beside = (base / "data/ab/g.txt").string();
  // One path without a grant fails the whole list, and the error names that path even though the
  // one before it is fine.
  EXPECT_EQ(check({inside, beside}, "main"), beside + " was not dropped onto this window");
  // A path under one of the given roots needs no grant: w2 has had nothing dropped on it yet.
  EXPECT_EQ(check({(base / "proj/in.txt").string()}, "w2", {base / "proj"}), (base / "proj/in.txt").string() + ";");
  std::string missing = (base / "nope").string();
  // The missing path has no grant either, so this error shows that the file is looked up before
  // grants are consulted.
  EXPECT_EQ(check({missing, inside}, "main"), "cannot read " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(check({}, "main"), "");

  // A link dropped onto the window grants its target, which is what every later check sees.
  fs::create_symlink(base / "data/ab", base / "link");
  record_dropped_paths(grants, "w2", {(base / "link").string()});
  EXPECT_EQ(check({beside}, "w2"), beside + ";");

  // A grant lasts ten minutes: it holds 599 seconds after the drop and is gone once 600 have
  // passed.
  TEST_advance_clock(599s);
  EXPECT_EQ(check({inside}, "main"), inside + ";");
  TEST_advance_clock(1s);
  EXPECT_EQ(check({inside}, "main"), inside + " was not dropped onto this window");
  EXPECT_EQ(check({inside}, "main", {base / "data"}), inside + ";");  // roots still count
  // Dropping again after expiry grants afresh, this time the single file and not its folder.
  record_dropped_paths(grants, "main", {inside});
  EXPECT_EQ(check({inside}, "main"), inside + ";");
  grants.revoke_window_grants("main");
  // Revoking for a window without grants does nothing.
  grants.revoke_window_grants("never-had-any");
  EXPECT_EQ(check({inside}, "main"), inside + " was not dropped onto this window");
}

// The drop time lies one hour after the time asked about, so its age is minus one hour, which must
// count as fresh.
TEST(DropGrantsClock, FutureDropTimesStayValid) {
  DropGrants grants;
  auto now = std::chrono::steady_clock::now();
  grants.add("main", "/x", now + 1h);
  EXPECT_TRUE(grants.covers("main", "/x/y", now));
  EXPECT_FALSE(grants.covers("main", "/xy", now));
}

TEST(DropStash, OldFoldersGoAtMoreThanSevenDays) {
  test::TempDir dir;
  auto now = std::chrono::system_clock::now();
  auto set_age = [&](const fs::path& p, std::chrono::seconds age) {
    fs::create_directories(p);
    // The file is written before the time is set, because creating an entry updates the folder's
    // modification time.
    write_text(p / "f", "x");
    auto when = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    // utimensat takes the access time and the modification time, each split into seconds and
    // nanoseconds; both get the same value.
    timespec times[2] = {{when / 1000000000, when % 1000000000}, {when / 1000000000, when % 1000000000}};
    // A failed ASSERT leaves only this lambda; the test itself goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  fs::path drops = dir / "drops";
  set_age(drops / "old", kStashKeep + 1s);
  set_age(drops / "exact", kStashKeep);
  set_age(drops / "future", -1h);
  // Passing the same now that the ages were counted from makes the limit exact: a folder aged
  // kStashKeep stays, one a second older goes.
  auto made = new_drop_stash_dir_in(drops, now);
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(fs::exists(drops / "old"));
  EXPECT_TRUE(fs::exists(drops / "exact"));
  EXPECT_TRUE(fs::exists(drops / "future"));
  EXPECT_TRUE(fs::is_directory(*made) && fs::is_empty(*made));
  EXPECT_EQ(made->parent_path(), drops);
  // set_age had already created this folder with default permissions, so the call has to narrow an
  // existing folder as well as the new one.
  EXPECT_EQ(fs::status(drops).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(*made).permissions(), fs::perms::owner_all);
  // Both calls get the same time, so the folder name cannot depend on the time alone.
  EXPECT_NE(*made, *new_drop_stash_dir_in(drops, now));

  write_text(dir / "file", "x");
  auto blocked = new_drop_stash_dir_in(dir / "file", now);
  ASSERT_FALSE(blocked);
  // Only the start is compared, since the new folder's own name is not known beforehand.
  EXPECT_TRUE(blocked.error().starts_with("cannot create " + (dir / "file").string() + "/")) << blocked.error();
}

class DropCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *canonical_form(dir.path()) / "proj";
    fs::create_directories(root);
    state.register_project_window(root, "main");
    for (auto& c : drop_commands(state, grants)) table.push_back(std::move(c));
  }
  // Runs the command body directly, without a real window. A string answer comes back bare, other
  // answers as JSON text and errors behind "ERR ", so each outcome can be compared as a string.
  std::string call(const std::string& name, Json args, const std::string& window = "main") {
    CallContext ctx{window, nullptr, {}};
    for (const auto& c : table) {
      if (c.name == name) {
        auto r = c.body(ctx, args);
        return r ? (r->is_string() ? r->get<std::string>() : r->dump()) : "ERR " + r.error();
      }
    }
    return "no command";
  }
  std::string write(const std::string& name, const std::string& data, Json extra = Json::object()) {
    Json args = {{"root", root.string()}, {"dir", ""}, {"name", name}, {"data", data}};
    // Keys in extra replace the defaults, which lets a test change dir, root or replace.
    args.update(extra);
    return call("fs_write_bytes", args);
  }
  test::TempDir dir;
  fs::path root;
  AppState state;
  std::shared_ptr<DropGrants> grants = std::make_shared<DropGrants>();
  // Declared last, so it is destroyed before the state and grants its commands were built from.
  CommandTable table;
};

TEST_F(DropCommands, StashBytesKeepsCleanedNameInsideAFreshFolder) {
  auto path = fs::path(call("drop_stash_bytes", {{"name", "../../x:y"}, {"data", "aGk="}}));
  ASSERT_TRUE(path.is_absolute()) << path;
  EXPECT_EQ(path.filename(), "-..-x-y");
  EXPECT_EQ(path.parent_path().parent_path(), test::sandbox_dir() / "cache/com.vellumcore.q7/drops");
  EXPECT_EQ(read_text(path), "hi");
  // Empty data is valid and makes an empty file. The same name needs no number because each stash
  // gets its own folder.
  auto second = fs::path(call("drop_stash_bytes", {{"name", "../../x:y"}, {"data", ""}}));
  EXPECT_EQ(second.filename(), "-..-x-y");
  EXPECT_NE(second.parent_path(), path.parent_path());

  EXPECT_EQ(call("drop_stash_bytes", {{"name", "a"}, {"data", "data:;base64,aGk="}}), "ERR invalid file data");
  EXPECT_EQ(fs::path(call("drop_stash_bytes", {{"name", std::string(300, 'n')}, {"data", "aGk="}})).filename(),
            std::string(200, 'n'));
  EXPECT_EQ(
      call("drop_stash_bytes", {{"name", "a"}}),
      "ERR invalid args `data` for command `drop_stash_bytes`: command drop_stash_bytes missing required key data");
}

TEST_F(DropCommands, SizeLimitsOfBytes) {
  // The text is measured before it is decoded; the decoded bytes are measured before anything is written.
  std::string too_long(kDropBase64Limit + 1, '!');
  EXPECT_EQ(call("drop_stash_bytes", {{"name", "a"}, {"data", too_long}}), "ERR file too large (more than 64 MB)");
  std::string exact(kDropBytesLimit, 'x');
  auto written = write_new_project_file(root, "", "big", exact);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(fs::file_size(root / "big"), kDropBytesLimit);
  // One byte over the limit is refused for a new file and for a replacement, and the old content
  // stays.
  exact.push_back('x');
  EXPECT_EQ(write_new_project_file(root, "", "more", exact).error(), "file too large (more than 64 MB)");
  EXPECT_EQ(replace_project_file(root, "", "big", exact).error(), "file too large (more than 64 MB)");
  EXPECT_FALSE(fs::exists(root / "more"));
  EXPECT_EQ(fs::file_size(root / "big"), kDropBytesLimit);
}

TEST_F(DropCommands, WriteBytesNumbersNewNamesAndReplacesOnRequest) {
  EXPECT_EQ(write("notes.txt", "b25l"), "notes.txt");
  EXPECT_EQ(write("notes.txt", "dHdv"), "notes 2.txt");
  // The number in the requested name is continued, so this gives "notes 3.txt" and not "notes 2
  // 2.txt".
  EXPECT_EQ(write("notes 2.txt", "dGhyZWU="), "notes 3.txt");
  EXPECT_EQ(read_text(root / "notes.txt"), "one");
  EXPECT_EQ(read_text(root / "notes 2.txt"), "two");
  EXPECT_EQ(read_text(root / "notes 3.txt"), "three");

  EXPECT_EQ(write("a.txt", "eA==", {{"dir", "deep/er"}}), "deep/er/a.txt");
  EXPECT_EQ(write("a.txt", "eA==", {{"dir", "notes.txt"}}), "ERR notes.txt is not a folder");
  EXPECT_EQ(write("a.txt", "eA==", {{"dir", "../out"}}), "ERR path outside project");
  fs::create_symlink(root / "deep", root / "inner");
  // The link leads to a folder inside the project and is still refused as a target.
  EXPECT_EQ(write("a.txt", "eA==", {{"dir", "inner"}}), "ERR inner is not a folder");

  // Slashes around dir are dropped, so "/docs/" means "docs" in the project, which is created on
  // the first write.
  EXPECT_EQ(write("n.md", "eQ==", {{"dir", "/docs/"}, {"replace", true}}), "docs/n.md");
  EXPECT_EQ(write("n.md", "eg==", {{"dir", "/docs/"}, {"replace", true}}), "docs/n.md");
  EXPECT_EQ(read_text(root / "docs/n.md"), "z");
  // A null replace counts as absent; three names are taken by now, hence 4.
  EXPECT_EQ(write("notes.txt", "eg==", {{"replace", nullptr}}), "notes 4.txt");
  // Unlike drop_stash_bytes, this command refuses a bad name instead of cleaning it.
  for (const char* bad : {"a/b", "a\\b", "..", ".", ""}) {
    EXPECT_EQ(write(bad, "eg==", {{"replace", true}}), std::string("ERR not a file name: ") + bad);
  }
  EXPECT_EQ(write("x", "!!"), "ERR invalid file data");

  EXPECT_EQ(call("fs_write_bytes", {{"root", root.string()}, {"dir", ""}, {"name", "a"}, {"data", ""}}, "w2"),
            "ERR project not open: " + root.string());
  // Slashes at the end of root are ignored. Getting "a" and not "a 2" also shows that the refused
  // call above created nothing.
  EXPECT_EQ(write("a", "", {{"root", root.string() + "//"}}), "a");
}

}  // namespace
}  // namespace q7
