// Azure DevOps history readers (commits, timeline, checks with policies) and the inbox's pause from rate headers.
#include <gtest/gtest.h>

#include "forge/azure_fixture.h"
#include "forge/core/account_views_internal.h"

namespace q7::forge {
namespace {

// Names go in spelled as given, so a case can send "Retry-After" as well as "retry-after" and
// check that both are found.
http::HeaderMap rate_headers(std::vector<std::pair<std::string, std::string>> list) {
  http::HeaderMap map;
  for (auto& [name, value] : list) map.emplace(name, value);
  return map;
}

TEST(AzurePause, RateHeadersGiveAtLeastAMinute) {
  // In seconds this is Tue, 14 Nov 2023 22:13:20 GMT. The date cases below are therefore 10 s and
  // 600 s ahead, and the reset value 1700000300 is 300 s ahead.
  const uint64_t now = 1'700'000'000'000;
  // `pause` is in milliseconds from `now`, and 0 means that no pause is recorded. A remaining
  // count of 99 out of 1000 pauses while 100 out of 1000 does not, so the threshold is below a
  // tenth. A missing or zero limit gives no ratio and no pause, and a retry-after value with a
  // control byte is ignored.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    uint64_t pause;
  } cases[] = {
      {{{"retry-after", "5"}}, 60'000},
      {{{"Retry-After", "120"}}, 120'000},
      {{{"retry-after", "0"}, {"x-ratelimit-delay", "2.5"}}, 60'000},
      {{{"retry-after", "Tue, 14 Nov 2023 22:13:30 GMT"}}, 60'000},
      {{{"retry-after", "Tue, 14 Nov 2023 22:23:20 GMT"}}, 600'000},
      {{{"x-ratelimit-remaining", "99"}, {"x-ratelimit-limit", "1000"}}, 60'000},
      {{{"x-ratelimit-remaining", "99"}, {"x-ratelimit-limit", "1000"}, {"x-ratelimit-reset", "1700000300"}}, 300'000},
      {{{"x-ratelimit-remaining", "100"}, {"x-ratelimit-limit", "1000"}}, 0},
      {{{"x-ratelimit-remaining", "1"}, {"x-ratelimit-limit", "0"}}, 0},
      {{{"x-ratelimit-remaining", "1"}}, 0},
      {{{"retry-after", "5\x01"}}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Deadlines are kept per account and outlive the call, so each case takes its own account; a
    // shared one would carry over the longest pause of the earlier cases.
    std::string account = "az-pause" + std::to_string(n++);
    azure_rate_limit_pause(account, rate_headers(c.headers), now);
    uint64_t deadline = azure_pause_deadline(account);
    // A deadline of 0 is handled apart because the unsigned subtraction of `now` would wrap.
    EXPECT_EQ(deadline == 0 ? 0 : deadline - now, c.pause) << c.headers[0].first << "=" << c.headers[0].second;
  }
  // The one second is raised to the 60 s minimum and counted from the later time: 1,000 + 60,000 =
  // 61,000 ms. That is past the 60,000 recorded in the loop, so the deadline moves.
  azure_rate_limit_pause("az-pause0", rate_headers({{"retry-after", "1"}}), now + 1000);
  EXPECT_EQ(azure_pause_deadline("az-pause0"), now + 61'000);
  azure_rate_limit_pause("az-pause1", rate_headers({{"retry-after", "1"}}), now);
  EXPECT_EQ(azure_pause_deadline("az-pause1"), now + 120'000) << "a shorter pause never shortens a longer one";
}

TEST(AzureHistory, CommitsTimelineAndChecks) {
  // The first line of the comment becomes the title. The blank CRLF line after it and the final
  // newline belong to neither title nor body.
  PrCommit commit = azure_parse_commit(Json{
      {"commitId", "abc1234"}, {"comment", "Fix\r\n\r\nLonger text\n"}, {"author", {{"name", "Ann"}, {"date", "d"}}}});
  EXPECT_EQ(commit.title, "Fix");
  EXPECT_EQ(commit.body, "Longer text");
  EXPECT_EQ(azure_parse_commit(Json{{"comment", "One line"}}).body, "");

  // The ids arrive as 3, 1, 2 so that the test depends on the reader ordering them itself.
  std::vector<Json> iterations = {{{"id", 3}, {"reason", "forcePush"}},
                                  {{"id", 1}, {"reason", "create"}},
                                  {{"id", 2}, {"reason", "push"}, {"sourceRefCommit", {{"commitId", "bbbbbbb"}}}}};
  // Three items come out of three iterations and a status: iteration 1, whose reason is "create",
  // gives no item, while the completed pull request adds a closing "status:merged" item at the
  // end.
  auto items = azure_parse_timeline(Json{{"status", "completed"}, {"closedDate", "c"}}, iterations, std::nullopt);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "iteration:2");
  EXPECT_EQ(items[0].kind, "commits");
  EXPECT_EQ(items[0].sha, "bbbbbbb");
  EXPECT_EQ(items[1].kind, "forcePush");
  EXPECT_EQ(items[2].id, "status:merged");

  // Two statuses share the context ci/build. Only the 11:00 success may survive; keeping the 10:00
  // failure would give four checks instead of three.
  std::vector<Json> statuses = {
      {{"context", {{"genre", "ci"}, {"name", "build"}}},
       {"state", "failed"},
       {"creationDate", "2024-01-01T10:00:00Z"}},
      {{"context", {{"genre", "ci"}, {"name", "build"}}},
       {"state", "succeeded"},
       {"creationDate", "2024-01-01T11:00:00Z"}},
      {{"context", {{"name", "lint"}}}, {"state", "pending"}, {"updatedDate", "u"}},
  };
  // Evaluation e2 is approved, but its configuration is disabled, so it must not appear among the
  // checks.
  std::vector<Json> policies = {
      {{"evaluationId", "e1"},
       {"status", "rejected"},
       {"configuration", {{"isBlocking", true}, {"type", {{"displayName", "Reviewers"}}}}}},
      {{"evaluationId", "e2"}, {"status", "approved"}, {"configuration", {{"isEnabled", false}}}},
  };
  PrChecks checks = azure_parse_checks("dev.azure.com", "abc1234", statuses, policies);
  ASSERT_EQ(checks.checks.size(), 3u);
  EXPECT_EQ(checks.checks[0].id, "policy:e1");
  EXPECT_EQ(checks.checks[0].state, "failure");
  EXPECT_EQ(checks.checks[0].required, true);
  EXPECT_EQ(checks.checks[0].group, "Policies");
  EXPECT_EQ(checks.checks[1].name, "lint");
  // A pending check has no completion time, even though its status carries an `updatedDate`.
  EXPECT_FALSE(checks.checks[1].completedAt);
  EXPECT_EQ(checks.checks[2].name, "ci/build");
  EXPECT_EQ(checks.checks[2].state, "success");
  // One rejected policy decides the rollup although ci/build succeeded and lint is still pending.
  EXPECT_EQ(checks.rollup, "failure");
  EXPECT_EQ(azure_parse_checks("h", "x", {}, {}).rollup, "none");
}

TEST(AzureHistory, PolicyEvaluationsAreOptional) {
  AzureFixture f;
  PrTarget target = f.target();
  AccountApiRef view = account_api_ref(target);
  Json pull = {{"repository", {{"project", {{"id", "0f0e0d0c-0000-4000-8000-000000000001"}}}}}};
  // The project id is part of the query, so a pull request without one, or with one that is not a
  // full GUID, gives an empty list before any request is sent.
  EXPECT_TRUE(azure_policy_evaluations(f.state, view, target.key, Json::object())->empty());
  EXPECT_TRUE(
      azure_policy_evaluations(f.state, view, target.key, Json{{"repository", {{"project", {{"id", "{0f0e}"}}}}}})
          ->empty());
  EXPECT_TRUE(f.fake.requests().empty());
  // A 403 counts as having no evaluations, so the other checks can still be shown. The 401 further
  // down is passed on as an error, because there the sign-in itself failed.
  f.fake.route("GET", "/myorg/proj/_apis/policy/evaluations", FakeAnswer{.status = 403, .body = R"({"message":"no"})"});
  EXPECT_TRUE(azure_policy_evaluations(f.state, view, target.key, pull)->empty());
  // The artifact id ends in the project id from the pull request and the number 7 from
  // `target.key`; `pull` itself holds no number. Its colon and slashes are percent-encoded to stay
  // within one query value.
  EXPECT_EQ(f.fake.requests().back().target,
            "/myorg/proj/_apis/policy/evaluations?artifactId=vstfs%3A%2F%2F%2FCodeReview%2FCodeReviewId%2F"
            "0f0e0d0c-0000-4000-8000-000000000001%2F7&api-version=7.1-preview.1");
  f.fake.route("GET", "/myorg/proj/_apis/policy/evaluations",
               FakeAnswer{.status = 401, .body = R"({"message":"who"})"});
  EXPECT_EQ(azure_policy_evaluations(f.state, view, target.key, pull).error().kind, ForgeErrorKind::kAuth);
  f.fake.route("GET", "/myorg/proj/_apis/policy/evaluations",
               FakeAnswer{.body = R"({"value":[{"evaluationId":"e"}]})"});
  EXPECT_EQ(azure_policy_evaluations(f.state, view, target.key, pull)->size(), 1u);
}

// The checks are the pull request's own statuses (a status posted on the pull request, not on a commit).
TEST(AzureHistory, ChecksReadThePullRequestStatuses) {
  AzureFixture f;
  const std::string head = "abcdef1234567890abcdef1234567890abcdef12";
  // With an empty iteration list, the head can only come from `lastMergeSourceCommit` of the pull
  // request.
  f.fake.route("GET", kAzureRepoPath + "/pullrequests/7",
               FakeAnswer{.body = Json{{"pullRequestId", 7}, {"lastMergeSourceCommit", {{"commitId", head}}}}.dump()});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations", FakeAnswer{.body = R"({"value":[]})"});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/statuses",
               FakeAnswer{.body = R"({"value":[{"state":"succeeded","context":{"genre":"ci","name":"build"}}]})"});
  auto checks = azure_checks(f.state, f.target());
  ASSERT_TRUE(checks) << forge_error_display(checks.error());
  EXPECT_EQ(checks->headSha, head);
  ASSERT_EQ(checks->checks.size(), 1u);
  EXPECT_EQ(checks->checks[0].name, "ci/build");
  // Looks through the whole request log, so a commit status request would be caught even if its
  // answer went unused.
  for (const auto& request : f.fake.requests()) {
    EXPECT_EQ(request.path.find("/commits/"), std::string::npos) << request.target;
  }
}

}  // namespace
}  // namespace q7::forge
