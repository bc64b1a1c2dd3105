#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

#include "fs/command_harness.h"
#include "project/paths.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace q7 {
namespace {

using test::read_text;
using test::write_text;

// A path as an info file's Path= holds it: bytes other than letters, digits, "/" and a few marks as %XX.
std::string escape_url_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()/:@&=+$,").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class FsWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *canonical_form(dir.path()) / "proj";
    fs::create_directories(root);
    state.register_project_window(root, "main");
  }
  CommandResult call(const std::string& name, Json args) {
    if (!args.contains("root")) args["root"] = root.string();
    return commands.call(name, args);
  }
  std::string outcome(const std::string& name, Json args) {
    auto r = call(name, std::move(args));
    return r ? r->dump() : r.error();
  }
  test::TempDir dir;
  fs::path root;
  AppState state;
  test::Commands commands{state};
};

TEST_F(FsWrite, WriteTextCreatesFoldersNotesAndAnnounces) {
  EXPECT_EQ(outcome("fs_write_text", {{"path", "new/dir/a.txt"}, {"content", "hello"}}), "null");
  EXPECT_EQ(read_text(root / "new/dir/a.txt"), "hello");
  auto events = commands.sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "fs:changed");
  EXPECT_EQ(to_compact(events[0].second), to_compact(Json(root.string())).insert(0, R"({"root":)") +
                                              R"(,"paths":["new/dir/a.txt"],"origin":"main"})");
  EXPECT_TRUE(state.recent_writes()->is_own_write(root / "new/dir/a.txt"));

  EXPECT_EQ(outcome("fs_write_text", {{"path", "."}, {"content", "x"}}), "cannot write to the project root");
  EXPECT_EQ(outcome("fs_write_text", {{"path", "new"}, {"content", "x"}}), "new is a directory");
  EXPECT_EQ(outcome("fs_write_text", {{"path", "empty.txt"}, {"content", ""}}), "null");
  EXPECT_TRUE(fs::exists(root / "empty.txt") && fs::file_size(root / "empty.txt") == 0);

  write_text(root / "ro.txt", "keep");
  ::chmod((root / "ro.txt").c_str(), 0444);
  EXPECT_EQ(outcome("fs_write_text", {{"path", "ro.txt"}, {"content", "x"}}),
            "cannot write ro.txt: the file is read-only");
  EXPECT_EQ(read_text(root / "ro.txt"), "keep");

  // Writing through a link replaces its target's content; the link stays a link and keeps no temp file.
  write_text(root / "target.txt", "old");
  ::chmod((root / "target.txt").c_str(), 0640);
  fs::create_symlink("target.txt", root / "link.txt");
  EXPECT_EQ(outcome("fs_write_text", {{"path", "link.txt"}, {"content", "new"}}), "null");
  EXPECT_TRUE(fs::is_symlink(root / "link.txt"));
  EXPECT_EQ(read_text(root / "target.txt"), "new");
  EXPECT_EQ(fs::status(root / "target.txt").permissions() & fs::perms::all, fs::perms(0640));
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_EQ(entry.path().filename().string().find(".q7tmp-"), std::string::npos) << entry.path();
  }
  // A name of the file system's longest, saved twice (created, then replaced); one byte more is refused.
  const std::string longest = std::string(251, 'l') + ".txt";
  for (const char* content : {"first", "second"}) {
    EXPECT_EQ(outcome("fs_write_text", {{"path", "new/" + longest}, {"content", content}}), "null");
    EXPECT_EQ(read_text(root / "new" / longest), content);
  }
  EXPECT_NE(outcome("fs_write_text", {{"path", "new/l" + longest}, {"content", "x"}}), "null");
  std::error_code too_long;
  EXPECT_FALSE(fs::exists(root / "new" / ("l" + longest), too_long));
  commands.sink->take();
  EXPECT_EQ(outcome("fs_write_text", {{"path", "../escape.txt"}, {"content", "x"}}), "path outside project");
  EXPECT_TRUE(commands.sink->take().empty());
}

