/*
 * Checks what is reported about a path dropped onto the application: its git root, its path
 * relative to that root, its parent, and whether the parent or the path itself may be opened as a
 * project. The first tests cover the rule underneath, which folders are too broad to open, with
 * made-up paths and with folders named in the user's XDG configuration. The tree tests then run
 * the whole description on real folders and compare its JSON, since a folder that is too broad
 * also cannot serve as a git root.
 */
#include "fs/drop_target.h"

#include <gtest/gtest.h>

#include "project/paths.h"
#include "support/test_env.h"

namespace q7 {
namespace {

// Home and temp folder are passed in, so the results do not depend on the machine. Depth matters
// first: /srv is too broad and /srv/code is not, with doubled and trailing slashes ignored. Around
// the temp folder /t1/q/tmp, the folder itself, its parent and its sibling /t1/q/other are too
// broad, but /t1/q/tmp/work is not.
TEST(DropTarget, TooBroadFolders) {
  const std::optional<fs::path> home = fs::path("/home/u");
  const std::optional<fs::path> temp = fs::path("/t1/q/tmp");
  const std::string cloud = "/home/u/Library/Mobile Documents/com~apple~CloudDocs";
  struct Case {
    std::string path;
    bool broad;
    // False leaves the home folder unknown. /home/u and its Library then count as ordinary folders
    // two or more levels deep, and are not too broad.
    bool with_home = true;
  } cases[] = {
      {"/", true},
      {"/srv", true},
      {"/srv/code", false},
      {"/srv//code/", false},
      {"/Volumes/Disk", true},
      {"/Volumes/Disk/p", false},
      {"/private/tmp", true},
      {"/var/tmp", true},
      {"/var/folders", true},
      {"/private/var/folders", true},
      {"/t1/q/tmp", true},
      {"/t1/q", true},
      {"/t1/q/other", true},
      {"/t1/q/tmp/work", false},
      {"/srv/x/TemporaryItems", true},
      {"/home/u", true},
      {"/home/u/proj", false},
      {"/home/u/Desktop", true},
      {"/home/u/Desktop/p", false},
      {"/home/u/Downloads", true},
      {"/home/u/Documents", true},
      {"/home/u/Documents/p", false},
      {"/home/u/Library", true},
      {"/home/u/Library/x/y", true},
      {cloud, true},
      {cloud + "/Desktop", true},
      {cloud + "/Documents", true},
      {cloud + "/Documents/p", false},
      {cloud + "/proj", false},
      {"/home/u", false, false},
      {"/home/u/Library", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_too_broad_folder(c.path, c.with_home ? home : std::nullopt, temp), c.broad) << c.path;
  }
}

TEST(DropTarget, TheUsersXdgFoldersAreTooBroad) {
  // Read from the XDG configuration on first use: written before anything asks.
  fs::path base = *canonical_form(test::sandbox_dir());
  // The sandbox has to provide this variable, since the file written below must be in the folder
  // that the configuration is read from.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  fs::create_directories(base / "dirs/Incoming");
  fs::create_directories(base / "dirs/Papers");
  test::write_text(fs::path(config) / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (base / "dirs/Incoming").string() +
                                                            "\"\nXDG_DOCUMENTS_DIR=\"" +
                                                            (base / "dirs/Papers").string() + "\"\n");
  // These folders are not under this home, so it is the configuration that makes them too broad.
  // The rule covers just the folders named there: Papers/p can still be opened.
  const std::optional<fs::path> home = fs::path("/home/u");
  EXPECT_TRUE(is_too_broad_folder(base / "dirs/Incoming", home));
  EXPECT_TRUE(is_too_broad_folder(base / "dirs/Papers", home));
  EXPECT_FALSE(is_too_broad_folder(base / "dirs/Papers/p", home));
}

class DropTargetTree : public ::testing::Test {
 protected:
  void SetUp() override {
    base = *canonical_form(dir.path());
    home = base / "home";
    // An empty folder named .git is enough to mark a root. The "deep" tree is nine levels deep to
    // reach both sides of the search limit, and the home folder has a .git of its own that must be
    // ignored.
    for (const char* folder : {"code/app/.git", "code/app/src", "home/.git", "home/p", "deep/.git",
                               "deep/1/2/3/4/5/6/7/8/9", "code2/.git", "code2/TemporaryItems/.git"}) {
      fs::create_directories(base / folder);
    }
    for (const char* file : {"code/app/src/main.c", "home/p/f.txt", "deep/1/2/3/4/5/6/7/8/9/f.txt",
                             "deep/1/2/3/4/5/6/7/8/f.txt", "code2/TemporaryItems/f.txt"}) {
      test::write_text(base / file, "x");
    }
  }
  // Returns the description as compact JSON with the fixture's path shortened to "~". An empty
  // argument stands for "/". The temp folder given here is made up, so the rules about temp
  // folders and their siblings do not affect the fixture's own paths.
  std::string describe(const std::string& relative, bool with_home = true) {
    fs::path path = relative.empty() ? fs::path("/") : base / relative;
    auto target = describe_drop_target(path, with_home ? std::optional(home) : std::nullopt, fs::path("/none/t/tmp"));
    std::string text = to_compact(drop_open_target_json(target));
    // Paths below the fixture read as "~" so that the expectations stay short.
    // g++ 12 reports a copy of a size no string can have once it inlines the string building here: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    for (size_t at; (at = text.find(base.string())) != std::string::npos;) text.replace(at, base.string().size(), "~");
#pragma GCC diagnostic pop
    return text;
  }
  test::TempDir dir;
  fs::path base;
  fs::path home;
};

TEST_F(DropTargetTree, GitRootsParentsAndOpenableFlags) {
  EXPECT_EQ(
      describe("code/app/src/main.c"),
      R"({"gitRoot":"~/code/app","rel":"src/main.c","parent":"~/code/app/src","parentOpenable":true,"selfOpenable":false})");
  // A dropped folder that is itself the git root gets an empty relative path, not null.
  EXPECT_EQ(describe("code/app"),
            R"({"gitRoot":"~/code/app","rel":"","parent":"~/code","parentOpenable":true,"selfOpenable":true})");
  // The file's folder and 8 ancestors are examined: a .git in the tenth folder up is not found.
  EXPECT_EQ(
      describe("deep/1/2/3/4/5/6/7/8/9/f.txt"),
      R"({"gitRoot":null,"rel":null,"parent":"~/deep/1/2/3/4/5/6/7/8/9","parentOpenable":true,"selfOpenable":false})");
  // From folder 8, the eight ancestors are 7 down to 1 and then "deep", so its .git is just within
  // reach. Starting in folder 9 the search ends at 1.
  EXPECT_TRUE(
      describe("deep/1/2/3/4/5/6/7/8/f.txt").starts_with(R"({"gitRoot":"~/deep","rel":"1/2/3/4/5/6/7/8/f.txt",)"));
  // For a dropped folder, the folder itself and 8 ancestors.
  EXPECT_TRUE(describe("deep/1/2/3/4/5/6/7/8/9").starts_with(R"({"gitRoot":null,)"));
  EXPECT_TRUE(describe("deep/1/2/3/4/5/6/7/8").starts_with(R"({"gitRoot":"~/deep","rel":"1/2/3/4/5/6/7/8",)"));
  // A .git in the home folder gives no root, and the search never climbs above the home folder.
  EXPECT_EQ(describe("home/p/f.txt"),
            R"({"gitRoot":null,"rel":null,"parent":"~/home/p","parentOpenable":true,"selfOpenable":false})");
  // The parent is the home folder, which is too broad to open, while the project folder below it
  // is fine.
  EXPECT_EQ(describe("home/p"),
            R"({"gitRoot":null,"rel":null,"parent":"~/home","parentOpenable":false,"selfOpenable":true})");
  // The same folder without a known home: now the .git in "home" counts as a root, and the parent
  // may be opened.
  EXPECT_EQ(describe("home/p", false),
            R"({"gitRoot":"~/home","rel":"p","parent":"~/home","parentOpenable":true,"selfOpenable":true})");
  // A nearer .git in a folder that is too broad hides a farther one.
  EXPECT_EQ(
      describe("code2/TemporaryItems/f.txt"),
      R"({"gitRoot":null,"rel":null,"parent":"~/code2/TemporaryItems","parentOpenable":false,"selfOpenable":false})");
  // "/" is reported as its own parent, and neither can be opened.
  EXPECT_EQ(describe(""), R"({"gitRoot":null,"rel":null,"parent":"/","parentOpenable":false,"selfOpenable":false})");
}

}  // namespace
}  // namespace q7
