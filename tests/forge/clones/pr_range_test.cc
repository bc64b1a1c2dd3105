// Review ranges on a real clone whose remote is the fake code host (smart HTTP) and the GitHub model: the state
// of a reviewed head from the ledger, the range files and diff, and a reviewed head that a force-push took away.
#include "forge/clones/pr_range.h"

#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/clones/remotes.h"
#include "forge/pr_clone_fixture.h"
#include "forge/pulls/reviewed_internal.h"
#include "git/fixture.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using git::test::rev_parse;
using git::test::sh;

// Follows a reviewed commit through a later review: where it stands relative to the current head,
// and which files and changes came after it. The first test asks review_range_state directly on a
// small local history. The others go through the commands, with the reviewed head written to the
// ledger beforehand, because the info command reads it from there. The files and diff commands
// take the start of the range as an argument instead.
TEST(ReviewRangeState, PositionsOfTheReviewedCommit) {
  test::TempDir tmp;
  fs::path dir = fs::canonical(tmp.path());
  git::test::hermetic_git();
  // Main holds c1 to c4, and side leaves it at c2. The commit main~3 is c1, three commits behind
  // the head.
  sh(dir,
     "git init -q r && cd r && for n in 1 2 3 4; do echo $n > f && git add f && git commit -qm c$n; done"
     " && git checkout -q -b side HEAD~2 && echo s > s && git add s && git commit -qm side");
  fs::path repo = dir / "r";
  std::string head = rev_parse(repo, "main");
  std::string behind = rev_parse(repo, "main~3");
  std::string side = rev_parse(repo, "side");
  EXPECT_EQ(review_range_state(repo, head, head), (RangeState{"current", std::nullopt}));
  EXPECT_EQ(review_range_state(repo, behind, head), (RangeState{"available", 3}));
  // The side commit exists in the repository but is not an ancestor of the head. An unknown id and
  // a shortened one get the same state, not an error.
  EXPECT_EQ(review_range_state(repo, side, head), (RangeState{"notInPr", std::nullopt}));
  EXPECT_EQ(review_range_state(repo, std::string(40, 'a'), head), (RangeState{"notInPr", std::nullopt}));
  EXPECT_EQ(review_range_state(repo, behind.substr(0, 6), head), (RangeState{"notInPr", std::nullopt}));
}

// work: main (a.txt), topic three commits on, and gone: a branch off topic that the pull request never held.
class RangeCommands : public test::PrCloneFixture {
 protected:
  // Topic adds t1, t2 and t3. The branch gone starts at t2, so it shares t1 and t2 with topic, but
  // its own last commit is not among topic's ancestors.
  RangeCommands()
      : PrCloneFixture(
            "echo base > a.txt && git add a.txt && git commit -qm base && git checkout -qb topic"
            " && for n in 1 2 3; do echo $n > t$n.txt && git add . && git commit -qm t$n; done"
            " && git checkout -qb gone HEAD~1 && echo x > x.txt && git add . && git commit -qm gone") {
    table_ = pr_range_commands(state_, apps_, std::make_shared<SshConfigCache>(""));
  }
  // Writes straight to the ledger under the fixture's account and key, so no review has to be
  // submitted first.
  void review(const std::string& sha) {
    record_reviewed_head(*app_data_dir(), account_, key(), sha, unix_millis_now());
  }
};

TEST_F(RangeCommands, InfoFilesAndDiffFromTheReviewedHead) {
  Json local = {{"root", dir_.string()}, {"repo", "app"}};
  EXPECT_EQ(call("pr_range_info", Json::object()), Json::parse(R"({"since":null,"source":null,"state":"none"})"));
  // This is t1, so t2 and t3 are the commits still to be looked at.
  std::string reviewed = rev_parse(dir_ / "work", "topic~2");
  review(reviewed);
  // With no project folder given, the position cannot be worked out from git. The reviewed commit
  // is known, though, so the state is needsLocal and not none.
  Json info = call("pr_range_info", Json::object());
  EXPECT_EQ(info["state"], "needsLocal");
  EXPECT_EQ(info["source"], "local");
  EXPECT_TRUE(info["at"].is_number());
  info = call("pr_range_info", local);
  EXPECT_EQ(info["state"], "available") << info.dump();
  EXPECT_EQ(info["commits"], 2);
  EXPECT_EQ(info["since"], reviewed);

  Json args = local;
  args["from"] = reviewed;
  Json files = call("pr_range_files", args);
  ASSERT_TRUE(files.is_array()) << files.dump();
  // The reviewed commit already contains t1.txt, which leaves t2.txt and t3.txt in the range.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["path"], "t2.txt");
  EXPECT_EQ(files[1]["status"], "added");
  // The path narrows the diff to one file, so t2.txt must not show up in the text.
  args["path"] = "t3.txt";
  Json diff = call("pr_range_diff", args);
  EXPECT_EQ(diff["source"], "local");
  EXPECT_EQ(diff["headSha"], head_);
  EXPECT_NE(diff["text"].get<std::string>().find("+++ b/t3.txt"), std::string::npos);
  EXPECT_EQ(diff["text"].get<std::string>().find("t2.txt"), std::string::npos);
  args["path"] = "../x";
  EXPECT_EQ(call("pr_range_diff", args), "bad:path outside project");

  // The newer record replaces t1 as the reviewed commit, and with head and reviewed commit equal
  // nothing is left to review.
  review(head_);
  EXPECT_EQ(call("pr_range_info", local)["state"], "current");
  // A repo name that the project does not have gives the needs-local message, not a git error.
  EXPECT_EQ(call("pr_range_files", {{"from", reviewed}, {"root", dir_.string()}, {"repo", "elsewhere"}}),
            "bad:needs-local: Needs the repository in an open project");
}

TEST_F(RangeCommands, ReviewedHeadForcePushedAway) {
  Json local = {{"root", dir_.string()}, {"repo", "app"}};
  std::string gone = rev_parse(dir_ / "work", "gone");
  review(gone);
  Json info = call("pr_range_info", local);
  EXPECT_EQ(info["state"], "notInPr") << info.dump();
  Json args = local;
  // The same commit that info reports as a state is an error here, since no range can start from
  // it.
  args["from"] = gone;
  EXPECT_EQ(call("pr_range_diff", args), "bad:not-in-pr: Your reviewed commit is no longer in this pull request");
  // Three digits fail the check of the id's form, so the message differs from the one for a commit
  // outside the pull request.
  args["from"] = "abc";
  EXPECT_EQ(call("pr_range_files", args), "bad:invalid commit id");
}

}  // namespace
}  // namespace q7::forge
