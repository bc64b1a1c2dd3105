// Local pull-request diffs, range listings and file contents on real repositories.
#include "forge/clones/pr_diffs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "forge/clones/pr_refs.h"
#include "git/fixture.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using git::test::rev_parse;
using git::test::sh;

// Checks the local diff, range and blob functions against throwaway repositories built by shell
// git. Every test starts from one root commit holding the six-line old.txt, adds files with write,
// and turns them into a commit whose id goes to the function under test. Expected ids are read
// back with rev_parse, so nothing depends on fixed hashes. The last test adds a bare remote and a
// clone, because there the wanted commits have to be fetched first.
class PrDiffs : public ::testing::Test {
 protected:
  PrDiffs() : dir_(fs::canonical(tmp_.path())), repo_(dir_ / "repo") {
    git::test::hermetic_git();
    sh(dir_,
       "git init -q repo && cd repo && printf 'a\\nb\\nc\\nd\\ne\\nf\\n' > old.txt && git add . && git commit -qm "
       "root");
  }
  // The bytes reach the file unchanged, NULs included. The stream is a temporary that closes at
  // the end of the statement, so the content is on disk before commit stages it.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(repo_ / name, std::ios::binary) << bytes;
  }
  // Stages whatever changed since the last commit, deletions and untracked files too. The message
  // is placed between single quotes for the shell, so it must not contain one.
  std::string commit(const std::string& message) {
    sh(repo_, "git add -A && git commit -qm '" + message + "'");
    return rev_parse(repo_, "HEAD");
  }

  // Declaration order matters: dir_ is computed from tmp_ and repo_ from dir_ in the initializer
  // list.
  test::TempDir tmp_;
  fs::path dir_;
  fs::path repo_;
};

TEST_F(PrDiffs, CommitDiffsRootMergeAndCap) {
  std::string root = rev_parse(repo_, "HEAD");
  // A seven-digit prefix is enough here, and headSha still comes back in full. A root commit has
  // no parent, hence the empty baseSha and old.txt shown as a new file.
  auto first = local_commit_diff(repo_, root.substr(0, 7));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->baseSha, "");
  EXPECT_EQ(first->headSha, root);
  EXPECT_NE(first->text.find("new file mode"), std::string::npos);

  // Both branches add one file after the root, and the merge runs on main, so main is the first
  // parent and side the second.
  sh(repo_,
     "git checkout -qb side && echo s > side.txt && git add side.txt && git commit -qm side"
     " && git checkout -q main && echo m > main.txt && git add main.txt && git commit -qm main"
     " && git merge -q --no-ff -m merge side");
  auto merge = local_commit_diff(repo_, rev_parse(repo_, "HEAD"));
  ASSERT_TRUE(merge);
  EXPECT_EQ(merge->baseSha, rev_parse(repo_, "HEAD^1"));
  EXPECT_NE(merge->text.find("side.txt"), std::string::npos);
  EXPECT_EQ(merge->text.find("main.txt"), std::string::npos) << "diffed against the first parent only";

  // One line of 3,145,728 bytes makes the diff longer than the cap. The text is then exactly
  // kDiffCap long, so the cut is made by bytes, not at a line end.
  write("big.txt", std::string(3 << 20, 'x') + "\n");
  auto big = local_commit_diff(repo_, commit("big"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->text.size(), kDiffCap);

  // An id that is not hexadecimal is a bad request; a well-formed one that names no commit is
  // reported as not found.
  EXPECT_EQ(local_commit_diff(repo_, "xyz").error(), ForgeError::bad("invalid commit id"));
  EXPECT_EQ(local_commit_diff(repo_, "0123456789abcdef").error(), ForgeError::notfound("commit not available locally"));
}

TEST_F(PrDiffs, RangeFilesAndDiff) {
  std::string reviewed = rev_parse(repo_, "HEAD");
  // One of six lines changes, which leaves old.txt and new.txt similar enough for git to pair them
  // as a rename with one line added and one removed. The NUL byte makes bin.dat binary, and the
  // third name holds a space.
  sh(repo_,
     "git mv old.txt new.txt && printf 'a\\nb\\nc\\nd\\ne\\nF\\n' > new.txt && printf '\\0\\1' > bin.dat"
     " && echo hi > 'sp ace.txt'");
  std::string head = commit("change");
  auto files = local_range_files(repo_, reviewed, head);
  ASSERT_TRUE(files) << files.error().message;
  // Three entries: the rename counts once. Reported as a deletion plus an addition, it would give
  // four.
  ASSERT_EQ(files->size(), 3u);
  const PrFileEntry* renamed = nullptr;
  const PrFileEntry* binary = nullptr;
  // Entries are found by path, so the test does not depend on their order. The pointers stay valid
  // because files is not changed afterwards.
  for (const auto& f : *files) {
    if (f.path == "new.txt") renamed = &f;
    if (f.path == "bin.dat") binary = &f;
  }
  ASSERT_TRUE(renamed && binary);
  EXPECT_EQ(renamed->status, "renamed");
  EXPECT_EQ(renamed->oldPath, "old.txt");
  EXPECT_EQ(renamed->additions, 1u);
  EXPECT_EQ(renamed->deletions, 1u);
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->status, "added");
  // Git has no line counts for a binary file; the entry carries zero instead.
  EXPECT_EQ(binary->additions, 0u);

  auto one = local_range_diff(repo_, reviewed, head, "new.txt");
  ASSERT_TRUE(one);
  // The head is a direct child of the reviewed commit, so that commit is itself the merge base.
  EXPECT_EQ(one->mergeBase, reviewed);
  EXPECT_EQ(one->text.find("bin.dat"), std::string::npos);
  // Ranges need full ids: twelve digits are refused, though the commit diff accepts seven. A
  // full-length id of an unknown commit passes that check and gives the not-in-pr message.
  EXPECT_EQ(local_range_diff(repo_, reviewed.substr(0, 12), head, std::nullopt).error(),
            ForgeError::bad("invalid commit id"));
  EXPECT_EQ(local_range_files(repo_, std::string(40, 'a'), head).error(),
            ForgeError::bad("not-in-pr: Your reviewed commit is no longer in this pull request"));
}