// Temporary files that killed writes left beside project files go with the next write in their folder, once
// they are an hour old; a user's files, links, folders and other folders' files stay.
TEST_F(FsWrite, WriteTextSweepsStaleTemporaryFilesOfItsFolder) {
  using namespace std::chrono_literals;
  auto age = [](const fs::path& path, std::chrono::seconds by) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= by.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool swept;
  } entries[] = {
      {".a.txt.q7tmp-00000000000000ff", 2h, true},
      {".b.txt.q7tmp-1234abcd", 2h, true},  // another file's, same folder
      {".a.txt.q7tmp-0f", 10min, false},    // maybe a write still under way
      {".notes.q7tmp-draft", 2h, false},    // a user's file with the marker in its name
      {"a.txt.q7tmp-1f", 2h, false},
      {".a.txt.q7tmp-1F", 2h, false},
      {"sub/.c.txt.q7tmp-1f", 2h, false},  // another folder
  };
  for (const auto& e : entries) {
    write_text(root / e.name, "partial");
    age(root / e.name, e.age);
  }
  fs::create_symlink(root / "sub/.c.txt.q7tmp-1f", root / ".d.txt.q7tmp-2f");
  fs::create_directory(root / ".e.txt.q7tmp-3f");
  age(root / ".d.txt.q7tmp-2f", 2h);
  age(root / ".e.txt.q7tmp-3f", 2h);

  EXPECT_EQ(outcome("fs_write_text", {{"path", "a.txt"}, {"content", "new"}}), "null");
  for (const auto& e : entries) EXPECT_EQ(fs::exists(root / e.name), !e.swept) << e.name;
  EXPECT_TRUE(fs::is_symlink(root / ".d.txt.q7tmp-2f"));
  EXPECT_TRUE(fs::is_directory(root / ".e.txt.q7tmp-3f"));
  EXPECT_EQ(read_text(root / "a.txt"), "new");
}

TEST_F(FsWrite, CreateFileNeverReplaces) {
  write_text(root / "exists.txt", "keep");
  fs::create_directory(root / "folder");
  fs::create_symlink("nowhere", root / "dangling");
  for (const char* taken : {"exists.txt", "folder", "dangling"}) {
    EXPECT_EQ(outcome("fs_create_file", {{"path", taken}, {"content", "x"}}), std::string(taken) + " already exists");
  }
  EXPECT_EQ(read_text(root / "exists.txt"), "keep");
  EXPECT_EQ(outcome("fs_create_file", {{"path", "///"}, {"content", "x"}}), "path outside project");
  EXPECT_EQ(outcome("fs_create_file", {{"path", "./"}, {"content", "x"}}), "cannot write to the project root");
  EXPECT_EQ(outcome("fs_create_file", {{"path", "deep/new.txt"}, {"content", "fresh"}}), "null");
  EXPECT_EQ(read_text(root / "deep/new.txt"), "fresh");
  EXPECT_EQ(commands.sink->take().size(), 1u);
}

TEST_F(FsWrite, CreateDirAndExists) {
  write_text(root / "file", "x");
  fs::create_symlink("missing", root / "dangling");
  EXPECT_EQ(outcome("fs_create_dir", {{"path", "a/b/c"}}), "null");
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  EXPECT_EQ(outcome("fs_create_dir", {{"path", "a/b"}}), "null");
  EXPECT_TRUE(outcome("fs_create_dir", {{"path", "file"}}).starts_with("cannot create directory file: "));
  EXPECT_EQ(outcome("fs_create_dir", {{"path", ""}}), "operation not allowed on the project root");

  EXPECT_EQ(outcome("fs_exists", {{"path", "missing"}}), "false");
  EXPECT_EQ(outcome("fs_exists", {{"path", "dangling"}}), "true");
  EXPECT_EQ(outcome("fs_exists", {{"path", ""}}), "true");
  EXPECT_EQ(outcome("fs_exists", {{"path", "../x"}}), "path outside project");
  EXPECT_TRUE(commands.sink->take().empty());
}

