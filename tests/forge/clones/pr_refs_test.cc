// Pull-request heads fetched into refs/q7/ of a real clone from a bare "code host" repository that carries the
// hosts' pull-request refs; hooks of the clone never run, heads are checked and wrong refs removed.
#include "forge/clones/pr_refs.h"

#include <gtest/gtest.h>

#include "git/fixture.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using git::test::rev_parse;
using git::test::sh;

// remote.git: main with one commit; a pull-request commit reachable only through the host refs;
// a merge commit whose second parent is that head (the Azure DevOps form). app: a clone with marker hooks.
class PrRefs : public ::testing::Test {
 protected:
  PrRefs() : dir_(fs::canonical(tmp_.path())) {
    git::test::hermetic_git();
    // Topic is ahead of an unchanged main, so without --no-ff git would just move main forward and
    // there would be no merge commit. Pushing main~1 as main gives the host's branch the first
    // commit alone, which keeps the head reachable only through the pull-request refs.
    sh(dir_,
       "git init -q work && cd work && echo one > a.txt && git add a.txt && git commit -qm one"
       " && git checkout -qb topic && echo two > a.txt && git commit -qam two"
       " && git checkout -q main && git merge -q --no-ff -m merge topic && git init -q --bare ../remote.git"
       " && git push -q ../remote.git main~1:refs/heads/main topic:refs/pull/7/head"
       " topic:refs/pull-requests/7/from main:refs/pull/7/merge");
    // The hooks sit both in the default folder and in the one core.hooksPath names, so either
    // lookup would leave the marker. A reference-transaction hook runs on any ref update, which a
    // fetch into refs/q7/ is. They are written after the clone, so that cannot set them off, and
    // the marker's path is fixed at that moment.
    sh(dir_,
       "git clone -q --no-local remote.git app && cd app && mkdir -p NUL"
       " && for h in .git/hooks/reference-transaction NUL/reference-transaction .git/hooks/post-checkout; do"
       "   printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$PWD/../marker\" > $h && chmod +x $h; done"
       " && git config core.hooksPath NUL");
    head_ = rev_parse(dir_ / "work", "topic");
    app_ = dir_ / "app";
  }
  // The hooks touch app/../marker, which is this path.
  bool marker() const { return fs::exists(dir_ / "marker"); }

  test::TempDir tmp_;
  fs::path dir_;
  fs::path app_;
  std::string head_;
};

TEST_F(PrRefs, PullRefFetchedIntoOwnNamespaceWithoutHooks) {
  // The clone must lack the commit at the start, or the fetch would prove nothing.
  ASSERT_FALSE(has_commit(app_, head_));
  auto got = fetch_pr_head(app_, {.remote = "origin", .kind = PrRefKind::kPull, .number = 7});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, head_);
  EXPECT_EQ(rev_parse(app_, "refs/q7/pr/7/head"), head_);
  // Nothing is left behind in FETCH_HEAD, a file the user's own git commands also write.
  EXPECT_FALSE(fs::exists(app_ / ".git/FETCH_HEAD"));
  EXPECT_FALSE(marker()) << "a hook of the clone ran";

  // The remote has no refs of this kind, so git itself fails. That makes it a git error with the
  // fetch-failed prefix, while a malformed remote name below is a bad request.
  auto missing = fetch_pr_head(app_, {.remote = "origin", .kind = PrRefKind::kMergeRequests, .number = 7});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ForgeErrorKind::kGit);
  EXPECT_EQ(missing.error().message.rfind("fetch-failed: ", 0), 0u);
  for (std::string remote : {"-uorigin", "--upload-pack=touch x", "a b", ""}) {
    EXPECT_EQ(fetch_pr_head(app_, {.remote = remote, .kind = PrRefKind::kPull, .number = 7}).error(),
              ForgeError::bad("invalid remote"));
  }
}

