/*
 * Checks how git's output is read into commits, changed files, stashes and diffs. The parser tests
 * feed hand-written records; the repository tests build real histories and compare the readers
 * with plain git commands, or with each other where two ways must agree. The last part holds the
 * direct JSON text writers against trees built here, byte for byte. Revisions and paths that must
 * be refused are tried along the way.
 */
#include "git/history.h"

#include <gtest/gtest.h>

#include <set>

#include "fixture.h"
#include "support/test_env.h"

namespace q7::git {
namespace {

using q7::test::TempDir;
using q7::test::write_text;
namespace fs = std::filesystem;

// The answers as a JSON tree would write them: the oracles of the straight text writers.
OrderedJson commit_detail_json(const CommitDetail& d) {
  // OrderedJson keeps members in the order they are added, so the order of these assignments is
  // part of what the text writer is compared with.
  OrderedJson out;
  out["commit"] = commit_json(d.commit);
  out["body"] = d.body;
  OrderedJson files = OrderedJson::array();
  for (const auto& f : d.files) files.push_back(file_change_json(f));
  out["files"] = std::move(files);
  return out;
}

OrderedJson diff_json(const DiffText& diff) {
  OrderedJson out;
  out["text"] = diff.text;
  out["truncated"] = diff.truncated;
  return out;
}

TEST(GitHistoryParse, CommitRecord) {
  // Nine fields are split at 0x1f. Leading newlines are skipped, "+12" reads as 12, and a date
  // that is no number becomes 0. The subject comes last and keeps a separator of its own. The
  // literal is split after each escape because a following hex digit, as in "a@x", would otherwise
  // become part of it.
  auto commit = parse_commit_record(
      "\n\nabcdef0123\x1f"
      "p1 p2\x1f"
      "Ann\x1f"
      "a@x\x1f"
      "+12\x1f"
      "Cid\x1f"
      "x\x1f"
      "HEAD -> main, tag: v1\x1f"
      "sub\x1fject");
  ASSERT_TRUE(commit);
  EXPECT_EQ(
      commit_json(*commit).dump(),
      R"({"sha":"abcdef0123","shortSha":"abcdef0","parents":["p1","p2"],"author":"Ann","email":"a@x",)"
      R"("date":12,"committer":"Cid","commitDate":0,"refs":["HEAD -> main","tag: v1"],"subject":"sub\u001fject"})");
  // The first record has all nine fields but an id of three characters; the second has a longer id
  // but only three fields.
  EXPECT_FALSE(parse_commit_record("abc\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f"));
  EXPECT_FALSE(parse_commit_record("abcdefgh\x1f\x1f"));
}

TEST(GitHistoryParse, ChangeListJoinIsByNewPath) {
  using namespace std::string_literals;
  // A rename takes three parts here, the status with its score and then both names; only the
  // letter of R087 is kept.
  std::string names = "M\0a.txt\0R087\0old.txt\0new.txt\0A\0img.png\0D\0gone.txt\0"s;
  // In the counts, a rename leaves the path after the tabs empty and gives the old and new names
  // as separate parts. Two dashes mark a binary file. gone.txt is missing on purpose: its change
  // is kept, with null counts. Starting a new literal after each \0 keeps a following digit from
  // joining the escape.
  std::string numbers =
      "3\t1\ta.txt\0"
      "2\t0\t\0old.txt\0new.txt\0"
      "-\t-\timg.png\0"s;
  auto changes = join_changes(names, numbers);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(file_change_json(changes[1]).dump(),
            R"({"path":"new.txt","origPath":"old.txt","status":"R","additions":2,"deletions":0,"binary":false})");
  EXPECT_TRUE(changes[2].binary);
  EXPECT_FALSE(changes[2].additions);
  EXPECT_EQ(file_change_json(changes[3]).dump(),
            R"({"path":"gone.txt","origPath":null,"status":"D","additions":null,"deletions":null,"binary":false})");
}

TEST(GitHistoryParse, CappedTextEndsOnAWholeLine) {
  // The flag says that the text was cut. Then the unfinished "c" goes, but "abc" has no line end
  // to go back to and is kept whole; uncut text is left as it is.
  EXPECT_EQ(capped_text("a\nb\nc", true), "a\nb\n");
  EXPECT_EQ(capped_text("abc", true), "abc");
  EXPECT_EQ(capped_text("a\nb", false), "a\nb");
}

TEST(GitHistoryParse, CommitSummaries) {
  // Records end with 0x1e and their subject and body are split at 0x1f. The blank record in the
  // middle is skipped without using up the limit: "one" and "two" are the two results, and "three"
  // is never reached.
  CommitSummaryReader reader(std::string("  one  \x1f"
                                         "body one\n\x1e\n\n\x1e\ntwo\x1f\x1e\nthree\x1f"
                                         "b3\x1e\n"),
                             2);
  auto first = reader.next_subject_body();
  EXPECT_EQ(first->subject, "one");
  EXPECT_EQ(first->body, "body one");
  EXPECT_EQ(reader.next_subject_body()->body, "");
  EXPECT_FALSE(reader.next_subject_body());  // the limit of 2 is used up
}

// Every test starts from a fresh repository with one commit that adds a.txt.
class GitHistoryRepo : public ::testing::Test {
 protected:
  void SetUp() override { test::make_repo(repo()); }
  fs::path repo() const { return dir_.path() / "r"; }
  TempDir dir_;
};

TEST_F(GitHistoryRepo, LogPagesRefsAndChecks) {
  // Four commits result: the first, one on each branch, and the merge that v2 points to.
  test::sh(repo(),
           "git tag v1 && git checkout -qb side && echo s > s.txt && git add s.txt && git commit -qm side && "
           "git checkout -q main && echo m > m.txt && git add m.txt && git commit -qm main && "
           "git merge -q --no-edit side && git tag -a v2 -m 'release two'");
  auto log = read_log(repo(), std::nullopt, std::nullopt, 0, 50);
  ASSERT_TRUE(log) << log.error();
  ASSERT_EQ(log->size(), 4u);
  EXPECT_EQ((*log)[0].parents.size(), 2u);
  // v2 is an annotated tag, an object of its own, yet it has to appear on the commit it points to.
  EXPECT_EQ((*log)[0].refs, (std::vector<std::string>{"HEAD -> main", "tag: v2"}));
  EXPECT_TRUE(log->back().parents.empty());
  // A limit of 0 still answers one commit.
  EXPECT_EQ(read_log(repo(), std::nullopt, std::nullopt, 0, 0)->size(), 1u);
  // Skipping past the last commit gives an empty page, not an error.
  EXPECT_TRUE(read_log(repo(), std::nullopt, std::nullopt, 10, 50)->empty());
  EXPECT_EQ(read_log(repo(), std::string("side"), std::string("s.txt"), 0, 50)->size(), 1u);
  EXPECT_EQ(read_log(repo(), std::string("-n1"), std::nullopt, 0, 50).error(), "invalid revision: -n1");
  EXPECT_EQ(read_log(repo(), std::nullopt, std::string("../x"), 0, 50).error(), "path outside project");
  EXPECT_EQ(read_log(repo(), std::nullopt, std::string(""), 0, 50).error(), "empty path");
  TempDir fresh;
  test::make_repo(fresh.path(), true);
  // git's own log fails in a repository without commits; here that must be an empty history.
  auto empty = read_log(fresh.path(), std::nullopt, std::nullopt, 0, 50);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST_F(GitHistoryRepo, CommitDetailRenameBinaryAndBody) {
  // The second commit is empty and only moves HEAD on, so the renaming commit has to be asked for
  // as HEAD~1.
  test::sh(repo(),
           "git mv a.txt b.txt && printf '\\000\\001' > bin.dat && git add bin.dat && "
           "git commit -qm 'Move things' -m 'Second paragraph.' && git commit -q --allow-empty -m "
           "'Long first' -m x");
  auto detail = read_commit_detail(repo(), "HEAD~1");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->commit.subject, "Move things");
  EXPECT_EQ(detail->body, "Second paragraph.");
  ASSERT_EQ(detail->files.size(), 2u);
  EXPECT_TRUE(detail->files[1].binary);
  EXPECT_EQ(detail->files[1].path, "bin.dat");
  // The file was moved without a change, so both counts are 0; null is kept for files without line
  // counts.
  EXPECT_EQ(file_change_json(detail->files[0]).dump(),
            R"({"path":"b.txt","origPath":"a.txt","status":"R","additions":0,"deletions":0,"binary":false})");
  // This is the first commit. It has no parent, so its file counts as added.
  auto root = read_commit_detail(repo(), "main~2");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->body, "");
  ASSERT_EQ(root->files.size(), 1u);
  EXPECT_EQ(root->files[0].status, "A");
  EXPECT_EQ(read_commit_detail(repo(), "a b").error(), "invalid revision: a b");
  EXPECT_FALSE(read_commit_detail(repo(), "nope"));
}

TEST_F(GitHistoryRepo, OneWalkGivesTheSameChangesAndDiffs) {
  // Renames, a binary file, a mode change, a path that looks like a raw record and a merge: one walk and one
  // diff process answer exactly what separate name-status and numstat walks and a diff against the parent did.
  test::sh(repo(),
           "printf 'x\\ny\\n' > ':00 1 a b M' && seq 1 50 > long.txt && git add . && git commit -qm two && "
           "git mv long.txt moved.txt && echo 51 >> moved.txt && printf '\\000\\001' > bin.dat && "
           "chmod +x a.txt && echo z >> ':00 1 a b M' && git add -A && git commit -qm three && "
           "git checkout -qb side HEAD~1 && echo s > s.txt && git add s.txt && git commit -qm side && "
           "git checkout -q main && git merge -q --no-edit side");
  // These options keep the user's diff tools, text filters and colours out of the output, so both
  // sides can be compared byte for byte.
  const char* kDiff = "git diff --no-ext-diff --no-textconv --no-color -M ";
  // In order: the merge, "three" with the renames and the mode change, and "two", which adds the
  // oddly named file.
  for (std::string rev : {"HEAD", "HEAD~1", "HEAD~2"}) {
    // For the merge, ^ means the first parent, so the change expected is what the side branch
    // brought in.
    std::string parent = test::rev_parse(repo(), rev + "^");
    std::string range = parent + " " + test::rev_parse(repo(), rev) + " --";
    // The expectation is joined from two separate git runs, so a mistake in reading the single
    // combined walk shows as a difference.
    auto expected = join_changes(test::sh(repo(), "git diff -z -M --name-status " + range),
                                 test::sh(repo(), "git diff -z -M --numstat " + range));
    auto changes = list_changes(repo(), parent, test::rev_parse(repo(), rev));
    ASSERT_TRUE(changes) << changes.error();
    ASSERT_EQ(changes->size(), expected.size()) << rev;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(file_change_json((*changes)[i]).dump(), file_change_json(expected[i]).dump()) << rev;
    }
    auto diff = read_diff(repo(), DiffCommit{rev, std::nullopt});
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_EQ(diff->text, test::sh(repo(), kDiff + range)) << rev;
  }
  // Without a parent the commit is listed against nothing, so its file is an addition.
  auto root = list_changes(repo(), std::nullopt, "main~3");
  ASSERT_TRUE(root) << root.error();
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ(file_change_json(root->front()).dump(),
            R"({"path":"a.txt","origPath":null,"status":"A","additions":1,"deletions":0,"binary":false})");
  // An unknown revision must fail with the same text as the parent lookup, without an error of its
  // own kind.
  EXPECT_EQ(read_diff(repo(), DiffCommit{"nope", std::nullopt}).error(), commit_parents(repo(), "nope").error());
}

