// The Azure DevOps pull-request detail (`pr_get`) and list pages (`pr_list`) against the fake Services host.
#include <gtest/gtest.h>

#include "forge/azure_fixture.h"

namespace q7::forge {
namespace {

// Must equal the user id of the fixture's account: the detail test recognises the viewer among the
// reviewers by it, and the list test expects it as `creatorId`.
const std::string kMe = "6b1c2d3e-0000-4000-8000-00000000000a";

// Builds an active pull request with three reviewers and three labels that cover the mappings
// checked below. Keys in `extra` win over these defaults, for example `{"pullRequestId", 22}` to
// answer with another number.
Json detail_pull(Json extra = Json::object()) {
  Json pull = {
      {"pullRequestId", 7},
      {"title", "Fix it"},
      {"status", "active"},
      {"description", "Body"},
      {"creationDate", "2024-05-01T10:20:30.999Z"},
      {"repository", {{"name", "repo"}, {"project", {{"name", "Proj"}}}}},
      {"createdBy", {{"id", "other"}, {"uniqueName", "bob@example.com"}}},
      {"reviewers", Json::array({{{"id", kMe}, {"vote", -5}, {"uniqueName", "x"}},
                                 {{"id", "r2"}, {"vote", 10}, {"displayName", "Rae"}},
                                 {{"id", "r3"}, {"vote", 0}, {"displayName", "Sam"}}})},
      {"labels",
       Json::array({{{"name", "on"}}, {{"name", "off"}, {"active", false}}, {{"name", "yes"}, {"active", true}}})},
      {"mergeStatus", "queued"},
      {"lastMergeSourceCommit", {{"commitId", "1234567890abcdef1234567890abcdef12345678"}}},
      {"lastMergeTargetCommit", {{"commitId", "fedcba0987654321fedcba0987654321fedcba09"}}}};
  // `update` replaces whole top-level values and does not merge nested ones, so an override of
  // `reviewers` or `repository` has to be complete.
  pull.update(extra);
  return pull;
}

// `pull` and `iterations` are what the fake host answers; `head` and `base` are the commits the
// detail must then report.
struct DetailCase {
  Json pull;
  Json iterations;
  std::string head;
  std::string base;
};

TEST(AzureDetail, ReadsPullRequestIterationsAndThreads) {
  // Without iterations the two lastMerge commits are used. With one, its source and common commits
  // win: seven hex digits are enough. In the third case "aaaaaa" is a digit short and "xyz" is not
  // hex, so both fall back to the lastMerge commits.
  const DetailCase cases[] = {
      {detail_pull(), Json::array(), "1234567890abcdef1234567890abcdef12345678",
       "fedcba0987654321fedcba0987654321fedcba09"},
      {detail_pull(),
       Json::array({{{"id", 2},
                     {"sourceRefCommit", {{"commitId", "aaaaaaa"}}},
                     {"commonRefCommit", {{"commitId", "bbbbbbb"}}}}}),
       "aaaaaaa", "bbbbbbb"},
      {detail_pull(),
       Json::array(
           {{{"id", 2}, {"sourceRefCommit", {{"commitId", "aaaaaa"}}}, {"commonRefCommit", {{"commitId", "xyz"}}}}}),
       "1234567890abcdef1234567890abcdef12345678", "fedcba0987654321fedcba0987654321fedcba09"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the request log down to the three reads compared below.
    AzureFixture f;
    f.fake.route("GET", kAzureRepoPath + "/pullrequests/7", FakeAnswer{.body = c.pull.dump()});
    f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations",
                 FakeAnswer{.body = Json{{"value", c.iterations}}.dump()});
    f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads",
                 FakeAnswer{.body = R"({"value":[{"lastUpdatedDate":"2024-05-02T00:00:00Z"}]})"});
    Json detail = f.answer("pr_get", {{"key", f.key(7)}});
    ASSERT_TRUE(detail.is_object()) << detail;
    EXPECT_EQ(detail["headSha"], c.head);
    EXPECT_EQ(detail["baseSha"], c.base);
    // The key has the project in lower case although the host answers "Proj".
    EXPECT_EQ(detail["key"], "dev.azure.com/myorg/proj/repo#7");
    EXPECT_EQ(detail["body"], "Body");
    // A merge status of "queued" has no result yet, so it is neither mergeable nor conflicting.
    EXPECT_EQ(detail["mergeable"], "unknown");
    // The thread's update on 2024-05-02 is later than the creation date, so it sets the time. Just
    // the part up to the fraction's dot is compared.
    EXPECT_TRUE(std::string(detail["updatedAt"]).starts_with("2024-05-02T00:00:00.")) << detail["updatedAt"];
    // Votes map by sign here: -5 is changesRequested, 10 approved, 0 pending. The first reviewer
    // has the viewer's id, so the account's own login replaces the host's "x"; the others have no
    // unique name and go by display name.
    EXPECT_EQ(detail["reviewers"],
              (Json::array({{{"user", {{"login", "ada@example.com"}}}, {"state", "changesRequested"}},
                            {{"user", {{"login", "Rae"}}}, {"state", "approved"}},
                            {{"user", {{"login", "Sam"}}}, {"state", "pending"}}})));
    // A label without an `active` flag counts as active, so "on" stays and only "off", explicitly
    // inactive, is dropped.
    Json label_names = Json::array();
    for (const auto& label : detail["labels"]) label_names.push_back(label["name"]);
    EXPECT_EQ(label_names, (Json::array({"on", "yes"})));
    EXPECT_EQ(detail["viewer"]["canUpdate"], true);
    EXPECT_EQ(detail["viewer"]["canApprove"], true);
    // The creator's id is "other", not the viewer's.
    EXPECT_EQ(detail["viewer"]["isAuthor"], false);
    // Fixes the order and number of the reads, and the spelling of the paths: `pullrequests` for
    // the pull request itself, `pullRequests` for what lies below it.
    EXPECT_EQ(f.targets(), (std::vector<std::string>{
                               "GET " + kAzureRepoPath + "/pullrequests/7?api-version=7.1",
                               "GET " + kAzureRepoPath + "/pullRequests/7/iterations?api-version=7.1",
                               "GET " + kAzureRepoPath + "/pullRequests/7/threads?api-version=7.1",
                           }));
    // Loading a pull request also remembers its project for the account, in lower case.
    EXPECT_EQ(azure_remembered_projects(f.account["id"]).second, (std::vector<std::string>{"proj"}));
  }
}

TEST(AzureDetail, RefusalsAndMissingHeads) {
  AzureFixture f;
  Json headless = detail_pull();
  // The iteration list is empty as well, so nothing is left to take the head from. A pull request
  // without a head is refused rather than answered with an empty one.
  headless.erase("lastMergeSourceCommit");
  f.fake.route("GET", kAzureRepoPath + "/pullrequests/7", FakeAnswer{.body = headless.dump()});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations", FakeAnswer{.body = R"({"value":[]})"});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads", FakeAnswer{.body = R"({"value":[]})"});
  EXPECT_EQ(f.answer("pr_get", {{"key", f.key(7)}}), "network:the pull request has no source commit");
  // Each case uses its own pull request number, so its routes stay apart from those of the case
  // before.
  f.fake.route("GET", kAzureRepoPath + "/pullrequests/8", FakeAnswer{.body = R"({"title":"no id"})"});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/8/iterations", FakeAnswer{.body = R"({"value":[]})"});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/8/threads", FakeAnswer{.body = R"({"value":[]})"});
  EXPECT_EQ(f.answer("pr_get", {{"key", f.key(8)}}), "network:unexpected pull request shape");
  // Another pull request than the one asked for is no record of it.
  f.fake.route("GET", kAzureRepoPath + "/pullrequests/10",
               FakeAnswer{.body = detail_pull({{"pullRequestId", 22}}).dump()});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/10/iterations", FakeAnswer{.body = R"({"value":[]})"});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/10/threads", FakeAnswer{.body = R"({"value":[]})"});
  EXPECT_EQ(f.answer("pr_get", {{"key", f.key(10)}}),
            "network:the code host answered pull request #22 when asked for #10");
  // A 203 is taken as a refused token whatever its body holds, even valid JSON as here.
  f.fake.route("GET", kAzureRepoPath + "/pullrequests/9", FakeAnswer{.status = 203, .body = "{}"});
  EXPECT_EQ(f.answer("pr_get", {{"key", f.key(9)}}), "auth:the token was refused; it may have expired");
  for (const auto& account : f.answer("pr_accounts_list", Json::object())) {
    if (account["id"] == f.account["id"]) {
      // The refusal is also recorded on the account, so the account list shows that a new sign-in
      // is needed after the failed call has returned.
      EXPECT_EQ(account["health"], "reauth");
    }
  }
}

