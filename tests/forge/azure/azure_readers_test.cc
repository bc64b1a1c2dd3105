// Readers of Azure DevOps answers: summaries, identities, votes, the change stamp, the latest iteration and the
// inbox's project memory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "forge/azure/azure_internal.h"

namespace q7::forge {
namespace {

// `extra` replaces whole top-level keys but cannot remove one, which is why some tests call
// `erase` afterwards. The project name has a space, a slash and capitals so that encoding and
// lower-casing both show in the results.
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
  pull.update(extra);
  return pull;
}

TEST(AzureReaders, PullRequestSummaries) {
  auto summary = azure_parse_pr_summary(azure_pull(), "dev.azure.com", "myorg", "az-1", std::nullopt);
  ASSERT_TRUE(summary);
  // Each part is lower-cased and percent-encoded on its own. The slash in "Team A/B" becomes %2F,
  // so the path still splits into exactly three parts.
  EXPECT_EQ(summary->project, "myorg/team%20a%2Fb/repo%20one");
  EXPECT_EQ(summary->key, "dev.azure.com/myorg/team%20a%2Fb/repo%20one#7");
  EXPECT_EQ(summary->url, "https://dev.azure.com/myorg/team%20a%2Fb/_git/repo%20one/pullrequest/7");
  EXPECT_EQ(summary->author.login, "ann@example.com");
  EXPECT_EQ(summary->headRef, "feature/x");
  EXPECT_EQ(summary->baseRef, "main");
  EXPECT_EQ(summary->headSha, "abcdef1234567");
  // With no later date in the answer, the creation date stands in for the update time.
  EXPECT_EQ(summary->updatedAt, "2024-05-01T10:20:30.999Z");
  EXPECT_EQ(summary->state, "open");
  EXPECT_FALSE(summary->reviewDecision);
  // For a server collection, the project path uses only the last part of "tfs/coll", while the web
  // address keeps the whole of it.
  auto server = azure_parse_pr_summary(azure_pull(), "ado.test", "tfs/coll", "az-1", std::nullopt);
  EXPECT_EQ(server->project, "coll/team%20a%2Fb/repo%20one");
  EXPECT_EQ(server->url, "https://ado.test/tfs/coll/team%20a%2Fb/_git/repo%20one/pullrequest/7");

  // A number of 0 or a repository without a name gives no summary at all, because neither the key
  // nor the address could be formed.
  for (Json broken :
       {azure_pull({{"pullRequestId", 0}}), azure_pull({{"repository", {{"project", {{"name", "p"}}}}}})}) {
    EXPECT_FALSE(azure_parse_pr_summary(broken, "dev.azure.com", "myorg", "az-1", std::nullopt)) << broken;
  }
  Json without_id = azure_pull();
  without_id.erase("pullRequestId");
  EXPECT_FALSE(azure_parse_pr_summary(without_id, "dev.azure.com", "myorg", "az-1", std::nullopt));

  // Any negative vote outweighs approvals, so 10 with -5 is changesRequested. Otherwise one
  // positive vote is enough: 0 with 5 is approved. Reviewers who have all voted 0 mean
  // reviewRequired, and an empty list gives no decision.
  struct Case {
    Json extra;
    std::string state;
    std::optional<std::string> decision;
  } cases[] = {
      {{{"status", "completed"}, {"reviewers", Json::array({{{"vote", 10}}, {{"vote", -5}}})}},
       "merged",
       "changesRequested"},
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
  // The id matches the viewer's without regard to case, and the viewer's own login then replaces
  // the "x" of the answer.
  EXPECT_EQ(azure_parse_identity(Json{{"id", "ABC-1"}, {"uniqueName", "x"}}, me).login, "me@example.com");
  // Names that are present but empty stay empty; only an identity without any name becomes
  // "ghost". Likewise a null `createdBy` gives "ghost", while a missing one gives an empty login.
  EXPECT_EQ(azure_parse_identity(Json{{"uniqueName", ""}, {"displayName", ""}}, me).login, "");
  EXPECT_EQ(azure_parse_identity(Json::object(), me).login, "ghost");
  EXPECT_EQ(azure_parse_pr_summary(azure_pull({{"createdBy", nullptr}}), "h", "o", "a", me)->author.login, "ghost");
  Json no_author = azure_pull();
  no_author.erase("createdBy");
  EXPECT_EQ(azure_parse_pr_summary(no_author, "h", "o", "a", me)->author.login, "");
  Json pull = {
      {"reviewers",
       Json::array({{{"id", "x"}, {"vote", 10}}, {{"id", "ABC-1"}, {"vote", -10}}, {{"id", "abc-1"}, {"vote", 5}}})}};
  // The first entry with the viewer's id decides: "x" is skipped, "ABC-1" matches with -10, and
  // the later 5 is not reached.
  EXPECT_EQ(azure_my_vote(pull, me), -10);
  EXPECT_EQ(azure_my_vote(Json::object(), me), 0);
  // Two empty ids must not match, or an entry without an id could pass for an unknown viewer.
  EXPECT_FALSE(json_id_matches(Json{{"id", ""}}, ""));
  EXPECT_EQ(strip_heads_prefix("refs/pull/5/merge"), "refs/pull/5/merge");
  EXPECT_EQ(strip_heads_prefix("refs/heads/"), "");
}

TEST(AzureReaders, ChangeStampAndLatestIteration) {
  Json pull = {{"creationDate", "2024-05-01T10:20:30.999Z"}};
  // The milliseconds of the date are replaced by a value computed from the pull request's
  // contents: .999 becomes .037, and .441 once a reviewer has voted. A vote thus changes the stamp
  // although no date moved. The exact numbers are pinned, so a change to the computation fails
  // here.
  EXPECT_EQ(azure_pr_change_stamp(pull, {}, {}), "2024-05-01T10:20:30.037Z");
  pull["reviewers"] = Json::array({{{"id", "ABC"}, {"vote", 10}, {"isRequired", true}}});
  EXPECT_EQ(azure_pr_change_stamp(pull, {}, {}), "2024-05-01T10:20:30.441Z");
  Json later = {{"lastUpdatedDate", "2024-06-01T00:00:00Z"}};
  // The latest date found gives the part down to the seconds; the milliseconds are computed and
  // therefore left out of the comparison.
  EXPECT_TRUE(azure_pr_change_stamp(pull, {}, {later}).starts_with("2024-06-01T00:00:00."));

  // The highest id wins, and between the two entries with id 3 the later one does, so the commit
  // is 3333334.
  std::vector<Json> iterations = {{{"id", 1}, {"sourceRefCommit", {{"commitId", "1111111"}}}},
                                  {{"id", 3}, {"sourceRefCommit", {{"commitId", "3333333"}}}},
                                  {{"id", 3}, {"sourceRefCommit", {{"commitId", "3333334"}}}, {"createdDate", "d"}}};
  auto latest = azure_parse_latest_iteration(iterations);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->source_commit, "3333334");
  EXPECT_EQ(latest->created, "d");
  EXPECT_FALSE(azure_parse_latest_iteration({}));
  EXPECT_TRUE(is_object_id("abcDEF1"));
  // Six hex digits are one too few, and the "g" in the next value is not a hex digit.
  EXPECT_FALSE(is_object_id("abcdef"));
  EXPECT_FALSE(is_object_id("abcdefg"));
}

TEST(AzureReaders, InboxProjectMemory) {
  std::string account = "az-memory1";
  // The 21 names exceed the limit of 20 by one, so the oldest, p0, falls out; the list runs from
  // the newest to the oldest.
  for (int i = 0; i < 21; ++i) remember_recent_azure_project(account, fmt::format("p{}", i));
  auto recent = azure_remembered_projects(account).second;
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front(), "p20");
  EXPECT_EQ(recent.back(), "p1");
  // Remembering a known project moves it to the front instead of adding it twice.
  remember_recent_azure_project(account, "p5");
  recent = azure_remembered_projects(account).second;
  EXPECT_EQ(recent.front(), "p5");
  EXPECT_EQ(std::ranges::count(recent, "p5"), 1);
  remember_linked_azure_project(account, "myorg/p5/repo");
  remember_linked_azure_project(account, "myorg/p6/repo");
  // A path without a project part is ignored, so the linked list stays at p6 and p5, newest first.
  remember_linked_azure_project(account, "myorg");
  EXPECT_EQ(azure_remembered_projects(account).first, (std::vector<std::string>{"p6", "p5"}));
  // Forgetting removes the project from both the recent and the linked list, and stores empty
  // results stamped with the given time, 1234.
  azure_forget_project(account, "p5", 1234);
  EXPECT_EQ(std::ranges::count(azure_remembered_projects(account).second, "p5"), 0);
  EXPECT_EQ(azure_remembered_projects(account).first, (std::vector<std::string>{"p6"}));
  {
    AzureProcessState& memory = azure_process_state();
    // The inbox record is shared by the whole process and read under its mutex; the block ends the
    // lock right after the check.
    std::lock_guard lock(memory.mutex);
    EXPECT_EQ(memory.inbox[account].projects.at("p5").fetched_at, 1234u) << "a forgotten project keeps empty results";
  }