TEST_F(GitHistoryRepo, CommitDetailInOneWalkAnswersAsTheLogAndTreeDiffDid) {
  // Renames, a copy, a binary file, a deletion, odd names, a root commit with a subject of two lines, a side
  // commit with a message that is not UTF-8, a merge and an empty commit, in a repository configured to find
  // copies and to show no root diffs: each detail is the log's record, the body after the subject and the changes
  // against the first parent, as a log read and a tree diff gave them.
  TempDir dir;
  fs::path repo = dir / "h";
  // The two config settings would change plain git output; the answers must not depend on them.
  // The side commit's message holds the byte 0xFF, about which git prints a warning that is thrown
  // away here.
  test::sh(repo,
           "git init -q . && git config diff.renames copies && git config log.showRoot false && seq 1 40 > a.txt && "
           "echo gone > del.txt && "
           "printf '\\000\\001' > bin.dat && echo s > 'sp ace \303\274.txt' && git add -A && "
           "printf 'Root\\nstill the subject\\n' | git commit -q -F - && "
           "git checkout -qb side && echo side > side.txt && git add -A && "
           "printf 'Bad \\377 byte\\n' | git commit -q -F - 2>/dev/null && git checkout -q main && "
           "git mv a.txt moved.txt && echo 41 >> moved.txt && cp moved.txt copy.txt && git rm -q del.txt && "
           "printf '\\000\\002' > bin.dat && echo t >> 'sp ace \303\274.txt' && git add -A && "
           "git commit -qm Second -m 'Body one.' -m 'Body two.' && "
           "git merge -q --no-ff --no-edit side && "
           "git commit -q --allow-empty -m Nothing -m 'at all'");
  // Each revision with the body expected. HEAD~1^2 is the side commit, reached as the merge's
  // second parent. The root's message has no blank line, so git joins both lines into one subject;
  // the body expected is then the whole message with its line break.
  const std::pair<const char*, const char*> kCases[] = {
      {"HEAD", "at all"},
      {"HEAD~1", ""},
      {"HEAD~1^2", ""},
      {"HEAD~2", "Body one.\n\nBody two."},
      {"HEAD~3", "Root\nstill the subject"},
  };
  std::set<std::string> statuses;
  bool binary = false;
  for (const auto& [rev, body] : kCases) {
    auto log = read_log(repo, std::string(rev), std::nullopt, 0, 1);
    ASSERT_TRUE(log && log->size() == 1) << rev;
    // The expected detail is put together from the log reader and the change list, two other ways
    // to the same facts.
    CommitDetail expected{log->front(), body, {}};
    std::optional<std::string> parent;
    // Only the first parent counts, also for the merge; the root leaves it empty.
    if (!expected.commit.parents.empty()) parent = expected.commit.parents.front();
    auto files = list_changes(repo, parent, expected.commit.sha);
    ASSERT_TRUE(files) << files.error();
    expected.files = *files;
    for (const auto& file : *files) {
      statuses.insert(file.status);
      binary = binary || file.binary;
    }
    auto detail = read_commit_detail(repo, rev);
    ASSERT_TRUE(detail) << rev << ": " << detail.error();
    EXPECT_EQ(commit_detail_json(*detail).dump(), commit_detail_json(expected).dump()) << rev;
    EXPECT_EQ(commit_detail_text(*detail), commit_detail_json(*detail).dump()) << rev;
  }
  // Proves that the history really produced these kinds of change. There is no "C", although the
  // repository is configured to find copies.
  EXPECT_EQ(statuses, (std::set<std::string>{"A", "D", "M", "R"}));
  EXPECT_TRUE(binary);
}