TEST_F(FsWrite, RenameRules) {
  write_text(root / "a.txt", "A");
  write_text(root / "b.txt", "B");
  write_text(root / "Readme.md", "lower");
  write_text(root / "README.md", "upper");
  write_text(root / "src/main.c", "int main;");
  // Other names of one file: still two entries.
  write_text(root / "linked.txt", "L");
  fs::create_hard_link(root / "linked.txt", root / "other-name.txt");
  fs::create_hard_link(root / "linked.txt", root / "LINKED.txt");
  struct Case {
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"a.txt", "b.txt", "b.txt already exists"},
      // Two distinct entries that differ only in letter case: both must stay.
      {"Readme.md", "README.md", "README.md already exists"},
      {"linked.txt", "other-name.txt", "other-name.txt already exists"},
      {"linked.txt", "LINKED.txt", "LINKED.txt already exists"},
      {"src", "src/old", "cannot move a directory into itself"},
      {"a.txt", "a.txt", "null"},
      {"", "x", "operation not allowed on the project root"},
      {"a.txt", ".", "operation not allowed on the project root"},
      {"../a.txt", "x", "path outside project"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome("fs_rename", {{"from", c.from}, {"to", c.to}}), c.expected) << c.from;
  EXPECT_EQ(read_text(root / "b.txt"), "B");
  EXPECT_EQ(read_text(root / "Readme.md"), "lower");
  EXPECT_EQ(read_text(root / "README.md"), "upper");
  for (const char* name : {"linked.txt", "other-name.txt", "LINKED.txt"}) EXPECT_TRUE(fs::exists(root / name)) << name;
  EXPECT_TRUE(
      outcome("fs_rename", {{"from", "missing"}, {"to", "x"}}).starts_with("cannot rename missing: No such file"));

  EXPECT_EQ(outcome("fs_rename", {{"from", "src"}, {"to", "lib/deep/src"}}), "null");
  EXPECT_EQ(read_text(root / "lib/deep/src/main.c"), "int main;");
  EXPECT_EQ(outcome("fs_rename", {{"from", "a.txt"}, {"to", "c.txt"}}), "null");
  EXPECT_EQ(read_text(root / "c.txt"), "A");
  EXPECT_TRUE(commands.sink->take().empty());
}

// A name with a colon, as "C:notes.txt", is a name like any other: written, read, renamed and trashed.
TEST_F(FsWrite, NamesThatLookLikeDriveLettersAreOrdinaryNames) {
  EXPECT_EQ(outcome("fs_write_text", {{"path", "C:notes.txt"}, {"content", "one"}}), "null");
  EXPECT_EQ(read_text(root / "C:notes.txt"), "one");
  EXPECT_NE(outcome("fs_read_text", {{"path", "C:notes.txt"}}).find("one"), std::string::npos);
  EXPECT_EQ(outcome("fs_rename", {{"from", "C:notes.txt"}, {"to", "x:y.txt"}}), "null");
  EXPECT_EQ(read_text(root / "x:y.txt"), "one");
  EXPECT_EQ(outcome("fs_write_text", {{"path", "a:"}, {"content", "two"}}), "null");
  EXPECT_EQ(read_text(root / "a:"), "two");
  EXPECT_EQ(outcome("fs_trash", {{"path", "x:y.txt"}}), "null");
  EXPECT_FALSE(fs::exists(root / "x:y.txt"));
  EXPECT_EQ(outcome("fs_write_text", {{"path", "\\x"}, {"content", "z"}}), "path outside project");
  (void)commands.sink->take();
}

