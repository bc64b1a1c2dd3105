/*
 * Checks how git's status output becomes a RepoStatus and how that record becomes JSON. The first
 * tests feed hand-written porcelain records to the parser and compare two ways of writing the same
 * record. The fixture tests build real repositories with shell commands in a temporary folder,
 * read them back and compare branch, entries and operation state. They therefore need a git binary
 * and a shell, and their expectations depend on what git itself reports.
 */
#include "git/status.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "support/test_env.h"

namespace q7::git {
namespace {

using q7::test::TempDir;
using namespace std::string_literals;
namespace fs = std::filesystem;

TEST(GitStatusParse, HeadersAndEntries) {
  // The s suffix gives the string its full length; built from a plain char pointer it would end at
  // the first NUL. Records that start with a digit open a new literal, because "\0" directly
  // followed by 1 would be read as the single octal escape \01.
  std::string out =
      "# branch.oid abc\0# branch.head main\0# branch.upstream origin/main\0# branch.ab +3 -0\0# stash 2\0"
      "1 .M N... 100644 100644 100644 1111 2222 a file.txt\0"
      "2 R. N... 100644 100644 100644 1111 2222 R100 new name.txt\0old name.txt\0"
      "u UU N... 100644 100644 100644 100644 1 2 3 conflict.txt\0"
      "1 M. SC.. 160000 160000 160000 1 2 sub\0"
      "1 .M N... 100644 100644 100644 1111 short\0"
      "? new/\0! ignored.o\0x unknown\0"s;
  RepoStatus status = parse_porcelain_status(out);
  EXPECT_EQ(status.branch, "main");
  EXPECT_EQ(status.oid, "abc");
  EXPECT_EQ(status.upstream, "origin/main");
  EXPECT_EQ(status.ahead, 3u);
  EXPECT_EQ(status.behind, 0u);
  EXPECT_EQ(status.stashes, 2u);
  // Seven entry records follow the headers and one more has an unknown type, but only six files
  // are expected: the "short" record lacks one field before its path, and both it and "x unknown"
  // are dropped without spoiling their neighbours. The rename takes the next NUL-terminated field
  // as its origPath. Paths keep their spaces, so fields can be split only up to the path.
  EXPECT_EQ(to_compact(Json(status_json(status)["files"])),
            R"([{"kind":"changed","origPath":null,"path":"a file.txt","submodule":false,"x":".","y":"M"},)"
            R"({"kind":"renamed","origPath":"old name.txt","path":"new name.txt","submodule":false,"x":"R","y":"."},)"
            R"({"kind":"conflict","origPath":null,"path":"conflict.txt","submodule":false,"x":"U","y":"U"},)"
            R"({"kind":"changed","origPath":null,"path":"sub","submodule":true,"x":"M","y":"."},)"
            R"({"kind":"untracked","origPath":null,"path":"new/","submodule":false,"x":"?","y":"?"},)"
            R"({"kind":"ignored","origPath":null,"path":"ignored.o","submodule":false,"x":"!","y":"!"}])");
  // The parenthesised placeholders must not end up as values: both optionals stay empty, and only
  // "(detached)" sets the flag. A stash count that is not a number leaves 0.
  RepoStatus odd = parse_porcelain_status("# branch.oid (initial)\0# branch.head (detached)\0# stash x\0"s);
  EXPECT_FALSE(odd.oid);
  EXPECT_FALSE(odd.branch);
  EXPECT_TRUE(odd.detached);
  EXPECT_EQ(odd.stashes, 0u);
}

class GitStatusRepo : public ::testing::Test {
 protected:
  fs::path repo() const { return dir_.path(); }
  TempDir dir_;
};

// status_text has to match the dump of status_json byte for byte, so a field added, reordered or
// escaped differently in one must change in the other too.
TEST(GitStatusText, WritesWhatTheTreeWould) {
  RepoStatus full;
  full.branch = "feature/\"quoted\"";
  full.oid = "0123456789abcdef0123456789abcdef01234567";
  full.upstream = "origin/feature";
  // The largest 32-bit unsigned value, which would print as -1 if it passed through a signed int.
  full.ahead = 4294967295u;
  full.behind = 2;
  full.stashes = 1;
  full.state = "rebase";
  // The paths exercise escaping: quotes, a backslash, the control bytes 0x1f and 0x7f, two- and
  // four-byte UTF-8, an empty path, and the bytes 0xFF and 0xFE, which never occur in valid UTF-8.
  full.files = {{"a.txt", std::nullopt, ".", "M", "changed", false},
                {"new \"name\".bin", std::string("old\\name.bin"), "R", ".", "renamed", false},
                {"dir/\x1f\x7f \xc3\xa9 \xf0\x9f\x98\x80", std::nullopt, "?", "?", "untracked", false},
                {"sub", std::nullopt, ".", "M", "changed", true},
                {"", std::nullopt, "U", "U", "conflict", false},
                {"caf\xFF%.txt", std::string("old\xFE.txt"), "R", ".", "renamed", false}};
  RepoStatus detached;
  detached.detached = true;
  detached.oid = "abc";
  for (const RepoStatus& status : {RepoStatus{}, full, detached}) {
    EXPECT_EQ(status_text(status), status_json(status).dump());
  }
}

TEST_F(GitStatusRepo, FreshRepositoryIsExactlyTheEmptyRecord) {
  test::make_repo(repo(), true);
  auto status = read_repo_status(repo());
  ASSERT_TRUE(status) << status.error();
  // The branch is named although oid is null: HEAD can point at a branch that has no commit yet.
  EXPECT_EQ(status_json(*status).dump(),
            R"({"branch":"main","detached":false,"oid":null,"upstream":null,"ahead":0,"behind":0,"stashes":0,)"
            R"("state":null,"files":[]})");
}

TEST_F(GitStatusRepo, StagedRenameDetachedHeadAndNestedRepository) {
  test::make_repo(repo());
  test::sh(repo(),
           "git mv a.txt 'b c.txt' && mkdir inner plain && echo x > plain/f && "
           "git -C inner init -q");
  auto status = read_repo_status(repo());
  ASSERT_TRUE(status) << status.error();
  // Two entries only: the staged rename and "plain/", which stands for its untracked content as a
  // whole. The empty nested repository "inner" is not listed.
  ASSERT_EQ(status->files.size(), 2u);
  EXPECT_EQ(status_entry_json(status->files[0]).dump(),
            R"({"path":"b c.txt","origPath":"a.txt","x":"R","y":".","kind":"renamed","submodule":false})");
  EXPECT_EQ(status->files[1].path, "plain/");
  test::sh(repo(), "git commit -qm rename && git checkout -q --detach HEAD");
  status = read_repo_status(repo());
  EXPECT_FALSE(status->branch);
  EXPECT_TRUE(status->detached);
  EXPECT_EQ(status->oid, test::rev_parse(repo(), "HEAD"));
}

TEST_F(GitStatusRepo, ConflictGivesMergeStateAndConflictEntries) {
  test::make_repo(repo());
  // Both branches change a.txt from the same commit, so the merge stops on a conflict. The "||
  // true" hides its failing exit status from the command as a whole.
  test::sh(repo(),
           "git checkout -qb side && echo side > a.txt && git commit -qam side && git checkout -q main && "
           "echo main > a.txt && git commit -qam main && (git merge side >/dev/null 2>&1 || true)");
  auto status = read_repo_status(repo());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, "merge");
  ASSERT_EQ(status->files.size(), 1u);
  EXPECT_EQ(status->files[0].kind, "conflict");
  EXPECT_EQ(status->files[0].x + status->files[0].y, "UU");
}

TEST_F(GitStatusRepo, RebaseInProgressAndMarkerOrder) {
  test::make_repo(repo());
  test::sh(repo(),
           "git checkout -qb side && echo side > a.txt && git commit -qam side && git checkout -q main && "
           "echo main > a.txt && git commit -qam main && git checkout -q side && "
           "(git rebase main >/dev/null 2>&1 || true)");
  auto status = read_repo_status(repo());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, "rebase");
  // No repository is needed here: an empty marker file in a bare folder is enough to name the
  // state. BISECT_LOG is still there when MERGE_HEAD is added, so the last check proves that merge
  // is preferred over bisect.
  TempDir git_dir;
  q7::test::write_text(git_dir.path() / "BISECT_LOG", "");
  EXPECT_EQ(operation_state(git_dir.path()), "bisect");
  q7::test::write_text(git_dir.path() / "MERGE_HEAD", "");
  EXPECT_EQ(operation_state(git_dir.path()), "merge");
}