  std::map<std::string, AzureProjectResults> results = {{"c", {.fetched_at = 50}}, {"e", {.fetched_at = 10}}};
  // The first two are priority projects. Of the rest, d has no results and comes first, then e,
  // fetched at 10, before c, fetched at 50; the limit of 4 leaves c out.
  EXPECT_EQ(azure_choose_projects({"a", "b", "c", "d", "e"}, 2, 4, results),
            (std::vector<std::string>{"a", "b", "d", "e"}));
  // Five priority projects are asked for but only a, b and c count as such. The last place goes to
  // d, which has no results yet, ahead of e.
  EXPECT_EQ(azure_choose_projects({"a", "b", "c", "d", "e"}, 5, 4, results),
            (std::vector<std::string>{"a", "b", "c", "d"}))
      << "at most three priority projects jump the rotation";
  EXPECT_TRUE(azure_choose_projects({"a"}, 1, 0, results).empty());
}

TEST(AzureReaders, InboxTables) {
  // Twelve teams over two projects (one team listed twice) with a rotation counter of 25.
  AzureInboxRecord record;
  // The counter is taken modulo the 12 distinct teams, so 25 starts at index 1. Ten teams from
  // there are t01 to t10. Counting the repeated t03, or t99 of a project that is not a candidate,
  // would shift the start.
  record.team_offset = 25;
  for (int i = 0; i < 12; ++i) {
    std::string project = i < 6 ? "p1" : "p2";
    record.team_lists[project].teams.push_back({fmt::format("t{:02}", i), fmt::format("team {}", i)});
  }
  record.team_lists["p2"].teams.push_back({"t03", "again"});
  record.team_lists["p9"].teams.push_back({"t99", "not a candidate"});
  auto batch = azure_pick_team_batch(record, {"p1", "p2", "p3"});
  ASSERT_EQ(batch.size(), 10u);
  EXPECT_EQ(batch.front(), (AzureTeamRequest{"p1", "t01", "team 1"}));
  EXPECT_EQ(batch.back(), (AzureTeamRequest{"p2", "t10", "team 10"}));
  EXPECT_TRUE(azure_pick_team_batch(record, {"p3"}).empty());

  constexpr uint64_t kNow = 10'000'000;
  // Results expire at exactly one hour, so "old" goes while "young", one millisecond less, stays.
  // "future" stays too: a plain unsigned subtraction would wrap to a huge age and drop it.
  record.projects = {{"old", {.fetched_at = kNow - 3'600'000}},
                     {"young", {.fetched_at = kNow - 3'599'999}},
                     {"future", {.fetched_at = kNow + 5}}};
  record.teams = {{"t1", {.fetched_at = kNow - 4'000'000}}, {"t2", {.fetched_at = kNow}}};
  azure_expire_inbox_cache(record, kNow);
  EXPECT_EQ(record.projects.size(), 2u);
  EXPECT_FALSE(record.projects.contains("old"));
  EXPECT_FALSE(record.teams.contains("t1"));
  EXPECT_EQ(record.team_lists.size(), 3u) << "team lists are not aged here";

  std::vector<std::string> list;
  for (auto text : {"a", "", "b", "a"}) push_unique_text(list, text);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

  AzureViewer me{.id = "AAAA-1", .login = "me"};
  Json voted = Json::parse(R"([{"id":"x","vote":10},{"id":"aaaa-1","vote":0},{"id":"aaaa-1","vote":-5}])");
  // A vote of 0 is no vote, so the search goes on past it to the -5. A fractional vote, as in the
  // next check, is not accepted.
  EXPECT_EQ(voted_for_user_vote(voted, me), -5);
  EXPECT_FALSE(voted_for_user_vote(Json::parse(R"([{"id":"aaaa-1","vote":2.5}])"), me));
  Json reviewers = Json::parse(R"([{"id":"team-a","vote":0},{"id":"TEAM-B","votedFor":[{"id":"aaaa-1","vote":5}]}])");
  // The team id matches without regard to case, and the result is the user's vote within
  // `votedFor`, not the team's own vote.
  EXPECT_EQ(team_reviewer_user_vote(reviewers, "team-b", me), 5);
  EXPECT_FALSE(team_reviewer_user_vote(reviewers, "team-a", me));

  // A tab is allowed in a token, but a newline is refused, as are an empty token and one of 513
  // characters.
  EXPECT_TRUE(azure_usable_continuation("abc\tdef"));
  EXPECT_FALSE(azure_usable_continuation(std::string(513, 'x')));
  EXPECT_FALSE(azure_usable_continuation(""));
  EXPECT_FALSE(azure_usable_continuation("ab\ncd"));

  std::vector<Json> teams;
  for (int i = 0; i < 7; ++i) teams.push_back({{"id", fmt::format("{:032x}", i)}, {"name", fmt::format("T{}", i)}});
  // With these two inserts the list holds nine entries. The first is skipped for its id; the
  // second is valid but has no name and is called "a team". Of the eight valid ones the first five
  // are kept, ending with T3.
  teams.insert(teams.begin(), Json{{"id", "not-a-team-id"}, {"name", "bad"}});
  teams.insert(teams.begin() + 1, Json{{"id", "0123456789abcdef0123456789abcdef-12"}});
  auto next = azure_next_team(teams);
  ASSERT_EQ(next.size(), 5u);
  EXPECT_EQ(next[0].name, "a team");
  EXPECT_EQ(next[1].name, "T0");

  std::string account = "az-pause-note";
  // The time is given in seconds and stored in milliseconds. The smaller 1000 does not lower the
  // deadline, and UINT64_MAX stays at the maximum instead of wrapping when multiplied by 1000.
  azure_note_rate_pause(account, 2000);
  azure_note_rate_pause(account, 1000);
  EXPECT_EQ(azure_pause_deadline(account), 2'000'000u);
  azure_note_rate_pause(account, UINT64_MAX);
  EXPECT_EQ(azure_pause_deadline(account), UINT64_MAX);
}

}  // namespace
}  // namespace q7::forge