TEST_F(GitHistoryRepo, StashWithUntrackedFiles) {
  // The newest stash is number 0, so the one with the untracked file is number 1.
  test::sh(repo(),
           "echo changed >> a.txt && echo new > u.txt && git stash push -q --include-untracked -m keep && "
           "echo again >> a.txt && git stash push -q");
  auto parents = commit_parents(repo(), "stash@{1}");
  ASSERT_TRUE(parents);
  // Besides the base commit and the index, git stores untracked files as a third parent.
  EXPECT_EQ(parents->size(), 3u);
  auto files = stash_changes(repo(), 1);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "a.txt");
  // An untracked file comes from that third parent and gets status "U" with null counts.
  EXPECT_EQ(file_change_json((*files)[1]).dump(),
            R"({"path":"u.txt","origPath":null,"status":"U","additions":null,"deletions":null,"binary":false})");
  EXPECT_EQ(stash_changes(repo(), 0)->size(), 1u);
  EXPECT_FALSE(stash_changes(repo(), 7));
  auto whole = read_diff(repo(), DiffStash{1, std::nullopt});
  ASSERT_TRUE(whole) << whole.error();
  // The whole diff leaves untracked files out; one is shown only when asked for by name, as below.
  EXPECT_EQ(whole->text.find("u.txt"), std::string::npos);
  auto untracked = read_diff(repo(), DiffStash{1, std::string("u.txt")});
  ASSERT_TRUE(untracked) << untracked.error();
  EXPECT_NE(untracked->text.find("+new"), std::string::npos);
}

