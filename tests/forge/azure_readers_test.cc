// Readers of Azure DevOps answers: summaries, identities, votes, the change stamp, the latest iteration and the
// inbox's project memory.
#include <gtest/gtest.h>

#include "forge/azure_internal.h"

namespace q7::forge {
namespace {

// Checks how host answers in JSON become summaries, logins, votes, change stamps and iterations,
// and how the inbox remembers and picks projects. The parsing tests pass JSON values straight to
// the readers, with no host involved; many start from the complete pull request built here and
// override single fields. The memory test differs in that its calls build on each other: every
// step relies on what earlier ones stored under the same account id.
Json azure_pull(Json extra = Json::object()) {
  Json pull = {{"pullRequestId", 7},
               {"title", "Fix it"},
               {"status", "active"},
               {"creationDate", "2024-05-01T10:20:30.999Z"},
               {"repository", {{"name", "Repo One"}, {"project", {{"name", "Team A/B"}}}}},
               {"createdBy", {{"id", "AAA-1"}, {"uniqueName", "ann@example.com"}, {"displayName", "Ann"}}},
               {"sourceRefName", "refs/heads/feature/x"},
               {"targetRefName", "refs/heads/main"},
               {"lastMergeSourceCommit", {{"commitId", "abcdef1234567"}}}};
  // The merge is shallow: a key in extra replaces the whole value. Passing a repository with only
  // a project therefore also removes the repository name.
  pull.update(extra);
  return pull;
}

TEST(AzureReaders, PullRequestSummaries) {
  auto summary = azure_parse_pr_summary(azure_pull(), "dev.azure.com", "myorg", "az-1", std::nullopt);
  ASSERT_TRUE(summary);
  // Names are lowercased and percent-encoded, so the slash in "Team A/B" becomes %2F and cannot be
  // taken for a path separator.
  EXPECT_EQ(summary->project, "myorg/team%20a%2Fb/repo%20one");
  EXPECT_EQ(summary->key, "dev.azure.com/myorg/team%20a%2Fb/repo%20one#7");
  EXPECT_EQ(summary->url, "https://dev.azure.com/myorg/team%20a%2Fb/_git/repo%20one/pullrequest/7");
  EXPECT_EQ(summary->author.login, "ann@example.com");
  EXPECT_EQ(summary->headRef, "feature/x");
  EXPECT_EQ(summary->baseRef, "main");
  EXPECT_EQ(summary->headSha, "abcdef1234567");
  // The pull request carries no later date, so the creation date serves as the update time.
  EXPECT_EQ(summary->updatedAt, "2024-05-01T10:20:30.999Z");
  EXPECT_EQ(summary->state, "open");
  EXPECT_FALSE(summary->reviewDecision);
  // With a nested collection such as "tfs/coll", the project keeps the last segment alone, while
  // the URL needs the full path.
  auto server = azure_parse_pr_summary(azure_pull(), "ado.test", "tfs/coll", "az-1", std::nullopt);
  EXPECT_EQ(server->project, "coll/team%20a%2Fb/repo%20one");
  EXPECT_EQ(server->url, "https://ado.test/tfs/coll/team%20a%2Fb/_git/repo%20one/pullrequest/7");

  // An id of 0 or a repository without a name yields no summary.
  for (Json broken : {azure_pull({{"pullRequestId", 0}}), azure_pull({{"repository", {{"project", {{"name", "p"}}}}}})}) {
    EXPECT_FALSE(azure_parse_pr_summary(broken, "dev.azure.com", "myorg", "az-1", std::nullopt)) << broken;
  }
  // Overriding can set a key but not remove it, so the missing id needs an erase.
  Json without_id = azure_pull();
  without_id.erase("pullRequestId");
  EXPECT_FALSE(azure_parse_pr_summary(without_id, "dev.azure.com", "myorg", "az-1", std::nullopt));

  // One negative vote outweighs approvals: 10 and -5 give changesRequested. Without one, a single
  // positive vote is enough, as 0 and 5 give approved. Zeros alone mean reviewRequired, and an
  // empty reviewer list gives no decision.
  struct Case {
    Json extra;
    std::string state;
    std::optional<std::string> decision;
  } cases[] = {
      {{{"status", "completed"}, {"reviewers", Json::array({{{"vote", 10}}, {{"vote", -5}}})}}, "merged", "changesRequested"},
      {{{"status", "abandoned"}, {"reviewers", Json::array({{{"vote", 0}}, {{"vote", 5}}})}}, "closed", "approved"},
      {{{"reviewers", Json::array({{{"vote", 0}}})}}, "open", "reviewRequired"},
      {{{"reviewers", Json::array()}}, "open", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = azure_parse_pr_summary(azure_pull(c.extra), "dev.azure.com", "myorg", "az-1", std::nullopt);
    EXPECT_EQ(s->state, c.state) << c.extra;
    EXPECT_EQ(s->reviewDecision, c.decision) << c.extra;
  }
}

TEST(AzureReaders, IdentitiesVotesAndRefs) {
  AzureViewer me{.id = "abc-1", .login = "me@example.com"};
  // The id matches the viewer regardless of letter case, and the viewer's own login then replaces
  // the uniqueName "x".
  EXPECT_EQ(azure_parse_identity(Json{{"id", "ABC-1"}, {"uniqueName", "x"}}, me).login, "me@example.com");
  // Names that are present but empty stay empty; only an identity without them becomes "ghost".
  EXPECT_EQ(azure_parse_identity(Json{{"uniqueName", ""}, {"displayName", ""}}, me).login, "");
  EXPECT_EQ(azure_parse_identity(Json::object(), me).login, "ghost");
  EXPECT_EQ(azure_parse_pr_summary(azure_pull({{"createdBy", nullptr}}), "h", "o", "a", me)->author.login, "ghost");
  Json no_author = azure_pull();
  no_author.erase("createdBy");
  // A missing createdBy gives an empty login, unlike the null one above, which gives "ghost".
  EXPECT_EQ(azure_parse_pr_summary(no_author, "h", "o", "a", me)->author.login, "");
  Json pull = {{"reviewers", Json::array({{{"id", "x"}, {"vote", 10}}, {{"id", "ABC-1"}, {"vote", -10}},
                                          {{"id", "abc-1"}, {"vote", 5}}})}};
  // The first reviewer entry that matches the viewer decides: the 10 belongs to someone else, and
  // the later 5 is not reached.
  EXPECT_EQ(azure_my_vote(pull, me), -10);
  EXPECT_EQ(azure_my_vote(Json::object(), me), 0);
  // An empty id matches nothing, not even another empty one, so an unknown viewer cannot be taken
  // for an unnamed reviewer.
  EXPECT_FALSE(json_id_matches(Json{{"id", ""}}, ""));
  // Only the refs/heads/ prefix is removed; other refs pass unchanged.
  EXPECT_EQ(strip_heads_prefix("refs/pull/5/merge"), "refs/pull/5/merge");
  EXPECT_EQ(strip_heads_prefix("refs/heads/"), "");
}

TEST(AzureReaders, ChangeStampAndLatestIteration) {
  Json pull = {{"creationDate", "2024-05-01T10:20:30.999Z"}};
  // The fraction of the date is replaced by three digits computed from the content, here .999 by
  // .037. Adding a reviewer below moves them to .441 though no date changed, so a vote alone is
  // noticed.
  EXPECT_EQ(azure_pr_change_stamp(pull, {}, {}), "2024-05-01T10:20:30.037Z");
  pull["reviewers"] = Json::array({{{"id", "ABC"}, {"vote", 10}, {"isRequired", true}}});
  EXPECT_EQ(azure_pr_change_stamp(pull, {}, {}), "2024-05-01T10:20:30.441Z");
  // A later lastUpdatedDate moves the seconds as well; the computed fraction is left out of the
  // check.
  Json later = {{"lastUpdatedDate", "2024-06-01T00:00:00Z"}};
  EXPECT_TRUE(azure_pr_change_stamp(pull, {}, {later}).starts_with("2024-06-01T00:00:00."));

  // The highest id wins, and of two entries with id 3 the later one is taken.
  std::vector<Json> iterations = {{{"id", 1}, {"sourceRefCommit", {{"commitId", "1111111"}}}},
                                  {{"id", 3}, {"sourceRefCommit", {{"commitId", "3333333"}}}},
                                  {{"id", 3}, {"sourceRefCommit", {{"commitId", "3333334"}}}, {"createdDate", "d"}}};
  auto latest = azure_parse_latest_iteration(iterations);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->source_commit, "3333334");
  EXPECT_EQ(latest->created, "d");
  EXPECT_FALSE(azure_parse_latest_iteration({}));
  // An object id needs at least seven hex digits of either case: "abcdef" is too short, and
  // "abcdefg" has a letter outside the range.
  EXPECT_TRUE(is_object_id("abcDEF1"));
  EXPECT_FALSE(is_object_id("abcdef"));
  EXPECT_FALSE(is_object_id("abcdefg"));
}

TEST(AzureReaders, InboxProjectMemory) {
  // The memory is reached by account id alone, so an id of its own keeps other entries out of the
  // counts.
  std::string account = "az-memory1";
  // One project more than the 20 that are kept, so the oldest, p0, drops out and the newest stands
  // first.
  for (int i = 0; i < 21; ++i) azure_remember_recent_project(account, "p" + std::to_string(i));
  auto recent = azure_recent_projects(account);
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front(), "p20");
  EXPECT_EQ(recent.back(), "p1");
  // Remembering a known project moves it to the front instead of adding it twice.
  azure_remember_recent_project(account, "p5");
  recent = azure_recent_projects(account);
  EXPECT_EQ(recent.front(), "p5");
  EXPECT_EQ(std::ranges::count(recent, "p5"), 1);
  azure_remember_linked_project(account, "myorg/p5/repo");
  azure_remember_linked_project(account, "myorg/p6/repo");
  // A path without a project segment is ignored, so the list stays p6, p5, newest first.
  azure_remember_linked_project(account, "myorg");
  EXPECT_EQ(azure_linked_projects(account), (std::vector<std::string>{"p6", "p5"}));
  // The reset removes the project from both the recent and the linked list.
  azure_reset_inbox_project(account, "p5", 1234);
  EXPECT_EQ(std::ranges::count(azure_recent_projects(account), "p5"), 0);
  EXPECT_EQ(azure_linked_projects(account), (std::vector<std::string>{"p6"}));

  std::map<std::string, AzureScan> scans = {{"c", {.scanned_at = 50}}, {"e", {.scanned_at = 10}}};
  // The first 2 projects keep their places, and the other 2 of the 4 go to those unscanned the
  // longest: d was never scanned and e was at 10, so c at 50 has to wait.
  EXPECT_EQ(azure_pick_inbox_projects({"a", "b", "c", "d", "e"}, 2, 4, scans),
            (std::vector<std::string>{"a", "b", "d", "e"}));
  // A total of 0 leaves no place even for a leading project.
  EXPECT_TRUE(azure_pick_inbox_projects({"a"}, 1, 0, scans).empty());
}

}  // namespace
}  // namespace q7::forge