TEST_F(PrRefs, HostKindsCheckTheHead) {
  // Ten digits of the expected head are enough for the comparison, and the full id is returned.
  auto dc =
      fetch_pr_head(app_, {.remote = "origin", .kind = PrRefKind::kBbDc, .number = 7, .head = head_.substr(0, 10)});
  ASSERT_TRUE(dc) << dc.error().message;
  EXPECT_EQ(*dc, head_);
  // The tip of main: a real commit, but not the head of the pull request.
  std::string other = rev_parse(app_, "HEAD");
  auto wrong = fetch_pr_head(app_, {.remote = "origin", .kind = PrRefKind::kBbDc, .number = 7, .head = other});
  EXPECT_EQ(wrong.error(), ForgeError::git("fetch-failed: the pull request ref is not at the pull request head"));
  // The fetch has already written the ref when the comparison fails. Left in place, it would pass
  // for the pull request's head later on.
  EXPECT_FALSE(rev_parse_commit(app_, "refs/q7/bbdc/7/head")) << "the wrong ref is removed";

  // The branch itself is now on the host too, which the calls with source_branch below need.
  sh(dir_, "git -C work push -q ../remote.git topic:refs/heads/feature");
  // The ref points at the merge commit, but the answer is its second parent, the pull request's
  // head.
  auto merge = fetch_pr_head(app_, {.remote = "origin", .kind = PrRefKind::kPullMerge, .number = 7});
  ASSERT_TRUE(merge) << merge.error().message;
  EXPECT_EQ(*merge, head_);
  auto by_source = fetch_pr_head(
      app_,
      {.remote = "origin", .kind = PrRefKind::kPullMerge, .number = 7, .head = head_, .source_branch = "feature"});
  EXPECT_TRUE(by_source);
  // The second parent differs from the expected head, which is taken as a host that lags behind,
  // so the message suggests trying again.
  auto stale = fetch_pr_head(app_, {.remote = "origin", .kind = PrRefKind::kPullMerge, .number = 7, .head = other});
  EXPECT_EQ(stale.error().message,
            "fetch-failed: the code host has not updated the pull request ref yet; try again in a moment");

  // For this kind the source branch is fetched, not a pull-request ref, and the result is kept
  // under bb/7.
  auto bb = fetch_pr_head(
      app_, {.remote = "origin", .kind = PrRefKind::kBbSource, .number = 7, .head = head_, .source_branch = "feature"});
  ASSERT_TRUE(bb) << bb.error().message;
  EXPECT_EQ(rev_parse(app_, "refs/q7/bb/7/head"), head_);
  struct Refusal {
    PrHeadSource source;
    std::string message;
  };
  // Requests turned down as bad input. Two kinds cannot do without a head, since it is what the
  // fetched commit is checked against. Five digits are too few for an id, though ten were accepted
  // above, and git does not allow ".." in a branch name.
  const Refusal refusals[] = {
      {{.remote = "origin", .kind = PrRefKind::kBbSource, .number = 7},
       "the pull request head is needed to fetch its branch"},
      {{.remote = "origin", .kind = PrRefKind::kBbSource, .number = 7, .head = head_, .source_branch = "-x"},
       "invalid source branch"},
      {{.remote = "origin", .kind = PrRefKind::kBbSource, .number = 7, .head = "xyz", .source_branch = "f"},
       "invalid commit id"},
      {{.remote = "origin",
        .kind = PrRefKind::kBbSource,
        .number = 7,
        .head = head_,
        .source_branch = "f",
        .fork_repo = "../evil"},
       "invalid fork repository"},
      {{.remote = "origin", .kind = PrRefKind::kBbDc, .number = 7}, "the pull request head is needed to fetch its ref"},
      {{.remote = "origin", .kind = PrRefKind::kBbDc, .number = 7, .head = "abc12"}, "invalid commit id"},
      {{.remote = "origin", .kind = PrRefKind::kPullMerge, .number = 7, .source_branch = "a..b"},
       "invalid source branch"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(fetch_pr_head(app_, r.source).error(), ForgeError::bad(r.message)) << r.message;
  // Checked last, so it covers the fetches above and also the removal of the wrong ref, which is a
  // ref update as well.
  EXPECT_FALSE(marker());
}

TEST_F(PrRefs, EnsureFetchesOnlyAMissingHead) {
  std::string local = rev_parse(app_, "HEAD");
  // No remote is called "nowhere", so a fetch would fail; success shows that the local commit was
  // enough.
  ASSERT_TRUE(ensure_pr_head_local(app_, {.remote = "nowhere", .kind = PrRefKind::kPull, .number = 7, .head = local}));
  EXPECT_FALSE(rev_parse_commit(app_, "refs/q7/pr/7/head")) << "no fetch for a local head";
  ASSERT_TRUE(ensure_pr_head_local(app_, {.remote = "origin", .kind = PrRefKind::kPull, .number = 7, .head = head_}));
  EXPECT_TRUE(has_commit(app_, head_));
  // Seven zeros are a well-formed id that is not present locally, so a fetch is tried, and it
  // fails because the host has no pull request 8.
  EXPECT_EQ(ensure_pr_head_local(app_, {.remote = "origin", .kind = PrRefKind::kPull, .number = 8, .head = "0000000"})
                .error()
                .kind,
            ForgeErrorKind::kGit);
  EXPECT_EQ(
      ensure_pr_head_local(app_, {.remote = "origin", .kind = PrRefKind::kPull, .number = 7, .head = "-x"}).error(),
      ForgeError::bad("invalid commit id"));
  // A fork is written as exactly two parts, owner and name. A dot inside the name is fine, but
  // ".git" as the whole name is not.
  EXPECT_TRUE(is_valid_fork_repo("team/app.js"));
  EXPECT_FALSE(is_valid_fork_repo("team/.git"));
  EXPECT_FALSE(is_valid_fork_repo("a/b/c"));
  // The -c setting has to stand before the subcommand; it points git at a place without hooks. The
  // "--" ends the options, so what follows is read as remote and refspec. The leading "+" lets the
  // kept ref move to a head that does not descend from the old one, as after a force-push.
  EXPECT_EQ(build_fetch_args("origin", "refs/pull/7/head", "refs/q7/pr/7/head"),
            (std::vector<std::string>{"-c", "core.hooksPath=/dev/null", "fetch", "--no-tags", "--no-write-fetch-head",
                                      "--no-recurse-submodules", "--quiet", "--", "origin",
                                      "+refs/pull/7/head:refs/q7/pr/7/head"}));
}

}  // namespace
}  // namespace q7::forge
