// Azure DevOps review submission (votes, the summary thread, the auto-complete guard) and the refusal of line
// comments that start a conversation, through the `pr_` commands against the fake Services host.
#include <gtest/gtest.h>

#include "forge/azure_fixture.h"

namespace q7::forge {
namespace {

// Forty characters, the length of a full SHA-1 commit id. The pull's source commit, its iteration
// and the submitted head all carry this value, so the head check passes unless a test hands in
// another id.
const std::string kReviewHead = std::string(40, 'a');
const std::string kViewerId = "6b1c2d3e-0000-4000-8000-00000000000a";

// The viewer is the one reviewer on the pull, so `my_vote` is the standing vote that a submit
// compares with the new one; 0 means no vote yet. The `autoCompleteSetBy` key is present only on
// request, because its presence is what trips the guard.
Json review_pull(int64_t my_vote, bool auto_complete) {
  Json pull = {{"pullRequestId", 7},
               {"status", "active"},
               {"repository", {{"name", "repo"}, {"project", {{"name", "proj"}}}}},
               {"reviewers", Json::array({{{"id", kViewerId}, {"vote", my_vote}}})},
               {"lastMergeSourceCommit", {{"commitId", kReviewHead}}}};
  if (auto_complete) pull["autoCompleteSetBy"] = {{"uniqueName", "ann@example.com"}};
  return pull;
}

// Answers the reads of a submit and its two possible writes. The thread list is empty, so no
// earlier summary can be found, and the POST answer names thread 40 and comment 1.
void route_review(FakeForge& fake, const Json& pull) {
  fake.route("GET", kAzureRepoPath + "/pullrequests/7", FakeAnswer{.body = pull.dump()});
  fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations",
             FakeAnswer{.body = Json{{"value", Json::array({{{"id", 1}, {"sourceRefCommit", {{"commitId", kReviewHead}}}}})}}.dump()});
  fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads", FakeAnswer{.body = R"({"value":[]})"});
  fake.route("POST", kAzureRepoPath + "/pullRequests/7/threads", FakeAnswer{.body = R"({"id":40,"comments":[{"id":1}]})"});
  fake.route("PUT", kAzureRepoPath + "/pullRequests/7/reviewers/" + kViewerId, FakeAnswer{.body = "{}"});
}

// Keeps all requests but GETs, in the order they were sent, so a comparison checks the order of
// writes as well as their content. An empty result shows that a refusal came before anything
// changed on the host.
std::vector<std::string> writes(const FakeForge& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) {
    if (r.method != "GET") out.push_back(r.method + " " + r.path + " " + r.body);
  }
  return out;
}