TEST_F(PrDiffs, BlobsBySizeAndContent) {
  // g++ 12 reports a copy of a size no string can have once it inlines the string building here: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
  std::string nul_7999 = std::string(7999, 'a') + '\0';
  // Git looks for a NUL in the first 8000 bytes. In nul_7999 it sits at index 7999, the last byte
  // inspected, so the file is binary; here it sits at index 8000, one past the window, and the
  // file counts as text.
  std::string nul_8000 = std::string(8000, 'a') + '\0';
#pragma GCC diagnostic pop
  write("exact.txt", std::string(kDiffCap, 'x'));
  write("over.txt", std::string(kDiffCap + 1, 'x'));
  write("b7999", nul_7999);
  write("b8000", nul_8000);
  std::string head = commit("blobs");
  auto read = [&](const std::string& path) { return read_local_blob(repo_, head, path); };
  auto exact = read("exact.txt");
  ASSERT_TRUE(exact && std::holds_alternative<LocalBlob>(*exact));
  EXPECT_EQ(std::get<LocalBlob>(*exact).text->size(), kDiffCap);
  // One byte above the cap drops the text altogether instead of cutting it, while the real size is
  // still reported.
  EXPECT_EQ(std::get<LocalBlob>(*read("over.txt")), (LocalBlob{std::nullopt, kDiffCap + 1, false}));
  EXPECT_EQ(std::get<LocalBlob>(*read("b7999")), (LocalBlob{std::nullopt, 8000, true}));
  EXPECT_FALSE(std::get<LocalBlob>(*read("b8000")).binary);
  // A missing path is a normal answer, not an error; short ids and paths that climb out of the
  // repository are errors.
  EXPECT_TRUE(std::holds_alternative<NotLocal>(*read("missing.txt")));
  EXPECT_EQ(read_local_blob(repo_, head.substr(0, 5), "old.txt").error(), ForgeError::bad("invalid blob request"));
  EXPECT_EQ(read("../x").error(), ForgeError::bad("invalid blob request"));
}

// The head only in the host's pull-request ref, the base rebased away on the host: both are fetched.
TEST_F(PrDiffs, FileDiffFetchesHeadAndBase) {
  // Taken before the amend below, which gives the root a new id and leaves this one unreachable
  // from main. It is therefore never pushed, and the clone does not have it.
  std::string gone_base = rev_parse(repo_, "HEAD");
  // The topic commit is pushed only as refs/pull/7/head, which a plain clone does not fetch.
  // Without --no-local, git would copy the remote's object files whole and the head would already
  // be in app.
  sh(dir_,
     "cd repo && git commit -q --amend -m rebased && echo base2 > b.txt && git add b.txt && git commit -qm base2"
     " && git checkout -qb topic && echo t > a.txt && git add a.txt && git commit -qm topic"
     " && git init -q --bare ../remote.git && git push -q ../remote.git main topic:refs/pull/7/head"
     " && cd .. && git clone -q --no-local remote.git app");
  std::string head = rev_parse(repo_, "topic");
  fs::path app = dir_ / "app";
  LocalDiffRequest request{.repo = app,
                           .remote = "origin",
                           .base = gone_base,
                           .head = head,
                           .base_branch = "main",
                           .number = 7,
                           .path = "a.txt"};
  auto diff = local_file_diff(request);
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ(diff->source, "local");
  EXPECT_EQ(diff->headSha, head);
  // The requested base cannot be had, so the current tip of main stands in for it. Topic branched
  // from that tip, which makes it the merge base as well.
  EXPECT_EQ(diff->baseSha, rev_parse(repo_, "main"));
  EXPECT_EQ(diff->mergeBase, rev_parse(repo_, "main"));
  EXPECT_NE(diff->text.find("+t"), std::string::npos);
  EXPECT_EQ(rev_parse(app, "refs/q7/pr/7/head"), head);

  struct Refusal {
    LocalDiffRequest request;
    std::string message;
  };
  // Copies the request that just worked and breaks a single field, so the error must come from
  // that field.
  auto with = [&](auto change) {
    LocalDiffRequest r = request;
    change(r);
    return r;
  };
  const Refusal refusals[] = {
      {with([](auto& r) { r.remote = "-x"; }), "invalid remote"},
      {with([](auto& r) { r.base = "-x"; }), "invalid commit id"},
      {with([](auto& r) { r.base_branch = "--upload-pack=x"; }), "invalid base branch"},
      {with([](auto& r) { r.path = "../x"; }), "invalid path"},
      {with([](auto& r) { r.path = ""; }), "invalid path"},
      {with([](auto& r) { r.fork_repo = "a"; }), "invalid fork repository"},
  };
  for (const auto& r : refusals) EXPECT_EQ(local_file_diff(r.request).error(), ForgeError::bad(r.message)) << r.message;
}

}  // namespace
}  // namespace q7::forge
