/*
 * Checks which texts the git code accepts as paths, revisions, ref names, remotes and URLs, and
 * how it finds repositories on disk. The text tests are tables of good and bad inputs that compare
 * error messages in full where the function returns one. The resolver and scan tests build real
 * repositories in a temporary folder, then change that folder between calls. In the scan tests one
 * cache is passed from call to call, so the order of the steps is part of what they check.
 */
#include "git/paths.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "support/test_env.h"

namespace q7::git {
namespace {

using q7::test::TempDir;
namespace fs = std::filesystem;

TEST(GitPaths, SplitSafeRelativePath) {
  using Parts = std::vector<std::string>;
  // Empty and `.` segments vanish, so a doubled or trailing slash adds no part.
  EXPECT_EQ(*split_safe_relative_path("a//b/./c/"), (Parts{"a", "b", "c"}));
  // A backslash is a character of a Linux name.
  EXPECT_EQ(*split_safe_relative_path("a\\b"), (Parts{"a\\b"}));
  // Only `/` separates, so the `..` here is three names' worth of nothing special: it stays inside
  // the first part and is no step to a parent.
  EXPECT_EQ(*split_safe_relative_path("lit\\..\\x/y"), (Parts{"lit\\..\\x", "y"}));
  // No parts means the project root itself and is no error here; `check_relative_paths` below does
  // refuse an empty entry.
  EXPECT_TRUE(split_safe_relative_path("")->empty());
  EXPECT_TRUE(split_safe_relative_path(".")->empty());
  // `a/../b` is refused although it would end up at `b`: a `..` segment is an error, not something
  // to work out. A leading backslash is refused too, unlike one inside a name. The NUL row passes
  // the length 3, because a plain literal would end at the NUL and test only `a`.
  struct Case {
    std::string text, error;
  } cases[] = {{"a/../b", "path outside project"},      {"/a", "path outside project"}, {"\\a", "path outside project"},
               {"..", "path outside project"},          {"a:b", "invalid path"},        {"C:", "invalid path"},
               {std::string("a\0b", 3), "invalid path"}};
  for (const auto& c : cases) EXPECT_EQ(split_safe_relative_path(c.text).error(), c.error) << c.text;
  EXPECT_EQ(check_relative_paths({"a", ""}).error(), "empty path");
  EXPECT_EQ(check_relative_paths({"a", "../x"}).error(), "path outside project");
  EXPECT_TRUE(check_relative_paths({"a b/c", "d"}));
}

TEST(GitPaths, RevisionCheck) {
  // The length limit lies between these two lists: 512 characters pass, 513 fail.
  for (std::string ok :
       std::vector<std::string>{"HEAD", "HEAD~2", "stash@{0}", "main", std::string(40, 'a'), std::string(512, 'b')}) {
    EXPECT_TRUE(check_revision(ok)) << ok;
  }
  // A leading dash would reach git as an option. The blanks refused include those outside ASCII
  // (U+00A0, U+2003, U+0085), so a check for ASCII whitespace alone would fail here.
  for (std::string bad : std::vector<std::string>{"", "-n1", "a b", "a\tb", "a\nb", std::string(513, 'b'), "a\u00a0b",
                                                  "a\u2003b", "a\u0085b", "x\x7f"}) {
    EXPECT_EQ(check_revision(bad).error(), "invalid revision: " + bad);
  }
}

TEST(GitPaths, RefAndRemoteNames) {
  for (std::string ok :
       std::vector<std::string>{"main", "feature/x-1", "release/2024.1", std::string(255, 'a'), "caf\u00e9"}) {
    EXPECT_TRUE(is_valid_ref_name(ok)) << ok;
  }
  // Some rules hold per segment and not just for the whole name: `a/b.lock/c` and `a/.b` fail
  // because of one segment in the middle or at the end. The longest name accepted is 255
  // characters.
  for (std::string bad : std::vector<std::string>{"",        std::string(256, 'a'),
                                                  "-x",      "/x",
                                                  "HEAD",    "@",
                                                  "x.",      "x/",
                                                  "x.lock",  "a/b.lock/c",
                                                  "a..b",    "a//b",
                                                  "a@{b",    "a b",
                                                  "a\tb",    "a*b",
                                                  "a:b",     "a?b",
                                                  "a[b",     "a\\b",
                                                  "a^b",     "a~b",
                                                  "a/.b",    ".a",
                                                  "a\u00a0b"}) {
    EXPECT_FALSE(is_valid_ref_name(bad)) << bad;
  }
  EXPECT_EQ(check_ref_name("x.lock").error(), "invalid name: x.lock");
  for (std::string ok : std::vector<std::string>{"origin", "my_remote-2.x"})
    EXPECT_TRUE(is_valid_remote_name(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", ".x", "-x", "a..b", "caf\u00e9", "a/b", std::string(101, 'a')}) {
    EXPECT_FALSE(is_valid_remote_name(bad)) << bad;
  }
  EXPECT_EQ(check_remote_name(".x").error(), "invalid remote name: .x");
  // Blanks are trimmed at the ends and kept inside. Text of blanks alone is therefore empty after
  // trimming and gets the same error as an empty URL.
  EXPECT_EQ(*check_remote_url("  /tmp/a b  "), "/tmp/a b");
  for (std::string bad : std::vector<std::string>{"", "   ", "-u", "a\tb", "a\x01"})
    EXPECT_EQ(check_remote_url(bad).error(), "invalid URL");
}

TEST(GitPaths, ResolveRepository) {
  TempDir dir;
  // The resolver returns canonical paths, so the expected ones are built from a canonical root; a
  // temporary folder reached through a link would otherwise not compare equal.
  fs::path root = fs::canonical(dir.path());
  test::make_repo(root / "sub" / "r", true);
  fs::create_directories(root / "plain");
  fs::path repo = fs::canonical(root / "sub" / "r");
  EXPECT_EQ(*git_resolve_repo(root, "sub/r"), repo);
  // A backslash belongs to a folder's name: "sub\r" is no path to sub/r, but a folder of that name.
  EXPECT_EQ(git_resolve_repo(root, "sub\\r\\").error(), "repository not found: sub\\r\\");
  test::make_repo(root / "sub\\r", true);
  EXPECT_EQ(*git_resolve_repo(root, "sub\\r"), fs::canonical(root / "sub\\r"));
  // The empty path means the root, which the message shows as `.`. The root only contains
  // repositories and is none itself, and the resolver doesn't search below the folder it is given.
  EXPECT_EQ(git_resolve_repo(root, "").error(), "not a git repository: .");
  EXPECT_EQ(git_resolve_repo(root, "plain").error(), "not a git repository: plain");
  EXPECT_EQ(git_resolve_repo(root, "missing/x").error(), "repository not found: missing/x");
  EXPECT_EQ(git_resolve_repo(root, "../x").error(), "path outside project");
  // A link inside the project to a repository outside it.
  TempDir outside;
  test::make_repo(outside.path() / "r", true);
  // The text `link` has nothing a path check could refuse, so this error depends on following the
  // link and comparing its real place with the root.
  fs::create_directory_symlink(outside.path() / "r", root / "link");
  EXPECT_EQ(git_resolve_repo(root, "link").error(), "path outside project");
  // A worktree's ".git" file is accepted.
  test::make_repo(root / "main");
  // Run in `root/main`, `../wt` becomes `root/wt`, which is inside the project.
  test::sh(root / "main", "git worktree add -q ../wt");
  EXPECT_TRUE(git_resolve_repo(root, "wt"));
  fs::remove_all(root);
  // A missing root is reported before the empty path is judged; otherwise this would read `not a
  // git repository: .`.
  EXPECT_EQ(git_resolve_repo(root, "").error(), project_folder_missing(root));
  EXPECT_EQ(git_resolve_repo(root, "").error(),
            "project folder not found: " + root.string() + " (moved, renamed or deleted?)");
}

// Writes a scan result as `path kind parent depth;` per repository. An absent parent prints as
// `-`, but a parent that is the root has an empty path and prints as nothing, which leaves the two
// spaces in `libs/x submodule  1`.
std::string describe(const std::vector<ScannedRepo>& repos) {
  std::string out;
  for (const auto& r : repos) {
    out += (r.path.empty() ? "|" : r.path) + " " + r.kind + " " + r.parent.value_or("-") + " " +
           std::to_string(r.depth) + ";";
  }
  return out;
}

TEST(GitScan, FindsRootSubmoduleAndNestedInWalkOrder) {
  TempDir dir;
  fs::path root = dir.path();
  test::make_repo(root);
  test::make_repo(root / "libs" / "x", true);
  test::make_repo(root / "tools" / "y", true);
  test::make_repo(root / "libs" / "x" / "inner", true);
  // This repository and the next two must not show up in the result: one is under `node_modules`,
  // one under a hidden folder, one too deep.
  test::make_repo(root / "node_modules" / "dep", true);
  test::make_repo(root / ".hidden" / "h", true);
  test::make_repo(root / "a" / "b" / "c" / "d" / "e" / "f" / "deep", true);  // depth 7
  // The quotes and the trailing slash must be removed before the path equals `libs/x`; without
  // that match it would be listed as `nested`.
  q7::test::write_text(root / ".gitmodules", "[submodule \"x\"]\n\tpath = \"libs/x/\"\n\turl = ../x\n");
  RepoScanCache cache;
  auto repos = git_scan_repos(cache, root, false);
  // Depth counts the enclosing repositories, not folders: `libs/x` has 1 although it lies two
  // folders down, and `inner` has 2.
  EXPECT_EQ(describe(repos), "| root - 0;libs/x submodule  1;libs/x/inner nested libs/x 2;tools/y nested  1;");

  // Cached: a new repository stays unseen until forced; a lost ".git" makes the cache stale.
  test::make_repo(root / "zz", true);
  EXPECT_EQ(git_scan_repos(cache, root, false).size(), 4u);
  EXPECT_EQ(git_scan_repos(cache, root, true).size(), 5u);
  fs::remove_all(root / "tools" / "y" / ".git");
  // The forced scan left five in the cache, so four without forcing proves a new scan: `zz` is in,
  // `tools/y` is out.
  EXPECT_EQ(git_scan_repos(cache, root, false).size(), 4u);
  invalidate_repo_scan(cache);
  EXPECT_FALSE(cache.repos);
}

TEST(GitScan, SideBySideRepositoriesAreRoots) {
  TempDir dir;
  // With no repository at the top there is no parent, so both are roots of depth 0. `b` is made
  // first, yet `a` comes first in the result.
  test::make_repo(dir.path() / "b", true);
  test::make_repo(dir.path() / "a", true);
  RepoScanCache cache;
  auto repos = git_scan_repos(cache, dir.path(), false);
  EXPECT_EQ(describe(repos), "a root - 0;b root - 0;");
  // A folder that doesn't exist gives an empty list, not a failure.
  EXPECT_TRUE(git_scan_repos(cache, dir.path() / "missing", true).empty());
}

}  // namespace
}  // namespace q7::git