TEST_F(FsWrite, TrashMovesEntriesToTheUserTrash) {
  write_text(root / "gone.txt", "bye");
  write_text(root / "target.txt", "stays");
  fs::create_symlink("target.txt", root / "link");
  EXPECT_EQ(outcome("fs_trash", {{"path", "gone.txt"}}), "null");
  EXPECT_FALSE(fs::exists(root / "gone.txt"));
  fs::path trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash";
  EXPECT_EQ(read_text(trash / "files/gone.txt"), "bye");
  EXPECT_TRUE(read_text(trash / "info/gone.txt.trashinfo").find("Path=" + (root / "gone.txt").string()) !=
              std::string::npos);

  EXPECT_EQ(outcome("fs_trash", {{"path", "link"}}), "null");
  EXPECT_FALSE(fs::is_symlink(root / "link"));
  EXPECT_EQ(read_text(root / "target.txt"), "stays");
  EXPECT_TRUE(outcome("fs_trash", {{"path", "missing"}}).starts_with("cannot trash missing: No such file"));
  EXPECT_EQ(outcome("fs_trash", {{"path", "."}}), "operation not allowed on the project root");

  // A second entry of the same name gets a name of its own; the info file's path is escaped as a URL.
  write_text(root / "my notes.tar.gz", "first");
  EXPECT_EQ(outcome("fs_trash", {{"path", "my notes.tar.gz"}}), "null");
  write_text(root / "my notes.tar.gz", "second");
  EXPECT_EQ(outcome("fs_trash", {{"path", "my notes.tar.gz"}}), "null");
  EXPECT_EQ(read_text(trash / "files/my notes.tar.gz"), "first");
  EXPECT_EQ(read_text(trash / "files/my notes.2.tar.gz"), "second");
  std::string info = read_text(trash / "info/my notes.2.tar.gz.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (root / "my%20notes.tar.gz").string() + "\nDeletionDate="))
      << info;
}

// A name too long for its info file's name (it and ".trashinfo", 255 bytes at most) is trashed under a shorter
// one that the entry and its info file share, its whole name in the info file's Path; undo puts that name back.
TEST_F(FsWrite, ANameOfUpTo255BytesIsTrashedAndRestored) {
  fs::path trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash";
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";  // 254 bytes of "é"
  const std::string names[] = {std::string(242, 'n') + ".txt", std::string(251, 'n') + ".log", accented + "x",
                               std::string(255, 'z')};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    for (int round = 0; round < 2; ++round) {  // a second entry of that name gets one of its own
      write_text(root / name, "round " + std::to_string(round));
      ASSERT_EQ(outcome("fs_trash", {{"path", name}}), "null");
      EXPECT_FALSE(fs::exists(root / name));
    }
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(trash / "files")) {
      const std::string stored = entry.path().filename();
      const std::string info = read_text(trash / "info" / (stored + ".trashinfo"));
      if (info.find("Path=" + escape_url_path((root / name).string()) + "\n") == std::string::npos) continue;
      EXPECT_LE(stored.size() + 10, 255u);
      EXPECT_TRUE(is_valid_utf8(stored)) << "cut at a character";
      entries.push_back(stored);
    }
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(outcome("fs_untrash", {{"path", name}}), "null");
    EXPECT_EQ(read_text(root / name), "round 1");
  }
}

