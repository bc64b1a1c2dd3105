/*
 * Checks that BulkyTracked finds the files git tracks inside bulky folders such as build and
 * node_modules. Real repositories are made with the git command, their index is read through an
 * open root folder, and the path list and lookups are compared. A missing repository or an
 * unreadable index has to give an empty result.
 */
#include "fs/tracked_files.h"

#include <gtest/gtest.h>

#include "project/beneath.h"
#include "project/paths.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

// Returns void because ASSERT_TRUE needs that; a failure leaves only this helper, and the calling
// test goes on.
void git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
  auto done = run_process({.argv = args});
  ASSERT_TRUE(done && done->exit_code == 0) << args.back();
}

BulkyTracked tracked_of(const fs::path& root) {
  // The descriptor must stay open while read() uses it, so it is held in a local until the return.
  auto fd = open_root_dir(root);
  EXPECT_TRUE(fd);
  return fd ? BulkyTracked::read(fd->get()) : BulkyTracked{};
}

// Every index version git writes: 3 has the extended flags of a file added with --intent-to-add, 4 compresses
// each path against the one before.
TEST(BulkyTracked, ReadsWhatGitTracksInBulkyFoldersFromEveryIndexVersion) {
  for (const char* version : {"2", "3", "4"}) {
    SCOPED_TRACE(std::string("index version ") + version);
    test::TempDir dir;
    const fs::path root = *canonical_form(dir.path());
    test::write_text(root / "build/a.txt", "a\n");
    test::write_text(root / "src/node_modules/m/x.js", "x\n");
    test::write_text(root / "src/main.c", "int main;\n");
    test::write_text(root / "targets/t.txt", "not bulky\n");
    test::write_text(root / "build/later.txt", "later\n");
    git(root, {"init", "-q"});
    git(root, {"add", "build/a.txt", "src", "targets"});
    git(root, {"add", "--intent-to-add", "build/later.txt"});
    git(root, {"update-index", "--index-version", version});
    test::write_text(root / "build/untracked.txt", "u\n");
    const BulkyTracked tracked = tracked_of(root);
    // src/main.c and targets/t.txt are tracked too, but lie in no bulky folder and so are left
    // out.
    EXPECT_EQ(tracked.paths(), (std::vector<std::string>{"build/a.txt", "build/later.txt", "src/node_modules/m/x.js"}));
    EXPECT_TRUE(tracked.tracks("build/a.txt"));
    EXPECT_FALSE(tracked.tracks("build/untracked.txt"));
    EXPECT_TRUE(tracked.tracks_below("src/node_modules"));
    EXPECT_TRUE(tracked.tracks_below("src"));
    // "buil" is the start of "build" as text but names no folder, so lookups must match whole path
    // parts.
    EXPECT_FALSE(tracked.tracks_below("buil"));
  }
}

TEST(BulkyTracked, NoRepositoryOrAnIndexNotKnownGivesNone) {
  test::TempDir dir;
  const fs::path root = *canonical_form(dir.path());
  test::write_text(root / "build/a.txt", "a\n");
  EXPECT_TRUE(tracked_of(root).empty());
  EXPECT_TRUE(BulkyTracked::parse("DIRC\0\0\0\x09\0\0\0\x01").empty());
  // The explicit length 12 keeps the zero bytes. The header promises five entries, but only five
  // more bytes follow, so parsing has to stop without reading past the end.
  EXPECT_TRUE(BulkyTracked::parse(std::string("DIRC\0\0\0\x02\0\0\0\x05", 12) + "short").empty());
}

}  // namespace
}  // namespace q7