// Work trees whose ".git" is a file: a linked work tree (absolute path) and a moved git folder (relative path).
// The operation state is read from the folder the file names, not from the main work tree's.
TEST_F(GitStatusRepo, StateOfWorkTreesWhoseGitIsAFile) {
  fs::create_directories(repo() / "main");
  fs::create_directories(repo() / "moved");
  test::make_repo(repo() / "main");
  // The merge conflict is made in the linked work tree only, so the main one, sharing the same
  // repository, must show no state.
  test::sh(repo() / "main",
           "git worktree add -q ../linked -b side && cd ../linked && echo side > a.txt && "
           "git commit -qam side && cd ../main && echo main > a.txt && git commit -qam main && "
           "cd ../linked && (git merge main >/dev/null 2>&1 || true)");
  EXPECT_EQ(read_repo_status(repo() / "linked")->state, "merge");
  EXPECT_FALSE(read_repo_status(repo() / "main")->state);

  test::make_repo(repo() / "moved");
  // The relative path counts from the folder holding the .git file, so "../store.git" seen from
  // "moved" is the store.git beside it, whatever the test's working directory is.
  test::sh(repo(),
           "mv moved/.git store.git && printf 'gitdir: ../store.git\\n' > moved/.git && "
           "touch store.git/BISECT_LOG");
  auto moved = read_repo_status(repo() / "moved");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->state, "bisect");
}

TEST_F(GitStatusRepo, DirtySubmoduleIsSeenUnlessIgnored) {
  TempDir upstream;
  test::make_repo(upstream.path());
  test::make_repo(repo());
  // Git refuses local-path clones for submodules by default, hence the protocol setting.
  // Committing the submodule first leaves its edited a.txt as the only change, which the flag
  // passed below then shows (false) or hides (true).
  test::sh(repo(), "git -c protocol.file.allow=always submodule add -q '" + upstream.path().string() +
                       "' sub && git commit -qm sub && echo dirty >> sub/a.txt");
  auto status = read_porcelain_status(repo(), false);
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->files.size(), 1u);
  EXPECT_TRUE(status->files[0].submodule);
  EXPECT_TRUE(read_porcelain_status(repo(), true)->files.empty());
}

}  // namespace
}  // namespace q7::git
