/*
 * Checks how files and folders are copied into a project or another folder, from the size check up
 * to the commands a window calls. Sources are first measured into one tally that enforces the
 * limits on entries and bytes, then copied under names that are still free, and a failure leaves
 * nothing behind. The command test adds the question of which paths a window may use: those inside
 * its open project or those recorded as dropped onto it. All tests build their trees in a
 * temporary folder whose canonical path is the basis of the expected texts.
 */
#include "fs/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/drop_commands.h"
#include "fs/drops.h"
#include "project/paths.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace q7 {
namespace {

using test::read_text;
using test::write_text;

// ftruncate sets the length without writing data, so files of gigabytes take almost no disk space
// where the file system supports holes. A failed ASSERT only leaves this helper; the calling test
// goes on.
void make_sparse(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Uses one tally for all sources, so the limits apply to their sum. The first error ends the
// measuring and is returned in place of the summary, which lets a test compare a single string
// either way.
std::string measure(const std::vector<fs::path>& sources) {
  CopyTally tally;
  for (const auto& source : sources) {
    if (auto measured = measure_copy(source, tally); !measured) return measured.error();
  }
  return std::to_string(tally.entries) + " entries, " + std::to_string(tally.bytes) + " bytes";
}

class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sources may not contain links, and error texts repeat the path, so everything starts from
    // the canonical form of the temporary folder.
    base = *canonical_form(dir.path());
    root = base / "proj";
    fs::create_directories(root);
  }
  test::TempDir dir;
  fs::path base;
  fs::path root;
};

TEST_F(Copy, MeasuringCountsEntriesAndBytesOfTheWholeCall) {
  write_text(base / "src/a.txt", "12345");
  write_text(base / "src/sub/b.txt", "123");
  fs::create_symlink(base / "src/a.txt", base / "src/link");  // neither counted nor measured
  fs::create_symlink("/", base / "src/sub/escape");
  // The four entries are src, a.txt, sub and b.txt, and the bytes are 5 + 3. Folders count as
  // entries but add no bytes.
  EXPECT_EQ(measure({base / "src"}), "4 entries, 8 bytes");
  // A link met inside a folder is skipped, but one named as the source itself is an error.
  EXPECT_EQ(measure({base / "src/link"}), (base / "src/link").string() + " is not a regular file");
  // A FIFO has to be recognised by its type: opening it for reading would block as long as nobody
  // writes to it.
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(measure({base / "fifo"}), (base / "fifo").string() + " is not a regular file");
  EXPECT_EQ(measure({base / "gone"}),
            "cannot read " + (base / "gone").string() + ": No such file or directory (os error 2)");

  // The limit is inclusive: exactly 2147483648 bytes pass, and the one extra byte below makes the
  // folder too large.
  make_sparse(base / "big/exact", kCopyMaxBytes);
  EXPECT_EQ(measure({base / "big/exact"}), "1 entries, 2147483648 bytes");
  make_sparse(base / "big/one", 1);
  EXPECT_EQ(measure({base / "big"}), "too large to copy (more than 2 GB)");
  // Each half is 1610612736 bytes and passes alone; together they are 3221225472, so the second
  // source goes over the limit because the tally is carried on.
  make_sparse(base / "half1", kCopyMaxBytes / 4 * 3);
  make_sparse(base / "half2", kCopyMaxBytes / 4 * 3);
  EXPECT_EQ(measure({base / "half1"}), "1 entries, 1610612736 bytes");
  EXPECT_EQ(measure({base / "half1", base / "half2"}), "too large to copy (more than 2 GB)");
}