TEST(AzureReview, VotesSummariesAndTheAutoCompleteGuard) {
  // The prefixes end in a space because `writes` joins method, path and body with spaces.
  std::string put = "PUT " + kAzureRepoPath + "/pullRequests/7/reviewers/" + kViewerId + " ";
  std::string post = "POST " + kAzureRepoPath + "/pullRequests/7/threads ";
  std::string thread = R"({"comments":[{"commentType":1,"content":"Looks off","parentCommentId":0}],"status":1})";
  // With auto-complete on, both approving events are refused before any write. Otherwise the
  // summary thread is posted first and the vote follows: 5 for approve with suggestions, -5 for
  // request changes, -10 for reject. A vote that already stands is not sent again: a reject over
  // -10 posts just its summary, and an approve over 10 without a body writes nothing.
  struct Case {
    std::string event;
    std::string body;
    Json pull;
    std::string outcome;
    std::vector<std::string> writes;
  } cases[] = {
      {"approve", "", review_pull(0, true), "bad:Auto-complete is on \u2014 approve on the web", {}},
      {"approveWithSuggestions", "", review_pull(0, true), "bad:Auto-complete is on \u2014 approve on the web", {}},
      {"requestChanges", "Looks off", review_pull(0, false), "null",
       {post + thread, put + R"({"id":")" + kViewerId + R"(","vote":-5})"}},
      {"approveWithSuggestions", "", review_pull(0, false), "null", {put + R"({"id":")" + kViewerId + R"(","vote":5})"}},
      {"reject", "Looks off", review_pull(0, false), "null",
       {post + thread, put + R"({"id":")" + kViewerId + R"(","vote":-10})"}},
      {"reject", "Looks off", review_pull(-10, false), "null", {post + thread}},
      {"approve", "", review_pull(10, false), "null", {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the request log free of the writes of earlier cases.
    AzureFixture f;
    route_review(f.fake, c.pull);
    Json done = f.answer("pr_review_submit", {{"key", f.key(7)}, {"event", c.event}, {"body", c.body}, {"reviewedHead", kReviewHead}});
    // A refusal arrives as a JSON string and is compared without its quotes; a success answers
    // null, which `dump` turns into "null".
    EXPECT_EQ(done.is_string() ? done.get<std::string>() : done.dump(), c.outcome) << c.event;
    EXPECT_EQ(writes(f.fake), c.writes) << c.event;
  }
}

TEST(AzureReview, ANewHeadIsStaleAndVotesMapToVerdicts) {
  AzureFixture f;
  route_review(f.fake, review_pull(0, false));
  PrTarget target = f.target();
  SummaryAttempt attempt;
  // The host's head is forty times 'a', so forty times 'b' stands for a review of an older state.
  // It must fail before the vote is sent.
  auto stale = azure_submit_review(f.state, target, ReviewVerdict::kApprove, std::string(40, 'b'), "", attempt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(forge_error_display(stale.error()), "stale:the pull request has new commits; reload and review again");
  EXPECT_TRUE(writes(f.fake).empty());
  // Two spaces count as no summary, and a comment verdict casts no vote, so there would be nothing
  // to submit.
  auto empty_comment = azure_submit_review(f.state, target, ReviewVerdict::kComment, kReviewHead, "  ", attempt);
  EXPECT_EQ(forge_error_display(empty_comment.error()), "bad:write a summary or add comments");

  // An uncertain attempt whose summary reached the host is found and edited, not posted again.
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads",
               FakeAnswer{.body = Json{{"value", Json::array({{{"id", 40},
                                                               {"comments", Json::array({{{"id", 1},
                                                                                          {"content", "First try"},
                                                                                          {"author", {{"id", kViewerId}}},
                                                                                          {"publishedDate", "2030-01-01T00:00:00Z"}}})}}})}}
                                      .dump()});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads/40/comments/1", FakeAnswer{.body = R"({"content":"First try"})"});
  f.fake.route("PATCH", kAzureRepoPath + "/pullRequests/7/threads/40/comments/1", FakeAnswer{.body = "{}"});
  // Drops the earlier requests, so the check below sees the writes of the third submit alone.
  f.fake.clear_log();
  // The listed comment fits this attempt in every respect: the viewer wrote it, its text is among
  // `attemptedBodies`, and its date in 2030 lies after `notBefore`.
  SummaryAttempt uncertain{.notBefore = 1'000, .attemptedBodies = {"First try"}, .uncertain = true};
  ASSERT_TRUE(azure_submit_review(f.state, target, ReviewVerdict::kComment, kReviewHead, "Second try", uncertain));
  // The found comment is recorded as thread 40, comment 1, which gives a later rerun a direct
  // reference to it.
  EXPECT_EQ(uncertain.refId, "t:40:1");
  EXPECT_EQ(writes(f.fake), (std::vector<std::string>{"PATCH " + kAzureRepoPath +
                                                      "/pullRequests/7/threads/40/comments/1 {\"content\":\"Second try\"}"}));
  // Eleven digits are too many for a thread id here, although the number would fit the `uint64_t`
  // of the parsed pair.
  EXPECT_EQ(parse_azure_comment_id("12345678901:1").error().message, "invalid comment id");
  EXPECT_EQ(*parse_azure_comment_id("40:1"), (std::pair<uint64_t, uint64_t>{40, 1}));
}

TEST(AzureComments, LineCommentsStartNoConversation) {
  AzureFixture f;
  route_review(f.fake, review_pull(0, false));
  Json anchor = {{"path", "src/a.cc"}, {"end", {{"side", "right"}, {"line", 4u}, {"old", 4u}, {"new", 4u}, {"type", "ctx"}}}};
  Json refused = f.answer("pr_comment_add", {{"key", f.key(7)}, {"clientId", "client-az1"}, {"body", "nit"}, {"mode", "single"},
                                             {"headSha", kReviewHead}, {"anchor", anchor}});
  EXPECT_EQ(refused, "bad:line comments aren't available on Azure DevOps yet; comment on the pull request or reply to a "
                     "conversation");
  EXPECT_TRUE(writes(f.fake).empty());
}

}  // namespace
}  // namespace q7::forge
