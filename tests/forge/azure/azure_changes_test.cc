// Azure DevOps state changes (abandon and reactivate), the change check of pr_get, and the look-up of a comment
// that may already have been posted, against the fake Services host.
#include <gtest/gtest.h>

#include "forge/azure_fixture.h"

namespace q7::forge {
namespace {

// Serves as both the source commit of the pull request and that of its iteration 3, so the head
// comes out the same whichever of the two is used.
const std::string kChangeHead = std::string(40, 'a');

Json change_pull(const std::string& status) {
  return {{"pullRequestId", 7},
          {"status", status},
          {"creationDate", "2024-05-01T10:00:00Z"},
          {"repository", {{"name", "repo"}, {"project", {{"name", "proj"}}}}},
          {"lastMergeSourceCommit", {{"commitId", kChangeHead}}}};
}

// The handler reads the status at request time through the shared pointer. A PATCH handler holding
// the same pointer can thus change what later GETs answer, and the string lives as long as a route
// needs it.
void route_change_pull(FakeForge& fake, std::shared_ptr<std::string> status) {
  fake.route("GET", kAzureRepoPath + "/pullrequests/7",
             [status](const FakeRequest&) { return FakeAnswer{.body = change_pull(*status).dump()}; });
  // Iteration id 3 is not arbitrary to the tests: the comment look-up below expects it back as
  // `$iteration=3`.
  fake.route(
      "GET", kAzureRepoPath + "/pullRequests/7/iterations",
      FakeAnswer{
          .body =
              Json{{"value", Json::array({{{"id", 3}, {"sourceRefCommit", {{"commitId", kChangeHead}}}}})}}.dump()});
  fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads", FakeAnswer{.body = R"({"value":[]})"});
}

// Counts everything that is not a GET, so an unexpected POST or DELETE would fail the comparison
// too. The target includes the query string.
std::vector<std::string> change_writes(const FakeForge& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) {
    if (r.method != "GET") out.push_back(r.method + " " + r.target + " " + r.body);
  }
  return out;
}

TEST(AzureChanges, AbandonAndReactivate) {
  AzureFixture f;
  auto status = std::make_shared<std::string>("active");
  route_change_pull(f.fake, status);
  // Stores the requested status before answering with it. The state reported to the caller
  // therefore follows from the body sent: "abandoned" reads back as "closed", "active" as "open".
  f.fake.route("PATCH", kAzureRepoPath + "/pullrequests/7", [status](const FakeRequest& r) {
    *status = Json::parse(r.body)["status"];
    return FakeAnswer{.body = change_pull(*status).dump()};
  });
  Json closed = f.answer("pr_set_state", {{"key", f.key(7)}, {"change", "close"}});
  ASSERT_TRUE(closed.is_object()) << closed;
  EXPECT_EQ(closed["detail"]["state"], "closed");
  // The pull request was active before the call, so closing it was a real change.
  EXPECT_FALSE(closed["already"].get<bool>());
  Json reopened = f.answer("pr_set_state", {{"key", f.key(7)}, {"change", "reopen"}});
  ASSERT_TRUE(reopened.is_object()) << reopened;
  EXPECT_EQ(reopened["detail"]["state"], "open");
  EXPECT_EQ(
      change_writes(f.fake),
      (std::vector<std::string>{"PATCH " + kAzureRepoPath + R"(/pullrequests/7?api-version=7.1 {"status":"abandoned"})",
                                "PATCH " + kAzureRepoPath + R"(/pullrequests/7?api-version=7.1 {"status":"active"})"}));

  // From here the log covers just the draft request and the refused close, which the final count
  // relies on.
  f.fake.clear_log();
  EXPECT_EQ(f.answer("pr_set_state", {{"key", f.key(7)}, {"change", "draft"}}),
            "bad:not-supported: This change is not available on this code host");
  // A sign-in page in place of the answer is a refused token, never a confirmed change.
  f.fake.route("PATCH", kAzureRepoPath + "/pullrequests/7", FakeAnswer{.status = 203, .body = "<html></html>"});
  // The reopen above left the status at "active", so there is still something to close and the
  // PATCH is really sent.
  EXPECT_EQ(f.answer("pr_set_state", {{"key", f.key(7)}, {"change", "close"}}),
            "auth:the token was refused; it may have expired");
  // The one write is the refused close: the draft request sent none, and the close was not tried
  // again.
  EXPECT_EQ(change_writes(f.fake).size(), 1u);
}

TEST(AzureChanges, ChangeCheckOfALoadedPullRequest) {
  AzureFixture f;
  auto status = std::make_shared<std::string>("active");
  route_change_pull(f.fake, status);
  // This first read supplies the time that the change checks below compare against.
  Json detail = f.answer("pr_get", {{"key", f.key(7)}});
  ASSERT_TRUE(detail.is_object()) << detail;
  Json since = {{"updatedAt", detail["updatedAt"]}, {"headSha", kChangeHead}};

  f.fake.clear_log();
  // Null means unchanged: both the time and the head match what the caller already has.
  EXPECT_TRUE(f.answer("pr_get", {{"key", f.key(7)}, {"ifChanged", true}, {"since", since}}).is_null());
  EXPECT_EQ(f.fake.requests().size(), 3u) << "the pull request, its iterations and its threads";

  // Only the head differs, which is enough for a full answer.
  Json moved = {{"updatedAt", detail["updatedAt"]}, {"headSha", std::string(40, 'b')}};
  EXPECT_TRUE(f.answer("pr_get", {{"key", f.key(7)}, {"ifChanged", true}, {"since", moved}}).is_object());
  // Only the time differs here. It lies before the creation date of 2024-05-01, so the pull
  // request counts as changed.
  Json older = {{"updatedAt", "2024-04-01T00:00:00Z"}, {"headSha", kChangeHead}};
  EXPECT_TRUE(f.answer("pr_get", {{"key", f.key(7)}, {"ifChanged", true}, {"since", older}}).is_object());
}

TEST(AzureChanges, PostedCommentLookUpIsBounded) {
  AzureFixture f;
  auto status = std::make_shared<std::string>("active");
  route_change_pull(f.fake, status);
  // Builds threads with ids 1 to `count`, each with a single comment, so the number of comments
  // equals the number of threads.
  auto threads = [](size_t count) {
    Json list = Json::array();
    for (size_t i = 1; i <= count; ++i) {
      list.push_back(
          {{"id", i},
           {"comments", Json::array({{{"id", 1}, {"content", "c"}, {"author", {{"id", "u"}, {"uniqueName", "u"}}}}})}});
    }
    return Json{{"value", list}}.dump();
  };
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads", FakeAnswer{.body = threads(1000)});
  PrTarget target = f.target();
  auto found = azure_find_posted(f.state, target);
  ASSERT_TRUE(found) << forge_error_display(found.error());
  EXPECT_EQ(found->size(), 1000u);
  // The thread read comes last and names iteration 3, so the iteration id had to be known before
  // it.
  EXPECT_NE(f.targets().back().find("/threads?$iteration=3&api-version=7.1"), std::string::npos) << f.targets().back();
  // One thread over the bound makes the look-up fail; it does not answer from part of the list.
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads", FakeAnswer{.body = threads(1001)});
  auto refused = azure_find_posted(f.state, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(forge_error_display(refused.error()),
            "network:could not check whether the comment was already posted (too many threads)");
}

}  // namespace
}  // namespace q7::forge