TEST_F(Copy, MoreThan20000EntriesAreRefusedBeforeCopying) {
  fs::path many = base / "many";
  fs::create_directories(many);
  // 19999 files and the folder itself make exactly 20000 entries, the largest number accepted. One
  // more file gives 20001.
  for (int i = 0; i < 19999; ++i) {
    int fd = ::open((many / std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(measure({many}), "20000 entries, 0 bytes");
  write_text(many / "one-more", "");
  EXPECT_EQ(measure({many}), "too many files (more than 20000)");
  auto imported = import_into_project(root, "in", {many});
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "too many files (more than 20000)");
  EXPECT_TRUE(fs::is_empty(root / "in"));  // the target folder was made, nothing copied
}

TEST_F(Copy, CopiesNumberNamesKeepModesAndSkipLinks) {
  write_text(base / "in/report.pdf", "new");
  write_text(base / "in/assets/logo.svg", "<svg/>");
  write_text(base / "in/assets/deep/x.txt", "x");
  fs::create_symlink("/etc", base / "in/assets/etc");
  fs::create_symlink("logo.svg", base / "in/assets/alias");
  write_text(base / "in/ro.txt", "ro");
  ::chmod((base / "in/ro.txt").c_str(), 0444);
  write_text(base / "in/tool", "#!/bin/sh\n");
  ::chmod((base / "in/tool").c_str(), 04755);
  // With both "report.pdf" and "report 2.pdf" taken, the copy becomes "report 3.pdf", the number
  // going before the extension. An existing folder is likewise not merged into: the copy is named
  // "assets 2".
  write_text(root / "report.pdf", "old");
  write_text(root / "report 2.pdf", "old2");
  fs::create_directories(root / "assets");

  auto copied =
      import_into_project(root, "", {base / "in/report.pdf", base / "in/assets", base / "in/ro.txt", base / "in/tool"});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, (std::vector<std::string>{"report 3.pdf", "assets 2", "ro.txt", "tool"}));
  EXPECT_EQ(read_text(root / "report.pdf"), "old");
  EXPECT_EQ(read_text(root / "report 3.pdf"), "new");
  EXPECT_EQ(read_text(root / "assets 2/deep/x.txt"), "x");
  // symlink_status looks at the link itself, so a copied link would be noticed even if its target
  // did not exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "assets 2/etc")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "assets 2/alias")));
  struct stat st;
  ASSERT_EQ(::stat((root / "ro.txt").c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so a special bit left on a copy
  // would fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  ASSERT_EQ(::stat((root / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no setuid on a copy

  // Without sources the answer is an empty list, but the target folder is still created, parents
  // included.
  EXPECT_EQ(*import_into_project(root, "sub/dir", {}), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(root / "sub/dir"));
}

TEST_F(Copy, AFailingSourceLeavesNothingOfTheCall) {
  write_text(base / "a.txt", "a");
  write_text(base / "folder/b.txt", "b");
  fs::path target = base / "target";
  fs::create_directories(target);
  // The kernel answers every read of this regular file with an error, even for root. Sources are canonical
  // paths: "/proc/self" is a link, which a source's path may not hold.
  auto copied = copy_into_folder(target, {base / "a.txt", base / "folder", *canonical_form("/proc/self/mem")});
  // The failing source comes last, after a file and a folder that can be copied, so an empty
  // target proves that earlier copies do not survive a later failure.
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "cannot copy mem: Input/output error (os error 5)");
  EXPECT_TRUE(fs::is_empty(target));

  // The root folder has no last name component to give to a copy, so it is refused, and a.txt
  // before it leaves no trace either.
  auto root_source = copy_into_folder(target, {base / "a.txt", "/"});
  ASSERT_FALSE(root_source);
  EXPECT_EQ(root_source.error(), "cannot copy /");
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(Copy, ImportRefusesATargetInsideASource) {
  write_text(root / "sub/f.txt", "f");
  // Covers the source itself as target, a folder below it that does not exist yet, and the project
  // root copied into itself. Any of them would have the copy descend into its own output.
  for (const char* dir : {"sub", "sub/inner", ""}) {
    fs::path source = std::string(dir) == "" ? root : root / "sub";
    auto imported = import_into_project(root, dir, {source});
    ASSERT_FALSE(imported) << dir;
    EXPECT_EQ(imported.error(), "cannot copy " + source.string() + " into itself");
  }
  // A target beside the source is fine, even though both are in the same project. The single
  // import answers with one path instead of a list.
  EXPECT_EQ(*import_into_project(root, "other", {root / "sub"}), std::vector<std::string>{"other/sub"});
  EXPECT_EQ(*import_single_into_project(root, "other", root / "sub/f.txt"), "other/f.txt");
}

TEST_F(Copy, CommandsCheckGrantsAndRoots) {
  AppState state;
  // Opens the project for the window "main" only, which the call from "w2" further down depends
  // on.
  state.register_project_window(root, "main");
  auto grants = std::make_shared<DropGrants>();
  CommandTable table = drop_commands(state, grants);
  // Returns the result as JSON text, or the error after "ERR ", so that both kinds of outcome are
  // compared as strings.
  auto call = [&](const std::string& name, const Json& args, const std::string& window = "main") -> std::string {
    CallContext ctx{window, nullptr, {}};
    for (const auto& c : table) {
      if (c.name == name) {
        auto r = c.body(ctx, args);
        return r ? r->dump() : "ERR " + r.error();
      }
    }
    return "no command";
  };
  write_text(root / "inside.txt", "i");
  write_text(base / "outside/o.txt", "o");
  std::string inside = (root / "inside.txt").string();
  std::string outside = (base / "outside/o.txt").string();

  // Stashing needs a recorded drop even for a file of the project, while fs_import takes a project
  // file without one.
  EXPECT_EQ(call("drop_stash_paths", {{"sources", {inside}}}), "ERR " + inside + " was not dropped onto this window");
  EXPECT_EQ(call("fs_import", {{"root", root.string()}, {"dir", "d"}, {"sources", {inside}}}), R"(["d/inside.txt"])");
  EXPECT_EQ(call("fs_import", {{"root", root.string()}, {"dir", "d"}, {"sources", {outside}}}),
            "ERR " + outside + " was not dropped onto this window");

  // A symbolic link inside the project is not a regular file: refused, never copied as its target.
  fs::create_symlink(root / "inside.txt", root / "link.txt");
  EXPECT_EQ(call("fs_import", {{"root", root.string()}, {"dir", "d"}, {"sources", {(root / "link.txt").string()}}}),
            "ERR " + (root / "link.txt").string() + " is not a regular file");

  // Recording a dropped folder also covers what is in it: o.txt itself was never dropped, yet the
  // import that failed above now succeeds.
  record_dropped_paths(*grants, "main", {(base / "outside").string()});
  EXPECT_EQ(call("fs_import", {{"root", root.string()}, {"dir", "d"}, {"sources", {outside}}}), R"(["d/o.txt"])");
  // The root is checked for the calling window, so a project open in "main" is not open for "w2".
  EXPECT_EQ(call("fs_import", {{"root", root.string()}, {"dir", "d"}, {"sources", {outside}}}, "w2"),
            "ERR project not open: " + root.string());
  // Both sources of one call land in the same stash folder under their own names, which is why the
  // second path can be derived from the first.
  auto stashed = Json::parse(call("drop_stash_paths", {{"sources", {outside, (base / "outside").string()}}}));
  ASSERT_EQ(stashed.size(), 2u) << stashed;
  fs::path first = stashed[0].get<std::string>();
  EXPECT_EQ(read_text(first), "o");
  EXPECT_EQ(fs::path(stashed[1].get<std::string>()), first.parent_path() / "outside");
  EXPECT_EQ(call("drop_stash_paths", {{"sources", Json::array()}}), "[]");

  // Names that are not UTF-8 (two shown alike) are copied by their bytes, into a folder known by its bytes too,
  // and each copy is answered with its own.
  fs::create_directories(root / "d\xE9");
  write_text(root / "caf\xE9.txt", "e9");
  write_text(root / "caf\xE8.txt", "e8");
  const Json raw_source = {{"raw", escape_raw_bytes((root / "caf\xE9.txt").string())}};
  EXPECT_EQ(
      call("fs_import", {{"root", root.string()}, {"dir", {{"raw", "d%E9"}}}, {"sources", Json::array({raw_source})}}),
      R"([{"path":"d)"
      "\uFFFD/caf\uFFFD"
      R"(.txt","rawPath":"d%E9/caf%E9.txt"}])");
  EXPECT_EQ(read_text(root / "d\xE9/caf\xE9.txt"), "e9");
  EXPECT_FALSE(fs::exists(root / "d\xE9/caf\xE8.txt"));
  // "zz" is not a pair of hex digits, so the argument is rejected with the offending text.
  EXPECT_EQ(call("fs_import", {{"root", root.string()}, {"dir", ""}, {"sources", Json::array({Json{{"raw", "%zz"}}})}}),
            "ERR invalid args `sources` for command `fs_import`: invalid raw path: %zz");
}

}  // namespace
}  // namespace q7