TEST_F(GitHistoryRepo, DiffKinds) {
  // Each kind of diff gets a change of its own: s.txt is staged, a.txt is changed but not staged,
  // and u.txt is untracked. The link leads to the folder above the repository, where secret.txt is
  // written.
  test::sh(repo(),
           "echo staged > s.txt && git add s.txt && echo more >> a.txt && echo u > u.txt && "
           "mkdir -p out && ln -s " +
               dir_.path().string() + " out/link && echo secret > ../secret.txt");
  EXPECT_NE(read_diff(repo(), DiffWorktree{})->text.find("+more"), std::string::npos);
  // s.txt is the same on disk as in the index, so its working tree diff is empty although it is
  // staged.
  EXPECT_EQ(read_diff(repo(), DiffWorktree{std::string("s.txt")})->text, "");
  EXPECT_NE(read_diff(repo(), DiffIndex{})->text.find("+staged"), std::string::npos);
  auto untracked = read_diff(repo(), DiffUntracked{"u.txt"});
  ASSERT_TRUE(untracked) << untracked.error();
  EXPECT_NE(untracked->text.find("+u"), std::string::npos);
  EXPECT_EQ(read_diff(repo(), DiffUntracked{"gone.txt"}).error(),
            "cannot read gone.txt: No such file or directory (os error 2)")
      << "a file that vanished is not an empty diff";
  EXPECT_EQ(read_diff(repo(), DiffUntracked{"../x"}).error(), "path outside project");
  // secret.txt does exist behind the link, so the refusal comes from leaving the repository and
  // not from a missing file.
  EXPECT_EQ(read_diff(repo(), DiffUntracked{"out/link/secret.txt"}).error(), "path outside project");
  EXPECT_EQ(read_diff(repo(), DiffUntracked{""}).error(), "empty path");
  EXPECT_EQ(read_diff(repo(), DiffWorktree{std::string("")}).error(), "empty path");
  // HEAD is the first commit here, so its diff has to show the whole file even without a parent.
  auto root = read_diff(repo(), DiffCommit{"HEAD", std::nullopt});
  ASSERT_TRUE(root) << root.error();
  EXPECT_NE(root->text.find("+one"), std::string::npos);
  EXPECT_EQ(read_diff(repo(), DiffCommit{"-p", std::nullopt}).error(), "invalid revision: -p");
}

