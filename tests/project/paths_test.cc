/*
 * Checks the path rules in layers. Comparison and relative text work on components alone, for
 * paths that need not exist. Validating a root and guarding a project path look at the file system
 * and at where links lead. The opening functions then start from a descriptor of the root and
 * refuse to leave it, so a path that changes after its check still cannot lead out. The tests
 * build real folders, links and a pipe, and the last one swaps a folder for a link while reads
 * run.
 */
#include "project/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "project/beneath.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using test::TempDir;
using test::write_text;

// The temporary folder may itself be reached through a link, and the results compared below are
// canonical, so the expected paths must be too.
fs::path canonical_dir(const TempDir& dir) { return *canonical_form(dir.path()); }

TEST(PathKeys, CompareByComponents) {
  EXPECT_TRUE(paths_equal("/a/b", "/a//b/"));
  EXPECT_TRUE(paths_equal("/a/./b", "/a/b"));
  EXPECT_FALSE(paths_equal("/a/B", "/a/b"));
  // ".." is not folded away: if "a" were a link, its parent would be another folder, and text
  // alone cannot tell.
  EXPECT_FALSE(paths_equal("/a/../b", "/b"));
  EXPECT_TRUE(path_inside("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_inside("/a/b", "/a/b/"));
  // Whole components are compared; as plain text "/a/bc" would start with "/a/b".
  EXPECT_FALSE(path_inside("/a/bc", "/a/b"));
  EXPECT_FALSE(path_inside("a/b", "/a"));
  EXPECT_EQ(path_compare_key("\\\\?\\C:\\Windows\\"), "c:\\windows");
}

TEST(ProjectRelativeText, JoinsNamesWithSlash) {
  EXPECT_EQ(project_relative_text("/r", "/r"), "");
  EXPECT_EQ(project_relative_text("/r", "/r/src/main.ts"), "src/main.ts");
  EXPECT_EQ(project_relative_text("/r/", "/r//src/"), "src");
  // Outside is nullopt, while the root itself is an empty text, so callers must not treat the two
  // alike.
  EXPECT_EQ(project_relative_text("/r", "/other/x"), std::nullopt);
  // By its components this path begins with the root, but the ".." after it could leave again, so
  // it is refused rather than resolved.
  EXPECT_EQ(project_relative_text("/r", "/r/../x"), std::nullopt);
}

TEST(ValidateProjectRoot, RefusesSystemHomeAndBadPaths) {
  TempDir dir;
  write_text(dir / "file.txt", "x");
  fs::create_directories(dir / "proj/sub");
  auto ok = validate_project_root(dir / "proj/sub/..");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, canonical_dir(dir) / "proj");

  EXPECT_EQ(validate_project_root("proj").error(), "project path must be absolute");
  // The explicit length of 5 keeps the NUL and what follows it; without it the literal would end
  // at once and add nothing.
  EXPECT_EQ(validate_project_root((dir / "proj").string() + std::string("\0/sub", 5)).error(),
            "project path holds a NUL character");
  EXPECT_TRUE(validate_project_root(dir / "missing").error().starts_with("cannot open project: No such file"));
  EXPECT_EQ(validate_project_root(dir / "file.txt").error(), "project path is not a directory");
  // Only the start and the end of the message are compared, because the path in it need not be
  // spelled as given: "/etc/" has a slash too many, and some of these may be links.
  for (const char* system : {"/", "/usr", "/etc/", "/proc", "/sys", "/dev", "/run", "/var"}) {
    auto refused = validate_project_root(system);
    ASSERT_FALSE(refused) << system;
    EXPECT_TRUE(refused.error().starts_with("refusing to open /")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(" as a project (system or home root)")) << refused.error();
  }
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  auto home_canonical = canonical_form(home);
  EXPECT_EQ(validate_project_root(home).error(),
            "refusing to open " + home_canonical->string() + " as a project (system or home root)");
  // The home folder itself is refused, but folders below it are ordinary projects.
  fs::create_directories(fs::path(home) / "code");
  EXPECT_TRUE(validate_project_root(fs::path(home) / "code"));
}

// The guard table: each relative text and what it resolves to (below the root) or "!" for a refusal.
TEST(PathGuard, LexicalTable) {
  TempDir dir;
  fs::path root = canonical_dir(dir);
  fs::create_directories(root / "a/b");
  // The table covers names that need not exist: "new/dir/file.txt" resolves without being there. A
  // ".." may go up as long as it stays below the root, so "a/../b" is "b" and "a/../../x" is
  // refused. A backslash at the very start is refused like a leading slash, although further on it
  // is part of a name.
  struct Case {
    const char* relative;
    const char* expected;
  } cases[] = {
      {"", ""},
      {".", ""},
      {"./", ""},
      {"a/..", ""},
      {"a/./b//c", "a/b/c"},
      // A backslash is a character of a name, never a separator.
      {"a\\b", "a\\b"},
      {"a\\..\\..\\x", "a\\..\\..\\x"},
      {"a/b\\", "a/b\\"},
      {"a/../b", "b"},
      {"new/dir/file.txt", "new/dir/file.txt"},
      {"...", "..."},
      {"ab:c", "ab:c"},
      {"..", "!"},
      {"../x", "!"},
      {"a/../../x", "!"},
      {"/etc/x", "!"},
      {"\\x", "!"},
      // No drive letters here: names with a colon are names.
      {"C:\\x", "C:\\x"},
      {"C:x", "C:x"},
      {"C:notes.txt", "C:notes.txt"},
      {"a:", "a:"},
      {"x:y.txt", "x:y.txt"},
      {"d/C:", "d/C:"},
      {"\\\\server\\share\\x", "!"},
  };
  for (const auto& c : cases) {
    auto got = resolve_project_path(root, c.relative);
    if (std::string_view(c.expected) == "!") {
      ASSERT_FALSE(got) << c.relative;
      EXPECT_EQ(got.error(), "path outside project");
    } else {
      ASSERT_TRUE(got) << c.relative << ": " << got.error();
      EXPECT_TRUE(paths_equal(*got, std::string_view(c.expected).empty() ? root : root / c.expected))
          << c.relative << " -> " << *got;
    }
  }
  // The system would see such a name only up to its NUL: another file.
  for (const std::string& relative : {std::string("a\0zzz", 5), std::string("x/b.txt\0x", 9)}) {
    // The lengths 5 and 9 count the NUL and the text behind it, so the whole string reaches the
    // guard.
    EXPECT_EQ(resolve_project_path(root, relative).error(), "path outside project");
  }
}

TEST(PathGuard, Links) {
  TempDir dir;
  fs::path root = canonical_dir(dir) / "p";
  fs::create_directories(root / "folder");
  write_text(root / "folder/file", "in");
  fs::create_directory_symlink("/", root / "out");
  fs::create_directory_symlink(root / "folder", root / "inlink");
  fs::create_symlink("folder/missing", root / "dangling_in");
  fs::create_symlink("/nonexistent/thing", root / "dangling_out");

  EXPECT_EQ(resolve_project_path(root, "out/etc/hostname").error(), "path outside project");
  // The last name is a link that leads out, and even the function that does not replace it with
  // its target refuses it.
  EXPECT_EQ(resolve_project_path(root, "out").error(), "path outside project");
  EXPECT_EQ(resolve_project_target(root, "out").error(), "path outside project");

  // The two functions differ in the last name only. The path form follows links in the folders on
  // the way and keeps the final link, so the link itself can be worked on; the target form follows
  // that one too. For "inlink/file" the link is on the way, so both give "folder/file".
  EXPECT_EQ(*resolve_project_path(root, "inlink"), root / "inlink");
  EXPECT_EQ(*resolve_project_target(root, "inlink"), root / "folder");
  EXPECT_EQ(*resolve_project_path(root, "inlink/file"), root / "folder/file");
  EXPECT_EQ(*resolve_project_target(root, "inlink/file"), root / "folder/file");

  EXPECT_EQ(*resolve_project_path(root, "dangling_in"), root / "dangling_in");
  // The target is missing, so there is nothing to resolve to, even though the link points inside.
  // The path form above accepts the same link because its destination stays below the root.
  EXPECT_EQ(resolve_project_target(root, "dangling_in").error(), "path outside project");
  EXPECT_EQ(resolve_project_path(root, "dangling_out").error(), "path outside project");
}

TEST(OpenBeneath, RefusesLinksOnTheWay) {
  TempDir dir;
  fs::path root = canonical_dir(dir);
  write_text(root / "d/f.txt", "inside");
  fs::create_directory_symlink("/etc", root / "e");
  auto root_fd = open_root_dir(root);
  ASSERT_TRUE(root_fd);
  EXPECT_TRUE(open_beneath(root_fd->get(), root, root / "d/f.txt", O_RDONLY));
  // By its text this path is below the root; only the walk finds that "e" is a link.
  auto escaped = open_beneath(root_fd->get(), root, root / "e/hostname", O_RDONLY);
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(is_outside_error(escaped.error()));
  // A path that is not below the root even as text gives the same kind of error, so callers need a
  // single test for both.
  EXPECT_TRUE(is_outside_error(open_beneath(root_fd->get(), root, "/etc/hostname", O_RDONLY).error()));
}

TEST(OpenBeneath, FoldersEntriesRuleFilesAndCanonicalPaths) {
  TempDir dir;
  fs::path root = canonical_dir(dir);
  write_text(root / "d/f.txt", "inside");
  write_text(root / "shared.ignore", "x");
  fs::create_directory_symlink("/etc", root / "e");
  fs::create_symlink("../shared.ignore", root / "d/.gitignore");
  fs::create_symlink("/etc/hostname", root / "d/.ignore");
  // Opening a pipe for reading normally waits until someone writes, so a listing that opened every
  // entry could hang on it.
  ASSERT_EQ(::mkfifo((root / "d/pipe").c_str(), 0600), 0);
  auto root_fd = open_root_dir(root);
  ASSERT_TRUE(root_fd);

  // Folders: created one name at a time, never through a link.
  EXPECT_TRUE(open_folders_beneath(root_fd->get(), root, root / "new/a/b", true));
  EXPECT_TRUE(fs::is_directory(root / "new/a/b"));
  // Without the create flag a missing folder is a failure, and nothing is left behind.
  EXPECT_FALSE(open_folders_beneath(root_fd->get(), root, root / "gone/a", false));
  EXPECT_FALSE(fs::exists(root / "gone"));
  auto through_link = open_folders_beneath(root_fd->get(), root, root / "e/x", true);
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(is_outside_error(through_link.error()));
  EXPECT_FALSE(fs::exists("/etc/x"));

  // Entries: only regular files and folders are opened; a pipe or a link is described, not opened.
  auto d = open_folders_beneath(root_fd->get(), root, root / "d", false);
  ASSERT_TRUE(d);
  EXPECT_TRUE(open_entry_at(d->get(), "f.txt")->is_file());
  auto pipe = open_entry_at(d->get(), "pipe");
  ASSERT_TRUE(pipe);
  // No descriptor, but the entry still succeeds and its st is filled in. Callers must test fd
  // before using it.
  EXPECT_FALSE(pipe->fd);
  EXPECT_TRUE(S_ISFIFO(pipe->st.st_mode));
  EXPECT_TRUE(S_ISLNK(open_entry_at(d->get(), ".gitignore")->st.st_mode));
  EXPECT_TRUE(open_entry_at(root_fd->get(), "d")->is_dir());
  // With false as the last argument even a folder is only described.
  EXPECT_FALSE(open_entry_at(root_fd->get(), "d", false)->fd);
  // A missing name is an error, unlike an entry that is merely not opened.
  EXPECT_EQ(open_entry_at(d->get(), "none").error().sys_errno, ENOENT);

  // Rule files: links are followed while they stay inside the root.
  EXPECT_TRUE(open_inside(root_fd->get(), "d/.gitignore", O_RDONLY));
  EXPECT_TRUE(is_outside_error(open_inside(root_fd->get(), "d/.ignore", O_RDONLY).error()));
  EXPECT_TRUE(is_outside_error(open_inside(root_fd->get(), "e/hostname", O_RDONLY).error()));

  // Canonical paths: no link anywhere on the way.
  EXPECT_TRUE(open_canonical(root / "d/f.txt", O_RDONLY));
  // ELOOP is the system's answer when a link is met where none may be followed. The root has to be
  // canonical for the line above to succeed, since a link in its own path would be refused too.
  EXPECT_EQ(open_canonical(root / "e/hostname", O_RDONLY).error().sys_errno, ELOOP);
}

// A folder is swapped for a link to "/" while reads loop: no read may ever return content from outside.
TEST(OpenBeneath, SwapRaceNeverEscapes) {
  TempDir dir;
  fs::path root = canonical_dir(dir);
  fs::create_directories(root / "real/etc");
  write_text(root / "real/etc/hostname", "INSIDE");
  std::atomic<bool> stop{false};
  // Four steps in a loop: the folder is moved away, a link to "/" takes its name, the link is
  // removed and the folder comes back. A reader can meet the folder, the link or nothing.
  std::thread swapper([&] {
    while (!stop) {
      ::rename((root / "real").c_str(), (root / "parked").c_str());
      ::symlink("/", (root / "real").c_str());
      ::unlink((root / "real").c_str());
      ::rename((root / "parked").c_str(), (root / "real").c_str());
    }
  });
  auto root_fd = open_root_dir(root);
  ASSERT_TRUE(root_fd);
  int inside = 0;
  for (int i = 0; i < 3000; ++i) {
    // The check and the opening are separate steps, and a swap can fall between them. Through the
    // link the same path would be the machine's own /etc/hostname, so open_beneath has to refuse
    // by itself. Failures of either step are expected here and skipped.
    auto checked = resolve_project_target(root, "real/etc/hostname");
    if (!checked) continue;
    auto fd = open_beneath(root_fd->get(), root, *checked, O_RDONLY);
    if (!fd) continue;
    // Zeroed, and read with one byte to spare, so the text ends in a NUL for the comparison.
    char buffer[64] = {};
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer - 1);
    ASSERT_GE(n, 0);
    ASSERT_STREQ(buffer, "INSIDE");
    ++inside;
  }
  stop = true;
  swapper.join();
  // Without this the test would pass even if no read had ever succeeded.
  EXPECT_GT(inside, 0);
}

}  // namespace
}  // namespace q7
