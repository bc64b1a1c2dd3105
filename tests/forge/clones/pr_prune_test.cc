// Kept pull-request refs of real repositories: listing, removal by set, and the cleanup and prune commands.
#include "forge/clones/pr_prune.h"

#include <gtest/gtest.h>

#include "forge/clones/pr_refs.h"
#include "git/fixture.h"
#include "project/app_state.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using git::test::sh;

// Keeps pull-request refs under refs/q7/ in a real repository and checks how they are listed,
// deleted and pruned. The refs are plain update-ref entries on HEAD, since the names decide the
// outcome, not the commits. The commands share state_: a cleanup call tells it which pull requests
// are open, and prune refuses to delete until that has happened once. The order of calls in the
// second test is therefore part of what it checks.
class KeptRefs : public ::testing::Test {
 protected:
  KeptRefs() : root_(fs::canonical(tmp_.path())) {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    git::test::hermetic_git();
    git::test::make_repo(root_);
    auto ssh = std::make_shared<SshConfigCache>("");
    table_ = pr_refs_commands(state_, apps_, ssh);
  }
  // The shell splits names at spaces, so one string creates several refs.
  void keep_refs(const std::string& names) {
    sh(root_, "for r in " + names + "; do git update-ref refs/q7/$r HEAD; done");
  }
  std::vector<RefEntry> listed() const { return list_pr_refs(root_); }
  Json call(const std::string& name, const Json& args) {
    for (const auto& command : table_) {
      if (command.name != name) continue;
      auto result = command.body(CallContext{}, args);
      if (!result) return Json(result.error());
      return parse_json(answer_to_text(*result)).value();
    }
    return Json("no command");
  }
  // An empty repo means the repository at the project root itself.
  Json prune(bool dry) { return call("pr_refs_prune", {{"root", root_.string()}, {"repo", ""}, {"dryRun", dry}}); }

  test::TempDir tmp_;
  fs::path root_;
  ForgeState state_;
  AppState apps_;
  CommandTable table_;
};

TEST_F(KeptRefs, ListingAndRemovalBySet) {
  keep_refs("pr/12/head az/7/merge az/7/source pr/1/head xx/3/head pr/abc/head pr/99999999999999999999/head");
  // Seven refs give three entries. The merge and source refs of az/7 form one; xx is no known
  // kind, abc is no number, and the twenty nines exceed 64 bits.
  EXPECT_EQ(listed(),
            (std::vector<RefEntry>{{PrRefKind::kPullMerge, 7}, {PrRefKind::kPull, 1}, {PrRefKind::kPull, 12}}));
  ASSERT_TRUE(delete_pr_refs(root_, PrRefKind::kPull, 1));
  EXPECT_EQ(listed(), (std::vector<RefEntry>{{PrRefKind::kPullMerge, 7}, {PrRefKind::kPull, 12}}));
  ASSERT_TRUE(delete_pr_refs(root_, PrRefKind::kPullMerge, 7));
  EXPECT_EQ(listed(), (std::vector<RefEntry>{{PrRefKind::kPull, 12}}));
  // Refs that the listing skips are left alone by the deletions: xx/3 and pr/abc are both still
  // there.
  EXPECT_EQ(sh(root_, "git for-each-ref --format='%(refname)' refs/q7/xx refs/q7/pr/abc | wc -l"), "2\n");
  EXPECT_TRUE(list_pr_refs(tmp_.path() / "nowhere").empty());

  RepoLink ab{.host = "github.com", .project = "a/b"};
  RepoLink cb{.host = "github.com", .project = "c/b"};
  std::vector<RefEntry> refs = {{PrRefKind::kPull, 7}, {PrRefKind::kPull, 8}};
  // A ref holds a number but no project, so a key for any linked project protects it. Number 7 is
  // in use under c/b and stays, although a/b has no such key; 8 may go.
  EXPECT_EQ(select_prunable_pr_refs(refs, {ab, cb}, {"github.com/c/b#7"}),
            (std::vector<RefEntry>{{PrRefKind::kPull, 8}}));
  // Without links there is no project to match a key with, so the key protects nothing.
  EXPECT_EQ(select_prunable_pr_refs(refs, {}, {"github.com/c/b#7"}), refs);
  EXPECT_EQ(select_prunable_pr_refs(refs, {ab}, {}), refs);
}

TEST_F(KeptRefs, PruneWaitsForTheFirstCleanup) {
  apps_.register_project_window(root_, "main");
  sh(root_, "git remote add origin https://github.com/acme/app && git remote add fork https://github.com/me/app");
  keep_refs("pr/7/head pr/8/head pr/9/head");
  // Until a cleanup has run, a real prune is refused, while a dry run still answers, with ready
  // false and the three kept sets counted.
  EXPECT_EQ(prune(false), "bad:not-ready: Open Pull Requests once so q7 knows which pull requests are in use");
  EXPECT_EQ(prune(true), Json::parse(R"({"ready":false,"prs":3,"removable":0,"removed":0})"));

  // Cleanup: #7 open under the fork's project, #8 worked on and still recorded elsewhere, #9 gone.
  state_.pr_refs_jobs.value["github.com/acme/app#8"] = {{root_.string(), 8, "pr"}};
  EXPECT_EQ(call("pr_refs_cleanup", {{"open", {"github.com/me/app#7", "github.com/acme/app#8"}},
                                     {"roots", {root_.string(), "/not/open"}}}),
            nullptr);
  // Number 9 is neither open nor recorded and is gone. The root that is not open did not make the
  // call fail.
  EXPECT_EQ(listed(), (std::vector<RefEntry>{{PrRefKind::kPull, 7}, {PrRefKind::kPull, 8}}));
  EXPECT_EQ(prune(true), Json::parse(R"({"ready":true,"prs":2,"removable":0,"removed":0})"));

  // #8 closed in the view: its recorded job refs go with the next cleanup, which keeps no roots.
  EXPECT_EQ(call("pr_refs_cleanup", {{"open", {"github.com/me/app#7"}}}), nullptr);
  // The call names no roots, so the record kept for #8 is what leads to its refs; both are
  // removed.
  EXPECT_TRUE(state_.pr_refs_jobs.value.empty());
  EXPECT_EQ(listed(), (std::vector<RefEntry>{{PrRefKind::kPull, 7}}));
  EXPECT_EQ(call("pr_refs_cleanup", {{"open", Json::array()}}), nullptr);
  // The empty open list freed #7, but without roots that cleanup left its ref in place. The prune
  // counts it before deleting it, hence prs 1 and removed 1.
  EXPECT_EQ(prune(false), Json::parse(R"({"ready":true,"prs":1,"removable":1,"removed":1})"));
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(call("pr_refs_prune", {{"root", "/not/open"}, {"repo", ""}, {"dryRun", true}}),
            "project not open: /not/open");
}

}  // namespace
}  // namespace q7::forge