TEST_F(GitHistoryRepo, HugeDiffIsCutAtALineEnd) {
  // 3 MiB of 100-byte lines.
  test::sh(repo(),
           "awk 'BEGIN { for (i = 0; i < 31457; i++) printf \"%099d\\n\", i }' > big.txt && "
           "git add big.txt && git commit -qm big");
  auto diff = read_diff(repo(), DiffCommit{"HEAD", std::nullopt});
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_TRUE(diff->truncated);
  EXPECT_LE(diff->text.size(), kDiffCap);
  // Going back to a line end costs at most one diff line of 101 bytes, the "+" included, so a cut
  // much further below the cap would be wrong.
  EXPECT_GT(diff->text.size(), kDiffCap - 200);
  EXPECT_EQ(diff->text.back(), '\n');
  EXPECT_EQ(diff_json(*diff).begin().key(), "text");
  EXPECT_EQ(diff_text(*diff), diff_json(*diff).dump());
}

// The written answer must be the tree's own text, byte for byte, whatever the names and counts hold.
TEST(CommitDetailText, WritesWhatTheTreeWould) {
  CommitInfo commit;
  commit.sha = "0123456789abcdef0123456789abcdef01234567";
  commit.short_sha = "0123456";
  commit.subject = "say \"hi\"";
  // The cases hold what a JSON writer has to treat specially: quotes, backslashes, control
  // characters, multi-byte characters, an empty path, absent counts and the largest 32-bit count.
  const std::vector<CommitDetail> cases = {
      {commit, "", {}},
      {commit, "line one\nline\ttwo \\ \x01 \xc3\xa9 \xf0\x9f\x98\x80", {{"a.txt", std::nullopt, "M", 3, 1, false}}},
      {commit,
       "body",
       {{"new \"name\".bin", std::string("old\\name.bin"), "R", std::nullopt, std::nullopt, true},
        {"dir/\x1f\x7f", std::nullopt, "A", 4294967295u, 0, false},
        {"", std::nullopt, "D", 0, 12, false}}},
  };
  for (const auto& detail : cases) EXPECT_EQ(commit_detail_text(detail), commit_detail_json(detail).dump());
  // The default value covers the empty text that was not cut.
  for (const DiffText& diff : {DiffText{}, DiffText{"line \"one\"\n\t\\ \x01 \xc3\xa9 \xf0\x9f\x98\x80\n", true}}) {
    EXPECT_EQ(diff_text(diff), diff_json(diff).dump());
  }
}

}  // namespace
}  // namespace q7::git