TEST(AzureList, PagesStatesAndTheAuthorMe) {
  AzureFixture f;
  Json page = Json::array();
  // Exactly as many items as the `$top=25` of the request: a full page is what makes the answer
  // offer a next one.
  for (int i = 1; i <= 25; ++i) page.push_back(detail_pull({{"pullRequestId", i}, {"status", "completed"}}));
  f.fake.route("GET", kAzureRepoPath + "/pullrequests", FakeAnswer{.body = Json{{"value", page}}.dump()});
  // Cursor "2" is a page number and turns into `$skip=25`, that is (2 - 1) * 25. The query text
  // leaves no trace in the request, in line with the `querySyntax` of "none".
  Json args = {{"host", "dev.azure.com"},
               {"project", "myorg/proj/repo"},
               {"listState", "merged"},
               {"cursor", "2"},
               {"query", "ignored text"}};
  Json listed = f.answer("pr_list", args);
  ASSERT_TRUE(listed.is_object()) << listed;
  EXPECT_EQ(listed["items"].size(), 25u);
  // Each key is built from the item's own number, here 1.
  EXPECT_EQ(listed["items"][0]["key"], "dev.azure.com/myorg/proj/repo#1");
  EXPECT_EQ(listed["items"][0]["state"], "merged");
  EXPECT_EQ(listed["next"], "3");
  EXPECT_EQ(listed["querySyntax"], "none");
  EXPECT_EQ(listed["authorFilter"], "me");
  args["author"] = {{"kind", "me"}};
  // Without a cursor the list starts at the first page, `$skip=0`.
  args.erase("cursor");
  args["listState"] = "open";
  f.fake.route("GET", kAzureRepoPath + "/pullrequests", FakeAnswer{.body = R"({"value":[]})"});
  Json mine = f.answer("pr_list", args);
  // A missing `next` and a null one both mean that there are no more pages; the empty page must
  // give one or the other.
  EXPECT_FALSE(mine.contains("next") && !mine["next"].is_null());
  // Holds both calls in order: "merged" is asked for as `completed`, "open" as `active`, and the
  // author filter adds `creatorId` to the second alone.
  EXPECT_EQ(
      f.targets(),
      (std::vector<std::string>{
          "GET " + kAzureRepoPath + "/pullrequests?searchCriteria.status=completed&$top=25&$skip=25&api-version=7.1",
          "GET " + kAzureRepoPath +
              "/pullrequests?searchCriteria.status=active&$top=25&$skip=0&searchCriteria.creatorId=" + kMe +
              "&api-version=7.1",
      }));
  f.fake.clear_log();
  // The project lacks its repository part, so it is refused before anything is sent.
  Json wrong = f.answer("pr_list", {{"host", "dev.azure.com"}, {"project", "myorg/proj"}, {"listState", "open"}});
  EXPECT_EQ(wrong, "bad:invalid pull request key \"dev.azure.com/myorg/proj#1\"");
  EXPECT_TRUE(f.fake.requests().empty());
}

}  // namespace
}  // namespace q7::forge