// Undo of a trash: the entry comes back as it was, its info file goes; a name taken again meanwhile is never
// replaced and the entry waits in the trash until the way is clear.
TEST_F(FsWrite, UntrashPutsBackTheLastTrashedEntryAndNeverReplaces) {
  fs::path trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash";
  std::string bytes("head\0\xff\r\ntail", 12);
  write_text(root / "notes/keep.bin", bytes);
  ::chmod((root / "notes/keep.bin").c_str(), 0640);
  write_text(root / "notes/sub/deep.txt", "deep");
  EXPECT_EQ(outcome("fs_untrash", {{"path", "notes/keep.bin"}}), "nothing of notes/keep.bin was moved to the trash");

  EXPECT_EQ(outcome("fs_trash", {{"path", "notes/keep.bin"}}), "null");
  EXPECT_EQ(outcome("fs_untrash", {{"path", "notes/keep.bin"}}), "null");
  EXPECT_TRUE(read_text(root / "notes/keep.bin") == bytes);
  EXPECT_EQ(fs::status(root / "notes/keep.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(trash / "files/keep.bin"));
  EXPECT_FALSE(fs::exists(trash / "info/keep.bin.trashinfo"));
  EXPECT_EQ(outcome("fs_untrash", {{"path", "notes/keep.bin"}}), "nothing of notes/keep.bin was moved to the trash");

  // A folder comes back whole.
  EXPECT_EQ(outcome("fs_trash", {{"path", "notes/sub"}}), "null");
  EXPECT_EQ(outcome("fs_untrash", {{"path", "notes/sub"}}), "null");
  EXPECT_EQ(read_text(root / "notes/sub/deep.txt"), "deep");

  EXPECT_EQ(outcome("fs_trash", {{"path", "notes/keep.bin"}}), "null");
  write_text(root / "notes/keep.bin", "new");
  EXPECT_EQ(outcome("fs_untrash", {{"path", "notes/keep.bin"}}),
            "cannot restore notes/keep.bin: a file of that name exists again");
  EXPECT_EQ(read_text(root / "notes/keep.bin"), "new");
  EXPECT_TRUE(read_text(trash / "files/keep.bin") == bytes);
  EXPECT_TRUE(fs::exists(trash / "info/keep.bin.trashinfo"));
  fs::remove(root / "notes/keep.bin");
  EXPECT_EQ(outcome("fs_untrash", {{"path", "notes/keep.bin"}}), "null");
  EXPECT_TRUE(read_text(root / "notes/keep.bin") == bytes);

  // Taken out of the trash by the file manager meanwhile: said so, nothing created.
  EXPECT_EQ(outcome("fs_trash", {{"path", "notes/keep.bin"}}), "null");
  fs::remove(trash / "files/keep.bin");
  EXPECT_EQ(outcome("fs_untrash", {{"path", "notes/keep.bin"}}),
            "cannot restore notes/keep.bin: it is no longer in the trash");
  EXPECT_FALSE(fs::exists(root / "notes/keep.bin"));
}

// An entry on another file system than the user's trash goes to the trash at the top of its own.
TEST_F(FsWrite, TrashOnAnotherFileSystemUsesItsTopTrash) {
  struct stat shm, home;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(std::getenv("XDG_DATA_HOME"), &home) != 0 || shm.st_dev == home.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system";
  }
  const fs::path top_trash = "/dev/shm/.Trash-" + std::to_string(::geteuid());
  const bool had_trash = fs::exists(top_trash);
  fs::path other = *canonical_form("/dev/shm") / ("q7-trash-test-" + std::to_string(::getpid()));
  write_text(other / "far.txt", "far");
  state.register_project_window(other, "main");
  EXPECT_EQ(outcome("fs_trash", {{"root", other.string()}, {"path", "far.txt"}}), "null");
  EXPECT_FALSE(fs::exists(other / "far.txt"));
  EXPECT_EQ(read_text(top_trash / "files/far.txt"), "far");
  EXPECT_TRUE(
      read_text(top_trash / "info/far.txt.trashinfo").find("\nPath=" + other.filename().string() + "/far.txt\n") !=
      std::string::npos);
  fs::remove_all(other);
  if (!had_trash) fs::remove_all(top_trash);
  fs::remove(top_trash / "files/far.txt");
  fs::remove(top_trash / "info/far.txt.trashinfo");
}

// A name that is not UTF-8 is named by its exact form ({"raw": ...}, as search results and git answer it): the
// text form with U+FFFD names no file, and a write replaces the real file instead of making a second one.
TEST_F(FsWrite, ANameThatIsNotUtf8IsReadAndWrittenByItsExactForm) {
  const std::string name = "caf\xE9.txt";
  write_text(root / name, "old\n");
  const Json raw = {{"raw", "caf%E9.txt"}};
  EXPECT_EQ(outcome("fs_read_text", {{"path", raw}}), R"("old\n")");
  auto view = call("fs_read_text_view", {{"path", raw}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["text"], "old\n");
  EXPECT_EQ((*view)["editable"], true);
  EXPECT_TRUE(call("fs_sniff", {{"path", raw}}));
  auto window = call("fs_text_window", {{"path", raw}, {"offset", 0}});
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ((*window)["text"], "old\n");
  EXPECT_EQ(outcome("fs_exists", {{"path", raw}}), "true");
  EXPECT_EQ(outcome("fs_exists", {{"path", "caf\uFFFD.txt"}}), "false");

  EXPECT_EQ(outcome("fs_write_text", {{"path", raw}, {"content", "new\n"}}), "null");
  EXPECT_EQ(read_text(root / name), "new\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{name});
  auto events = commands.sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["paths"].dump(), "[\"caf\uFFFD.txt\"]");  // as the watcher names it

  // Inside a folder whose name is not UTF-8: read, written and made there, no folder named with U+FFFD appears.
  write_text(root / "d\xE9/in.txt", "inside\n");
  EXPECT_EQ(outcome("fs_read_text", {{"path", {{"raw", "d%E9/in.txt"}}}}), R"("inside\n")");
  EXPECT_EQ(outcome("fs_write_text", {{"path", {{"raw", "d%E9/in.txt"}}}, {"content", "changed\n"}}), "null");
  EXPECT_EQ(read_text(root / "d\xE9/in.txt"), "changed\n");
  EXPECT_EQ(outcome("fs_create_file", {{"path", {{"raw", "d%E9/new.txt"}}}, {"content", "made\n"}}), "null");
  EXPECT_EQ(read_text(root / "d\xE9/new.txt"), "made\n");
  EXPECT_FALSE(fs::exists(root / "d\uFFFD"));
}

// The guard holds for the exact form as for the text: its bytes climb, start at "/" and go through links alike.
TEST_F(FsWrite, TheExactFormOfANameStaysInsideTheProject) {
  const fs::path outside = root.parent_path() / "outside";
  write_text(outside / "secret.txt", "secret");
  fs::create_directories(root / "sub\xFF");
  fs::create_symlink(outside, root / "sub\xFF/out");
  fs::create_symlink(outside / "secret.txt", root / "lnk\xFF");
  for (const char* raw : {"..%2Foutside%2Fsecret.txt", "sub%FF/../../outside/secret.txt", "%2Fetc%2Fpasswd",
                          "sub%FF/out/secret.txt", "lnk%FF"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(outcome("fs_read_text", {{"path", {{"raw", raw}}}}), "path outside project");
    EXPECT_EQ(outcome("fs_write_text", {{"path", {{"raw", raw}}}, {"content", "x"}}), "path outside project");
  }
  EXPECT_EQ(read_text(outside / "secret.txt"), "secret");
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"raw", "caf%E9%00.txt"}}, "invalid raw path: caf%E9%00.txt"},  // the system would see "caf\xE9"
      {{{"raw", "caf%E"}}, "invalid raw path: caf%E"},
      {{{"raw", 7}}, "invalid type: object, expected a string or {\"raw\": string}"},
      {{{"raw", "a"}, {"more", 1}}, "invalid type: object, expected a string or {\"raw\": string}"},
  };
  for (const auto& [path, reason] : refused) {
    EXPECT_EQ(outcome("fs_read_text", {{"path", path}}), "invalid args `path` for command `fs_read_text`: " + reason);
  }
}

TEST_F(FsWrite, ProjectOpenCanonicalAndClose) {
  fs::path other = *canonical_form(dir.path()) / "other";
  fs::create_directories(other / "sub");
  auto opened = call("project_open", {{"path", (other / "sub/..").string()}});
  ASSERT_TRUE(opened) << opened.error();
  // Members in their declared order.
  EXPECT_EQ(opened->dump(), R"({"root":)" + Json(other.string()).dump() + R"(,"name":"other"})");
  EXPECT_TRUE(state.is_open(other));
  EXPECT_EQ(call("project_canonical", {{"path", (other / ".").string()}})->get<std::string>(), other.string());
  EXPECT_EQ(outcome("project_open", {{"path", "relative"}}), "project path must be absolute");
  EXPECT_EQ(outcome("project_open", {{"path", "/"}}), "refusing to open / as a project (system or home root)");
  EXPECT_EQ(outcome("project_close", {{"root", other.string()}}), "null");
  EXPECT_FALSE(state.is_open(other));
  EXPECT_EQ(outcome("project_close", {{"root", other.string()}}), "null");
}

}  // namespace
}  // namespace q7
